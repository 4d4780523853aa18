#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velunor::subscriptions {

/// Bounds of the time between two checks of one subscription, in minutes.
inline constexpr int MIN_INTERVAL_MINUTES = 15;
inline constexpr int MAX_INTERVAL_MINUTES = 43200;  // 30 days
inline constexpr int DEFAULT_INTERVAL_MINUTES = 360;
/// How many entry ids a subscription remembers; the oldest that the list no longer
/// shows go first.
inline constexpr std::size_t MAX_SEEN = 5000;

/// An entry handed to the queue whose job may not be on disk yet: it was written down
/// before the queue was asked, so a crash in between can be told apart from an entry
/// that was never added.
struct PendingEntry {
    std::string id;
    std::string url;
    bool operator==(const PendingEntry&) const = default;
};

/// A record of subscriptions.json that does not fit.
class BadSubscription : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A channel or playlist that one client follows: its new entries become downloads of
/// that client with the options given here. Times are seconds since the epoch.
struct Subscription {
    std::string id;
    std::string client;
    std::string url;
    std::string name;  ///< the list's title, else its link
    std::string kind = "audio";
    std::string fmt = "mp3";
    std::string quality = "320";
    bool auto_meta = true;
    int interval_minutes = DEFAULT_INTERVAL_MINUTES;
    bool paused = false;
    /// Ids of the entries already known, oldest first, at most `MAX_SEEN` (more only
    /// while the list itself shows more).
    std::vector<std::string> seen;
    std::vector<PendingEntry> pending;
    double created = 0;
    std::optional<double> last_checked;
    int last_new = 0;  ///< entries the last check added
    double next_check = 0;
    std::string error;  ///< the failure of the last check, as the engine told it
    std::string hint;   ///< the German sentence for it

    /// Everything, for subscriptions.json. Throws nothing.
    nlohmann::ordered_json to_json() const;
    /// Throws BadSubscription when a member is missing or of the wrong type.
    static Subscription from_json(const nlohmann::json& record);
    /// What the client sees: no owner, no id lists; `next_check` null while paused.
    nlohmann::ordered_json public_view() const;

    /// Notes `ids` as seen, in order, then drops the oldest seen ids beyond `MAX_SEEN`
    /// that are not in `listed` (the list as it is now).
    void remember(const std::vector<std::string>& ids, const std::vector<std::string>& listed);
};

/// Whether an interval lies within the bounds.
bool valid_interval(long long minutes);

}  // namespace velunor::subscriptions
