/*
 * Checks the text of a cookies file in the Netscape format and sums it up as counts and site
 * names. check_cookie_file first judges the text as a whole (blank, encoding, JSON, header), then
 * splits it into lines and tests each cookie line column by column; the first fault ends the check
 * with a UserError. What passes is gathered in a CookieSummary, which text() turns into a sentence
 * and to_json() into an object that includes this sentence.
 */
#include "settings/cookie_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/text.h"
#include "core/user_error.h"

namespace velunor::settings {

namespace {

constexpr std::string_view HTTPONLY_PREFIX = "#HttpOnly_";
constexpr std::size_t SITES_SHOWN = 5;

// The lead byte tells how many continuation bytes (10xxxxxx) must follow; 4 stands for a byte that
// cannot start a character. A character cut off at the end fails too: 0xE2 needs two more bytes,
// so with only two bytes left in all, 2 <= 2 refuses it.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t more = c < 0x80             ? 0
                           : (c & 0xE0) == 0xC0 ? 1
                           : (c & 0xF0) == 0xE0 ? 2
                           : (c & 0xF8) == 0xF0 ? 3
                                                : 4;
        if (more == 4 || s.size() - i <= more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += more + 1;
    }
    return true;
}

/// The lines as the engine reads the file: "\n", "\r\n" and a lone "\r" end a line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        out.push_back(text.substr(start, i - start));
        // Takes "\r\n" as one line end; otherwise each would add an empty line and the line
        // numbers in the error messages would be off.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

bool is_header(std::string_view line) {
    return starts_with(line, "# Netscape HTTP Cookie File") ||
           starts_with(line, "# HTTP Cookie File");
}

/// Seconds, with an optional fraction: the only expiry the engine accepts.
bool is_expiry(std::string_view text) {
    // "1700000000" and "1700000000.5" pass; "1.", ".5" and "-1" do not, since digits() wants at
    // least one digit and nothing else on each side of the dot.
    std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    auto digits = [](std::string_view t) {
        return !t.empty() &&
               std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(whole)) return false;
    return dot == std::string_view::npos || digits(text.substr(dot + 1));
}

[[noreturn]] void refuse_line(std::size_t number, std::string_view why) {
    throw UserError(ErrorKind::BadInput, UserMessage::format("Zeile {}: {}", number, why));
}

}  // namespace

CookieSummary check_cookie_file(std::string_view text, double now) {
    if (trim(text).empty()) throw UserError(ErrorKind::BadInput, "Die Cookie-Datei ist leer.");
    if (!valid_utf8(text))
        throw UserError(ErrorKind::BadInput,
                        "Die Cookie-Datei ist keine Textdatei (UTF-8) – bitte die exportierte "
                        "cookies.txt wählen.");
    const char first = trim(text).front();
    if (first == '[' || first == '{')
        throw UserError(ErrorKind::BadInput,
                        "Die Cookie-Datei ist im JSON-Format. Nötig ist das Netscape-Format "
                        "(cookies.txt), wie es Erweiterungen zum Export von Cookies anbieten.");
    std::vector<std::string_view> lines = lines_of(text);
    if (!is_header(lines.front()))
        throw UserError(ErrorKind::BadInput,
                        "Die erste Zeile muss „# Netscape HTTP Cookie File“ lauten – die Datei "
                        "ist nicht im Netscape-Format.");

    CookieSummary summary;
    std::set<std::string> sites;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        const std::size_t number = i + 1;
        // Tested before the comment rule, which would otherwise skip these cookies because they
        // begin with "#".
        if (starts_with(line, HTTPONLY_PREFIX)) {
            line.remove_prefix(HTTPONLY_PREFIX.size());
        } else {
            // Only the copy is trimmed; the line itself keeps its tabs, so a cookie with an empty
            // value still has its seventh column.
            std::string stripped = trim(line);
            if (stripped.empty() || stripped[0] == '#' || stripped[0] == '$') continue;
        }
        std::vector<std::string_view> fields;
        for (std::size_t from = 0;;) {
            std::size_t tab = line.find('\t', from);
            // At the last column tab is npos, and substr cuts the oversized length down to the
            // rest of the line.
            fields.push_back(line.substr(from, tab - from));
            if (tab == std::string_view::npos) break;
            from = tab + 1;
        }
        if (fields.size() != 7)
            refuse_line(number, fmt::format("Erwartet sind 7 durch Tabulatoren getrennte Spalten, "
                                            "gefunden {}.",
                                            fields.size()));
        std::string_view domain = fields[0], flag = fields[1], expiry = fields[4];
        if (domain.empty()) refuse_line(number, "Die Domain fehlt.");
        if ((flag == "TRUE") != starts_with(domain, "."))
            refuse_line(number,
                        "Die zweite Spalte muss TRUE sein, wenn die Domain mit einem Punkt "
                        "beginnt, sonst FALSE.");
        if (!expiry.empty() && !is_expiry(expiry))
            refuse_line(number, "Das Ablaufdatum ist keine Zahl (Sekunden seit 1970).");
        ++summary.cookies;
        // Empty and 0 mark a cookie that lasts as long as the browser session.
        double expires = expiry.empty() ? 0 : std::strtod(std::string(expiry).c_str(), nullptr);
        if (expires > 0 && expires < now) ++summary.expired;
        // ".A.com" and "a.com" both become "a.com" and count as one site; the set also gives the
        // sorted order.
        std::string site = to_lower_ascii(domain);
        while (starts_with(site, ".")) site.erase(0, 1);
        sites.insert(site);
    }
    if (summary.cookies == 0)
        throw UserError(ErrorKind::BadInput, "Die Cookie-Datei enthält keine Cookies.");
    summary.sites.assign(sites.begin(), sites.end());
    return summary;
}

// With 7 sites the first 5 are named, followed by " und 2 weitere".
std::string CookieSummary::text() const {
    std::string out = fmt::format("{} {} für {} {}", cookies, cookies == 1 ? "Cookie" : "Cookies",
                                  sites.size(), sites.size() == 1 ? "Website" : "Websites");
    std::string shown;
    for (std::size_t i = 0; i < sites.size() && i < SITES_SHOWN; ++i)
        shown += (i ? ", " : "") + sites[i];
    if (sites.size() > SITES_SHOWN)
        shown += fmt::format(" und {} weitere", sites.size() - SITES_SHOWN);
    out += " (" + shown + ")";
    if (expired == 0)
        out += ", keines abgelaufen.";
    else
        out += fmt::format(", davon {} abgelaufen.", expired);
    return out;
}

nlohmann::ordered_json CookieSummary::to_json() const {
    return {{"cookies", cookies}, {"sites", sites}, {"expired", expired}, {"summary", text()}};
}

}  // namespace velunor::settings
