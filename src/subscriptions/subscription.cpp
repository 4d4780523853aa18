/*
 * Turns a Subscription into its JSON record and back, makes the view for the client and keeps the
 * list of seen ids bounded. from_json reads through small helpers that look up a member, check its
 * type and throw BadSubscription; optional members that are missing keep the defaults of the
 * struct. to_json and from_json must agree on keys and types, or a value is lost or a whole record
 * refused at the next load.
 */
#include "subscriptions/subscription.h"

#include <algorithm>
#include <unordered_set>

namespace velunor::subscriptions {

namespace {

// Writes an unset time as null, which from_json accepts for last_checked and reads back as unset.
nlohmann::ordered_json optional_time(const std::optional<double>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
}

// The pointer leads into `record` and is valid only as long as that lives. find() on a value that
// is no object finds nothing, so this gives nullptr then too.
const nlohmann::json* member(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

// Leaves `out` untouched when an optional member is missing, so its default survives. A null is
// present but no text, and is refused.
void read_text(const nlohmann::json& record, const char* key, std::string& out, bool required) {
    const nlohmann::json* v = member(record, key);
    if (!v) {
        if (required) throw BadSubscription(std::string("missing ") + key);
        return;
    }
    if (!v->is_string()) throw BadSubscription(std::string("not a text: ") + key);
    out = v->get<std::string>();
}

void read_bool(const nlohmann::json& record, const char* key, bool& out) {
    const nlohmann::json* v = member(record, key);
    if (!v) return;
    if (!v->is_boolean()) throw BadSubscription(std::string("not a boolean: ") + key);
    out = v->get<bool>();
}

double number(const nlohmann::json& v, const char* key) {
    if (!v.is_number()) throw BadSubscription(std::string("not a number: ") + key);
    return v.get<double>();
}

}  // namespace

// Both bounds are allowed: 15 and 43200 pass, 14 and 43201 do not.
bool valid_interval(long long minutes) {
    return minutes >= MIN_INTERVAL_MINUTES && minutes <= MAX_INTERVAL_MINUTES;
}

nlohmann::ordered_json Subscription::to_json() const {
    nlohmann::ordered_json pending_json = nlohmann::ordered_json::array();
    for (const auto& p : pending) pending_json.push_back({{"id", p.id}, {"url", p.url}});
    return {{"id", id},
            {"client", client},
            {"url", url},
            {"name", name},
            {"kind", kind},
            {"fmt", fmt},
            {"quality", quality},
            {"auto_meta", auto_meta},
            {"interval_minutes", interval_minutes},
            {"paused", paused},
            {"created", created},
            {"last_checked", optional_time(last_checked)},
            {"last_new", last_new},
            {"next_check", next_check},
            {"error", error},
            {"hint", hint},
            {"seen", seen},
            {"pending", std::move(pending_json)}};
}

Subscription Subscription::from_json(const nlohmann::json& record) {
    if (!record.is_object()) throw BadSubscription("not an object");
    Subscription s;
    read_text(record, "id", s.id, true);
    read_text(record, "client", s.client, true);
    read_text(record, "url", s.url, true);
    if (s.id.empty() || s.client.empty() || s.url.empty()) throw BadSubscription("empty key");
    read_text(record, "name", s.name, false);
    read_text(record, "kind", s.kind, false);
    read_text(record, "fmt", s.fmt, false);
    read_text(record, "quality", s.quality, false);
    read_bool(record, "auto_meta", s.auto_meta);
    read_bool(record, "paused", s.paused);
    if (const auto* v = member(record, "interval_minutes")) {
        // The range is checked as long long, before the value is narrowed to int: 4294967311 is
        // 2^32 + 15 and would shrink to a valid 15. A fraction, even 60.0, is refused because it
        // is not stored as an integer.
        if (!v->is_number_integer() || !valid_interval(v->get<long long>()))
            throw BadSubscription("interval_minutes");
        s.interval_minutes = v->get<int>();
    }
    if (const auto* v = member(record, "created")) s.created = number(*v, "created");
    if (const auto* v = member(record, "last_checked"); v && !v->is_null())
        s.last_checked = number(*v, "last_checked");
    if (const auto* v = member(record, "last_new")) {
        if (!v->is_number_integer()) throw BadSubscription("last_new");
        s.last_new = v->get<int>();
    }
    if (const auto* v = member(record, "next_check")) s.next_check = number(*v, "next_check");
    read_text(record, "error", s.error, false);
    read_text(record, "hint", s.hint, false);
    if (const auto* v = member(record, "seen")) {
        if (!v->is_array()) throw BadSubscription("seen");
        for (const auto& e : *v) {
            if (!e.is_string()) throw BadSubscription("seen");
            s.seen.push_back(e.get<std::string>());
        }
    }
    if (const auto* v = member(record, "pending")) {
        if (!v->is_array()) throw BadSubscription("pending");
        for (const auto& e : *v) {
            PendingEntry p;
            // An entry that is not an object fails here as well, with "missing id".
            read_text(e, "id", p.id, true);
            read_text(e, "url", p.url, true);
            s.pending.push_back(std::move(p));
        }
    }
    return s;
}

// Names its members one by one instead of trimming to_json(), so a new member stays hidden from
// the client until it is added here.
nlohmann::ordered_json Subscription::public_view() const {
    return {{"id", id},
            {"url", url},
            {"name", name},
            {"kind", kind},
            {"fmt", fmt},
            {"quality", quality},
            {"auto_meta", auto_meta},
            {"interval_minutes", interval_minutes},
            {"paused", paused},
            {"created", created},
            {"last_checked", optional_time(last_checked)},
            {"last_new", last_new},
            {"next_check",
             paused ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(next_check)},
            {"error", error},
            {"hint", hint}};
}

void Subscription::remember(const std::vector<std::string>& ids,
                            const std::vector<std::string>& listed) {
    std::unordered_set<std::string> known(seen.begin(), seen.end());
    // insert() reports false for an id already known, which also catches one that occurs twice in
    // `ids`.
    for (const auto& id : ids) {
        if (known.insert(id).second) seen.push_back(id);
    }
    if (seen.size() <= MAX_SEEN) return;
    // Ids the list still shows stay, or their entries would come back as new.
    std::unordered_set<std::string> shown(listed.begin(), listed.end());
    // With 5002 ids, excess is 2. If the oldest three are a, b and c and the list still shows a,
    // then a stays, b and c go, and 5000 remain. When too few ids are off the list, excess does
    // not reach 0 and more than MAX_SEEN stay.
    std::size_t excess = seen.size() - MAX_SEEN;
    std::vector<std::string> kept;
    kept.reserve(seen.size());
    for (auto& id : seen) {
        if (excess > 0 && !shown.count(id)) {
            --excess;
            continue;
        }
        kept.push_back(std::move(id));
    }
    seen = std::move(kept);
}

}  // namespace velunor::subscriptions
