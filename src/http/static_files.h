#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velunor::http {

/// The file of the interface that `path` (percent-decoded) names below `web_dir`: a
/// folder's index.html, never anything outside the folder (no "..", no link that
/// leads out). Empty when there is none, which the frame answers 404.
std::optional<std::filesystem::path> static_file(const std::filesystem::path& web_dir,
                                                 std::string_view path);

}  // namespace velunor::http
