#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "security/limits.h"

namespace velunor {

/// Sliding-window request limiter of server mode, keyed by (client key, action).
/// One mutex guards the whole of a hit, so two requests of one visitor can never
/// both take the last free place of a window. Refused hits are not recorded.
class RateLimiter {
  public:
    explicit RateLimiter(std::shared_ptr<const Clock> clock = {});

    /// Records one hit of `action` for `key` when its limit allows; false when refused.
    bool hit(const std::string& key, LimitedAction action);

    /// Number of (key, action) entries held; for tests of the sweep.
    std::size_t size() const;

  private:
    double seconds() const;

    std::shared_ptr<const Clock> clock_;
    mutable std::mutex lock_;
    std::map<std::pair<std::string, LimitedAction>, std::deque<double>, std::less<>> hits_;
    double last_sweep_;
};

}  // namespace velunor
