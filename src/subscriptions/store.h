#pragma once

#include <filesystem>
#include <vector>

#include "subscriptions/subscription.h"

namespace velunor::subscriptions {

/// Reads subscriptions.json. A missing file gives none. A file that cannot be read
/// whole (no JSON array, a record that does not fit, an id twice) is first kept beside
/// it as `<name>.broken-<UTC time>` and gives the records read before the fault, so
/// the next save loses nothing for good and the program still starts.
std::vector<Subscription> load_subscriptions(const std::filesystem::path& file);

/// Writes every subscription on one line, whole: to a temporary name, flushed, then
/// renamed over the old file. Throws std::system_error; the old file stays then.
void save_subscriptions(const std::filesystem::path& file,
                        const std::vector<Subscription>& subscriptions);

}  // namespace velunor::subscriptions
