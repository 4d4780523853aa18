#pragma once

#include <string>
#include <string_view>

namespace velunor {

/// `text` with every byte outside the unreserved set (letters, digits, "-", ".", "_",
/// "~") and outside `also_keep` written as "%XX" in upper-case hexadecimal.
std::string percent_encode(std::string_view text, std::string_view also_keep = {});

}  // namespace velunor
