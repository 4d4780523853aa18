/*
 * Copies the text byte by byte and escapes what is not kept, so a UTF-8 character of two bytes
 * becomes two escapes.
 */
#include "core/percent.h"

namespace velunor {

std::string percent_encode(std::string_view text, std::string_view also_keep) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        // With "/" in `also_keep`, "a b/c" gives "a%20b/c"; without it, "a%20b%2Fc".
        if (unreserved || also_keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace velunor
