#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace velunor::downloader {

/// How a tagged song is named unless the person chose otherwise: artist and title
/// joined by " - ".
inline constexpr std::string_view DEFAULT_NAME_PATTERN = "{artist} - {title}";

/// The fields a name pattern may use, in the order the settings show them.
inline constexpr std::array<std::string_view, 6> NAME_FIELDS = {"artist",   "title", "album",
                                                                "uploader", "year",  "id"};

/// What a rename in the tag editor may use besides: the track number, two digits.
inline constexpr std::array<std::string_view, 7> TAG_NAME_FIELDS = {
    "artist", "title", "album", "uploader", "year", "id", "track"};

/// The values of one download for its name; a missing field counts as empty.
using NameFields = std::map<std::string, std::string, std::less<>>;

/// Throws UserError (bad input) with a German reason unless `pattern` can name
/// files: only known fields in braces, at least one field, no stray brace, and
/// something left of it once made safe.
void check_name_pattern(std::string_view pattern);
/// The same check for a pattern that may use the fields in `allowed`.
void check_name_pattern(std::string_view pattern, std::span<const std::string_view> allowed);

/// The file name stem that `pattern` gives for `fields`, made safe like every name
/// (`safe_name`). A field without a value takes the text that joins it to its
/// neighbours along, so "{artist} - {title}" without an artist gives the title
/// alone. Empty when the pattern is unusable or every field in it is empty.
std::string name_from_pattern(std::string_view pattern, const NameFields& fields);

}  // namespace velunor::downloader
