#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mode.h"

namespace velunor {

/// Scheme and host of a link, split the way Python's urlsplit does it: the host
/// lower-cased, without user information, port and IPv6 brackets. nullopt for a
/// link that cannot be split (an unclosed IPv6 bracket).
struct UrlParts {
    std::string scheme, host;
};
std::optional<UrlParts> split_url(std::string_view url);

/// True when a link may be downloaded: always outside server mode; in server mode
/// only http(s) links whose host is an allowed domain or a subdomain of one.
bool allowed_url(std::string_view url, Mode mode, const std::vector<std::string>& allowed_hosts);

/// The platforms behind the allowed domains, for the website's visitors: a known
/// domain by its platform's name ("YouTube" for youtube.com and youtu.be), any other
/// as the domain itself; each name once, in the order of the domains.
std::vector<std::string> platform_names(const std::vector<std::string>& allowed_hosts);

/// True when new work may start: outside server mode always; in server mode when the
/// data folder's file system has more than MIN_FREE_DISK bytes free, or when the
/// free space cannot be learnt.
bool disk_ok(Mode mode, const std::string& data_dir);

}  // namespace velunor
