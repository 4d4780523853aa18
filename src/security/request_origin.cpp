/*
 * Judges requests by their header text alone, with no name look-up and no state. Both checks trim
 * and lower-case the host before comparing, and an empty host is never accepted as a match.
 */
#include "security/request_origin.h"

#include <arpa/inet.h>

#include <string>

#include "core/text.h"

namespace velunor {

namespace {

bool is_ip_literal(const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

bool host_is_local(std::string_view host_header) {
    std::string host = to_lower_ascii(trim(host_header));
    if (host.empty()) return false;
    // A host name has no control bytes; a NUL would end the text the address
    // parser sees and let "127.0.0.1\0.anything" pass as a literal.
    for (char c : host) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    }
    // IPv6 with a port needs brackets: "[::1]:8765" leaves ":8765" as the rest, which must be a
    // colon and digits, and "::1" as the address.
    if (host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string::npos) return false;
        std::string rest = host.substr(close + 1);
        if (!rest.empty() &&
            (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos))
            return false;
        return is_ip_literal(host.substr(1, close - 1));
    }
    // Only digits, or nothing, may follow the last colon, so "localhost:8765" is cut to
    // "localhost".
    if (std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
        host.erase(colon);
    }
    // One closing dot marks a fully qualified name: "localhost." counts as "localhost".
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost" || ends_with(host, ".localhost")) {
        return host.find_first_of("/\\@ ") == std::string::npos;
    }
    return is_ip_literal(host);
}

bool same_site_request(std::string_view method, std::string_view host, std::string_view origin,
                       std::string_view fetch_site) {
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return true;
    // "same-site" and "cross-site" fail here, before the origin is looked at.
    if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") return false;
    if (origin.empty()) return true;
    std::string own = to_lower_ascii(trim(host));
    std::string from = to_lower_ascii(trim(origin));
    // "null" (sandboxed frames, files) never equals a host.
    return !own.empty() && (from == "http://" + own || from == "https://" + own);
}

}  // namespace velunor
