/*
 * Small text helpers that work byte by byte, keep no state and return new strings. The UTF-8
 * functions only tell continuation bytes from others and never validate, so broken input is
 * handled without an error. The JSON and path scans each make one pass from left to right.
 */
#include "core/text.h"

namespace velunor {

namespace {

bool is_continuation(unsigned char c) {
    // Continuation bytes look like 10xxxxxx: 0xA4 masks to 0x80, a lead byte such as 0xC3 to 0xC0.
    return (c & 0xC0) == 0x80;
}

}  // namespace

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if (!is_continuation(c)) ++n;
    }
    return n;
}

std::string cut_code_points(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            // Reached at the first byte of the character after the last one wanted. For "aäb" and
            // 2 that is 'b' at byte 3, so both bytes of ä are kept.
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

std::string cut_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // Only the character that the cut falls into is dropped: it starts at most three
    // bytes back, and only a lead byte whose length reaches past the cut makes one.
    // Stray continuation bytes count as characters of their own, so a long run of them
    // cannot take the whole text back with it.
    std::size_t start = max_bytes;
    while (start > 0 && max_bytes - start < 3 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
        --start;
    }
    auto lead = static_cast<unsigned char>(text[start]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // For "aä" and 2 bytes, start steps back to the lead byte at 1, whose 2 bytes reach to 3, so
    // only "a" is left. A character that ends before the cut, or no lead byte at all, puts the cut
    // back at max_bytes.
    if (is_continuation(lead) || start + length <= max_bytes) start = max_bytes;
    return std::string(text.substr(0, start));
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string trim(std::string_view text) {
    const char* ws = " \t\r\n\v\f";
    std::size_t b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    std::size_t e = text.find_last_not_of(ws);
    return std::string(text.substr(b, e - b + 1));
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, the third bracket of "[[[" ends the scan.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Closing brackets without an opening one are ignored, which keeps depth from wrapping
            // below zero.
            --depth;
        }
    }
    return true;
}

std::string hide_paths(std::string_view text) {
    constexpr std::string_view opens = " \t\r\n'\"([{<=";
    constexpr std::string_view ends = " \t\r\n'\")]}>:,;";
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        bool starts =
            text[i] == '/' && (i == 0 || opens.find(text[i - 1]) != std::string_view::npos);
        if (!starts) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && ends.find(text[end]) == std::string_view::npos) ++end;
        std::string_view path = text.substr(i, end - i);
        std::size_t last = path.find_last_of('/');
        if (last == 0) {
            out.append(path);  // "/" alone or a single component: no folder shown
        } else {
            std::string_view name = path.substr(last + 1);
            // A path ending in '/' has no last component: "/srv/data/" becomes "…".
            out.append(name.empty() ? std::string_view("…") : name);
        }
        // The slash itself is not in `ends`, so end lies past i and the loop advances.
        i = end;
    }
    return out;
}

}  // namespace velunor
