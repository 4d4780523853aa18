/*
 * Decides by address alone whether a link stays in the window or goes to the system browser, using
 * the lower-cased origin cut out by one shared helper.
 */
#include "desktop/window.h"

#include <string_view>

namespace velunor::desktop {
namespace {

/// "scheme://host:port" of an address, in lower case; empty when it has none.
std::string origin(std::string_view url) {
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "";
    std::size_t end = url.find_first_of("/?#", scheme_end + 3);
    std::string o(url.substr(0, end));
    for (char& ch : o) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return o;
}

}  // namespace

bool same_origin(const std::string& home, const std::string& url) {
    std::string h = origin(home);
    // Without the empty check, two addresses that lack "://" would count as the same site.
    return !h.empty() && h == origin(url);
}

bool opens_externally(const std::string& url) {
    std::string o = origin(url);
    return o.rfind("http://", 0) == 0 || o.rfind("https://", 0) == 0 ||
           url.rfind("mailto:", 0) == 0;
}

}  // namespace velunor::desktop
