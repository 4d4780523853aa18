#pragma once

#include <string>
#include <string_view>

// Text helpers that count in Unicode code points, as the song look-up compares.
namespace velunor::lookup {

/// The code points of UTF-8 text; every byte of an invalid sequence becomes U+FFFD.
std::u32string to_code_points(std::string_view text);
std::string to_utf8(std::u32string_view text);

/// The full Unicode lower-case mapping, independent of any language (ICU's root
/// locale): "İ" becomes "i̇", a final capital sigma "ς".
std::string lower(std::string_view text);

/// The text without white space (Unicode `\s`) at either end.
std::string strip_white_space(std::string_view text);

/// The text without any of the code points of `set` at either end.
std::string strip_code_points(std::string_view text, std::u32string_view set);

}  // namespace velunor::lookup
