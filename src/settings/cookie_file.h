#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::settings {

/// What a cookies file holds, without any cookie's value: how many cookies, for
/// which sites (domains without their leading dot), how many have expired.
struct CookieSummary {
    std::size_t cookies = 0;
    std::size_t expired = 0;
    std::vector<std::string> sites;  ///< sorted, each once

    /// One German sentence, e.g. "3 Cookies für 2 Websites (a.com, b.org), davon 1
    /// abgelaufen."
    std::string text() const;
    nlohmann::ordered_json to_json() const;
};

/// Checks a cookies file in the Netscape format as the engine loads it: a first
/// line "# Netscape HTTP Cookie File" (or "# HTTP Cookie File"), then per cookie
/// seven fields separated by tabs (domain, TRUE exactly when the domain starts
/// with a dot, path, secure, expiry as seconds or empty, name, value); "#HttpOnly_"
/// before a domain marks a cookie, other lines starting with "#" or "$" and blank
/// lines are skipped. Stricter than the engine, which passes over a malformed
/// line: a person who uploads a file learns of every fault. Throws UserError (bad
/// input) with a German reason that names the line, never its content.
CookieSummary check_cookie_file(std::string_view text, double now);

}  // namespace velunor::settings
