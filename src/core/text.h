#pragma once

#include <string>
#include <string_view>

namespace velunor {

/// Number of Unicode code points of UTF-8 text (invalid bytes count one each).
std::size_t code_point_count(std::string_view text);

/// The first `count` code points of UTF-8 text, never cutting a character apart.
std::string cut_code_points(std::string_view text, std::size_t count);

std::string to_lower_ascii(std::string_view text);
std::string trim(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace velunor
