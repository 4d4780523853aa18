#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace velunor::api {

/// A polled list (`/api/downloads`, `/api/convert`) as its owner hands it over: the
/// revision the answer stands for, and every item or the changes after the revision
/// the poller knew.
struct ListPoll {
    std::uint64_t revision = 0;
    bool full = true;     ///< `changed` holds every item
    std::string changed;  ///< the items' public views, a JSON array text
    std::vector<std::string> removed;
    std::optional<std::vector<std::string>> order;  ///< every id, when the order changed
};

/// What a poll of a list asks for. A tag names the process start, the list with the
/// client, and a revision: a tag from before a restart, of another client or of the
/// other list never matches and is never read as a revision to count changes from.
struct ListQuery {
    /// The revision of the `If-None-Match` tag, when it is one of this client's.
    std::optional<std::uint64_t> known;
    /// `since` was given: the answer is the object form of the changes.
    bool delta = false;
    /// The revision of the `since` tag, when it is one of this client's.
    std::optional<std::uint64_t> since;
};

/// The lists that are polled; each counts its own revisions.
enum class PolledList { Downloads, Conversions };

std::string list_tag(PolledList list, std::string_view client, std::uint64_t revision);
/// The revision in `tag` when this process made it for `client`'s `list`.
std::optional<std::uint64_t> tag_revision(std::string_view tag, PolledList list,
                                          std::string_view client);
ListQuery read_list_query(const http::Request& request, PolledList list, std::string_view client);

/// The answer to a poll: 304 without a body when the poller's tag is current; else the
/// whole list as a JSON array, as without the conditional parts, or with `since` the
/// object {"tag", "full"?, "changed", "removed", "order"?}. Always with the `ETag`.
http::Response list_response(const ListQuery& query, PolledList list, std::string_view client,
                             ListPoll poll);

}  // namespace velunor::api
