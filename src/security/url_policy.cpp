/*
 * Decides which links and how much disk use server mode accepts, and names the permitted platforms
 * for display. allowed_url relies on split_url for the scheme and host and compares the host with
 * the configured list. In other modes allowed_url and disk_ok say yes without looking at their
 * input.
 */
#include "security/url_policy.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "security/limits.h"

namespace velunor {

// No value means that the brackets of the authority do not fit together. Text without "//" is no
// failure: it returns with an empty host and whatever scheme was found.
std::optional<UrlParts> split_url(std::string_view raw) {
    std::string url;
    // Tabs and line breaks vanish wherever they stand, so the host is read from the joined text.
    // `u` views this local copy, while `parts` owns its strings and may outlive it.
    for (char c : raw) {
        if (c != '\t' && c != '\r' && c != '\n') url += c;
    }
    // Leading C0 controls and spaces are stripped, as urlsplit does.
    std::size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= ' ') ++start;
    std::string_view u = std::string_view(url).substr(start);

    UrlParts parts;
    std::size_t colon = u.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        std::string_view scheme = u.substr(0, colon);
        // A scheme begins with a letter; reading scheme[0] is fine because the colon is not at
        // position 0. If the check fails, the text stays whole.
        bool valid =
            (scheme[0] >= 'A' && scheme[0] <= 'Z') || (scheme[0] >= 'a' && scheme[0] <= 'z');
        for (char c : scheme) {
            bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.';
            valid = valid && ok;
        }
        if (valid) {
            parts.scheme = to_lower_ascii(scheme);
            u.remove_prefix(colon + 1);
        }
    }
    if (u.substr(0, 2) != "//") return parts;
    u.remove_prefix(2);
    std::string_view netloc = u.substr(0, u.find_first_of("/?#"));
    std::size_t at = netloc.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? netloc : netloc.substr(at + 1);

    bool open_bracket = netloc.find('[') != std::string_view::npos;
    bool close_bracket = netloc.find(']') != std::string_view::npos;
    if (open_bracket != close_bracket) return std::nullopt;

    std::string_view host;
    if (!hostport.empty() && hostport[0] == '[') {
        std::size_t end = hostport.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        host = hostport.substr(1, end - 1);
    } else {
        host = hostport.substr(0, hostport.find(':'));
    }
    parts.host = to_lower_ascii(host);
    return parts;
}

bool allowed_url(std::string_view url, Mode mode, const std::vector<std::string>& allowed_hosts) {
    if (mode != Mode::Server) return true;
    auto parts = split_url(url);
    if (!parts) return false;
    if (parts->scheme != "http" && parts->scheme != "https") return false;
    for (const std::string& domain : allowed_hosts) {
        // The added dot makes the match end at a label: "m.youtube.com" passes for "youtube.com",
        // "notyoutube.com" does not. The host is lower case by now, so the list entries must be
        // too.
        if (parts->host == domain || ends_with(parts->host, "." + domain)) return true;
    }
    return false;
}

std::vector<std::string> platform_names(const std::vector<std::string>& allowed_hosts) {
    static constexpr std::pair<std::string_view, std::string_view> KNOWN[] = {
        {"youtube.com", "YouTube"},
        {"youtu.be", "YouTube"},
        {"youtube-nocookie.com", "YouTube"},
        {"soundcloud.com", "SoundCloud"},
        {"snd.sc", "SoundCloud"},
        {"instagram.com", "Instagram"},
        {"instagr.am", "Instagram"},
        {"tiktok.com", "TikTok"},
    };
    std::vector<std::string> names;
    for (const std::string& domain : allowed_hosts) {
        std::string lower = to_lower_ascii(domain);
        std::string name = lower;
        for (const auto& [known, platform] : KNOWN) {
            if (lower == known) name = platform;
        }
        // Several domains of one platform give one name, in the order of first appearance:
        // "youtube.com" and "youtu.be" yield a single "YouTube". An unknown domain appears under
        // its own lower-case name.
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

bool disk_ok(Mode mode, const std::string& data_dir) {
    if (mode != Mode::Server) return true;
    struct statvfs st {};
    // A failed query counts as enough space, so an unreadable file system state does not stop
    // work.
    if (::statvfs(data_dir.empty() ? "." : data_dir.c_str(), &st) != 0) return true;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The
    // floating-point product cannot wrap round as an integer one could.
    auto free_bytes = static_cast<long double>(st.f_bavail) * static_cast<long double>(st.f_frsize);
    return free_bytes > static_cast<long double>(MIN_FREE_DISK);
}

}  // namespace velunor
