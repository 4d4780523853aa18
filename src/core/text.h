#pragma once

#include <string>
#include <string_view>

namespace velunor {

/// Number of Unicode code points of UTF-8 text (invalid bytes count one each).
std::size_t code_point_count(std::string_view text);

/// The first `count` code points of UTF-8 text, never cutting a character apart.
std::string cut_code_points(std::string_view text, std::size_t count);

/// The longest start of UTF-8 text of at most `max_bytes` bytes that does not cut a
/// character apart: file systems count a name's bytes, not its characters.
std::string cut_bytes(std::string_view text, std::size_t max_bytes);

std::string to_lower_ascii(std::string_view text);
std::string trim(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

/// Whether JSON text opens no more than `limit` arrays and objects inside one
/// another. Brackets inside strings do not count; the text need not be valid.
/// Checked before parsing, because turning a deeply nested value back into text
/// recurses once per level and a hostile body could exhaust the stack.
bool json_depth_within(std::string_view text, std::size_t limit);

/// `text` with every absolute file path cut to its last component ("/srv/data/
/// work/conv/x1/Lied.wav: Invalid data" becomes "Lied.wav: Invalid data"): error
/// texts of outside programs name the server's folders, which visitors of a public
/// server must not learn. A path starts with '/' at the start of the text or after a
/// blank, a quote or an opening bracket, and ends before a blank, a quote, a closing
/// bracket, ':' or ','; a lone "/" and the '/' of addresses ("https://…") stay.
std::string hide_paths(std::string_view text);

/// The nesting bound of every JSON text that comes from a visitor.
inline constexpr std::size_t MAX_JSON_DEPTH = 32;

}  // namespace velunor
