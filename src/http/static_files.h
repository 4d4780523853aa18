#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velunor::http {

/// The file of the interface that `path` (percent-decoded) names below `web_dir`: a
/// folder's index.html, never anything outside the folder (no "..", no link that
/// leads out). Empty when there is none, which the frame answers 404.
std::optional<std::filesystem::path> static_file(const std::filesystem::path& web_dir,
                                                 std::string_view path);

/// The interface's own page for an address it does not have (`web_dir/404.html`),
/// for a GET or HEAD outside the API: a person who followed a stale link gets a way
/// back instead of a JSON document. nullopt for API paths, other methods, or when
/// the page itself is missing; those keep the JSON answer.
std::optional<std::string> not_found_page(const std::filesystem::path& web_dir,
                                          std::string_view method, std::string_view path);

}  // namespace velunor::http
