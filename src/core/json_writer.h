#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velunor {

/// The one-line JSON form of the files the program keeps on disk: ", " between
/// items, ": " after keys, every character outside ASCII as a \uXXXX escape.
std::string write_json_line(const nlohmann::ordered_json& value);

/// Appends an ASCII character as a JSON string carries it: quote, backslash and
/// control characters escaped (\n, \t, ..., else \u00XX), every other one as it is.
void append_json_ascii(std::string& out, unsigned char c);

}  // namespace velunor
