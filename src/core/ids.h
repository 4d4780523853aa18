#pragma once

#include <string>

namespace velunor {

/// Hexadecimal digits of a fresh random (version 4) UUID, cut to `length` (1..32).
std::string new_id(std::size_t length = 12);

}  // namespace velunor
