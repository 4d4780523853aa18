/*
 * Loads and saves the subscriptions as one JSON array, leaving the checks of a single record to
 * Subscription::from_json and the check for repeated ids to the loader.
 */
#include "subscriptions/store.h"

#include <set>

#include "core/files.h"
#include "core/json_writer.h"

namespace velunor::subscriptions {

std::vector<Subscription> load_subscriptions(const std::filesystem::path& file) {
    std::vector<Subscription> out;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return out;
    std::optional<std::string> text = read_file(file);
    // Turns false at the first fault; what is already in `out` is still returned.
    bool whole = text.has_value();
    nlohmann::json records;
    if (whole) {
        records = nlohmann::json::parse(*text, nullptr, false);
        whole = records.is_array();
    }
    if (whole) {
        std::set<std::string> ids;
        for (const auto& record : records) {
            try {
                Subscription s = Subscription::from_json(record);
                // Ids a, b, a, c give only a and b: the second a ends the loop, so c is not read.
                if (!ids.insert(s.id).second) throw BadSubscription("id twice");
                out.push_back(std::move(s));
            } catch (const BadSubscription&) {
                whole = false;
                break;
            }
        }
    }
    // Done before returning, as the caller's next save replaces the file.
    if (!whole) keep_broken_aside(file);
    return out;
}

void save_subscriptions(const std::filesystem::path& file,
                        const std::vector<Subscription>& subscriptions) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& s : subscriptions) all.push_back(s.to_json());
    write_file_atomic(file, write_json_line(all));
}

}  // namespace velunor::subscriptions
