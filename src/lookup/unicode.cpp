/*
 * Converts between UTF-8 and code points, and trims and lower-cases text. strip_code_points
 * decodes, narrows a range and encodes again, so a character of several bytes, such as a dash, is
 * compared as one unit. Malformed input does not fail: the decoder puts U+FFFD in its place.
 */
#include "lookup/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/regex.h"

namespace velunor::lookup {

std::u32string to_code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many continuation bytes follow: 0xE2 >> 4 is 14, so two. A stray
        // continuation byte or a lead from 0xF8 up gives -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        char32_t cp = extra == 0   ? c
                      : extra == 1 ? (c & 0x1F)
                      : extra == 2 ? (c & 0x0F)
                                   : (c & 0x07);
        // The last byte of the sequence must lie inside the text, so one cut off at the end is
        // invalid. The sign is tested first because -1 would turn into a huge size.
        bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; valid && k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            // Each continuation byte adds six bits: E2 82 AC runs 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no characters.
        static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        // `valid` must come first, as it keeps an `extra` of -1 from indexing the table. C0 80
        // decodes to 0, below 0x80, and is refused.
        if (valid && (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        if (!valid) {
            out.push_back(U'\uFFFD');
            // Only one byte is skipped, so a good character after a broken lead survives: C3 41
            // gives U+FFFD and "A".
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Four, six and six bits: U+2013 becomes E2 80 93.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string lower(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string strip_white_space(std::string_view text) {
    static const Regex ends(R"(^\s+|\s+$)");
    return ends.replace_all(text, "");
}

std::string strip_code_points(std::string_view text, std::u32string_view set) {
    std::u32string s = to_code_points(text);
    std::size_t begin = 0, end = s.size();
    while (begin < end && set.find(s[begin]) != std::u32string_view::npos) ++begin;
    while (end > begin && set.find(s[end - 1]) != std::u32string_view::npos) --end;
    // When every code point is in the set, begin meets end and the result is empty.
    return to_utf8(std::u32string_view(s).substr(begin, end - begin));
}

}  // namespace velunor::lookup
