#include "core/json_writer.h"

namespace velunor {

namespace {

void append_code_unit(std::string& out, unsigned unit) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

void append_string(std::string& out, const std::string& s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            append_json_ascii(out, c);
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence; a broken byte becomes U+FFFD.
        unsigned cp = 0xFFFD;
        std::size_t len = 1;
        if ((c & 0xE0) == 0xC0)
            len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0)
            len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0)
            len = 4, cp = c & 0x07;
        else
            len = 0;
        // Also catches a sequence cut off by the end of the string, so that `s[i + k]` below stays
        // in range.
        if (len == 0 || i + len > s.size()) {
            cp = 0xFFFD;
            len = 1;
        } else {
            for (std::size_t k = 1; k < len; ++k) {
                unsigned char cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xC0) != 0x80) {
                    cp = 0xFFFD;
                    len = 1;
                    break;
                }
                // E2 82 AC grows from 0x2 over 0x82 to 0x20AC.
                cp = (cp << 6) | (cc & 0x3F);
            }
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_code_unit(out, 0xD800 + (cp >> 10));
            append_code_unit(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_code_unit(out, cp);
        }
        i += len;
    }
    out += '"';
}

void append(std::string& out, const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                append_string(out, it.key());
                out += ": ";
                append(out, it.value());
            }
            out += '}';
            break;
        }
        case nlohmann::ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                append(out, item);
            }
            out += ']';
            break;
        }
        case nlohmann::ordered_json::value_t::string:
            append_string(out, v.get_ref<const std::string&>());
            break;
        default:
            // Numbers, booleans and null need no escaping, and dump without an indent adds no line
            // break.
            out += v.dump();
    }
}

}  // namespace

void append_json_ascii(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20)
                append_code_unit(out, c);
            else
                out += static_cast<char>(c);
    }
}

std::string write_json_line(const nlohmann::ordered_json& value) {
    std::string out;
    append(out, value);
    return out;
}

}  // namespace velunor
