#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velunor {

/// The one-line JSON form of the files the program keeps on disk: ", " between
/// items, ": " after keys, every character outside ASCII as a \uXXXX escape.
std::string write_json_line(const nlohmann::ordered_json& value);

}  // namespace velunor
