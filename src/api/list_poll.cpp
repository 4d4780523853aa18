/*
 * Lets a client poll a list cheaply. read_list_query turns the tags it sends back into revisions,
 * the list's owner fills a ListPoll from them, and list_response answers with 304, the plain array
 * or the object of changes. list_tag and tag_revision share one layout, nonce-digest-revision, and
 * have to change together.
 */
#include "api/list_poll.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <random>

namespace velunor::api {

namespace {

/// Made once per process: revisions start over with every start of the server.
const std::string& start_nonce() {
    // Initialised once even when several threads call at the same time. Two draws fill the upper
    // and lower 32 bits.
    static const std::string nonce = [] {
        std::random_device random;
        std::uint64_t value = (std::uint64_t(random()) << 32) ^ random();
        return fmt::format("{:016x}", value);
    }();
    return nonce;
}

/// FNV-1a: only keeps one client's tag from matching another's, no secret.
std::string client_digest(PolledList list, std::string_view client) {
    std::uint64_t hash = 14695981039346656037ull;
    // The list's letter goes in first, so one client gets different digests for its two lists.
    hash ^= list == PolledList::Downloads ? 'd' : 'c';
    hash *= 1099511628211ull;
    for (unsigned char c : client) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return fmt::format("{:016x}", hash);
}

// Returns a view into `text`, so the text must outlive the result.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string ids_json(const std::vector<std::string>& ids) {
    return nlohmann::json(ids).dump();
}

}  // namespace

std::string list_tag(PolledList list, std::string_view client, std::uint64_t revision) {
    return fmt::format("{}-{}-{}", start_nonce(), client_digest(list, client), revision);
}

std::optional<std::uint64_t> tag_revision(std::string_view tag, PolledList list,
                                          std::string_view client) {
    std::string prefix = fmt::format("{}-{}-", start_nonce(), client_digest(list, client));
    // `<=` also refuses a bare prefix with no digits after it.
    if (tag.size() <= prefix.size() || tag.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view digits = tag.substr(prefix.size());
    std::uint64_t revision = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), revision);
    // The whole rest must be a number that fits: "12x" stops at the x, and too large a value
    // reports an error.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return revision;
}

ListQuery read_list_query(const http::Request& request, PolledList list, std::string_view client) {
    ListQuery query;
    // A list of tags, each quoted, perhaps weak: any of this client's counts.
    const std::string tags = request.header("If-None-Match");
    // A view into `tags`, shortened tag by tag. For `W/"a", "b"` the loop tests a, then b; if
    // several match, the last one wins.
    std::string_view header = tags;
    while (!header.empty()) {
        std::size_t comma = header.find(',');
        std::string_view one = trimmed(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (one.starts_with("W/")) one.remove_prefix(2);
        if (one.size() >= 2 && one.front() == '"' && one.back() == '"')
            one = one.substr(1, one.size() - 2);
        if (auto revision = tag_revision(one, list, client)) query.known = revision;
    }
    if (auto since = request.query("since")) {
        // Set even when the tag is not recognised, so the poller still gets the object form it
        // asked for.
        query.delta = true;
        query.since = tag_revision(*since, list, client);
    }
    return query;
}

http::Response list_response(const ListQuery& query, PolledList list, std::string_view client,
                             ListPoll poll) {
    http::Response out;
    std::string tag = list_tag(list, client, poll.revision);
    out.set_header("ETag", '"' + tag + '"');
    // An empty `known` never equals a revision. The ETag is already set, so the 304 carries it
    // too.
    if (query.known == poll.revision) {
        out.status = 304;
        out.content_type.clear();
        return out;
    }
    if (!query.delta) {
        out.body = std::move(poll.changed);
        return out;
    }
    std::string& body = out.body;
    body.reserve(poll.changed.size() + 64);
    // Joined as text because `changed` is already JSON. The tag holds only hex digits, decimal
    // digits and dashes and needs no escaping.
    body += "{\"tag\":\"" + tag + '"';
    if (poll.full) body += ",\"full\":true";
    body += ",\"changed\":";
    body += poll.changed;
    body += ",\"removed\":" + ids_json(poll.removed);
    if (poll.order) body += ",\"order\":" + ids_json(*poll.order);
    body += '}';
    return out;
}

}  // namespace velunor::api
