#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace velunor {

/// Sliding-window request limiter of server mode, keyed by (client key, action).
/// One mutex guards the whole of a hit, so two requests of one visitor can never
/// both take the last free place of a window. Refused hits are not recorded.
class RateLimiter {
public:
    using Clock = std::function<double()>;  ///< seconds since the epoch

    explicit RateLimiter(Clock clock = {});

    /// Records one hit of `action` for `key` when its limit allows; false when refused.
    /// Throws std::invalid_argument for an action that has no limit.
    bool hit(const std::string& key, std::string_view action);

    /// Number of (key, action) entries held; for tests of the sweep.
    std::size_t size() const;

private:
    Clock clock_;
    mutable std::mutex lock_;
    std::map<std::pair<std::string, std::string>, std::deque<double>, std::less<>> hits_;
    double last_sweep_;
};

}  // namespace velunor
