#pragma once

#include <string_view>

namespace velunor {

/// Whether a `Host` header names this machine in a way a web page cannot take
/// over: an IP address literal, `localhost` or a name below `.localhost` (any
/// port). A page served from a name that the attacker's DNS later points at
/// 127.0.0.1 carries that name here and is refused, so it cannot read answers.
bool host_is_local(std::string_view host);

/// Whether a request that changes state comes from the program's own page (or from
/// no page at all): an `Origin` that is present must be http(s)://<host>, and a
/// `Sec-Fetch-Site` that is present must be `same-origin` or `none`. Reading
/// methods (GET, HEAD, OPTIONS) always pass. Empty values count as absent.
bool same_site_request(std::string_view method, std::string_view host, std::string_view origin,
                       std::string_view fetch_site);

}  // namespace velunor
