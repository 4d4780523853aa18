#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Song data and cover pictures of audio files, read and written through TagLib
// under one vocabulary of eleven text fields. Failures are UserError (status 400)
// carrying a finished sentence; callers put their own context in front of it.
namespace velunor::tags {

/// The tag fields, in the order of a read result.
inline constexpr std::array<std::string_view, 11> FIELDS = {
    "title", "artist", "album",    "albumartist", "year",  "genre",
    "track", "disc",   "composer", "comment",     "lyrics"};

/// File-name suffixes (compared in lower case) of the files this module handles.
inline constexpr std::array<std::string_view, 14> TAGGABLE = {
    ".aif", ".aiff", ".flac", ".m4a", ".m4b",  ".m4v", ".mov",
    ".mp3", ".mp4",  ".oga",  ".ogg", ".opus", ".wav", ".wma"};

/// The failure text for content that is none of the supported containers.
inline constexpr char UNSUPPORTED[] = "Dateiformat wird für Tags nicht unterstützt";

/// The song data of one file: the value of each field of FIELDS (empty when the
/// file does not carry it) and the read-only stream facts.
struct SongTags {
    std::array<std::string, FIELDS.size()> values;
    double duration = 0;  ///< playing time in seconds, rounded to one decimal
    int bitrate = 0;      ///< kbit/s

    /// The value of a field of FIELDS; throws std::out_of_range for any other name.
    const std::string& operator[](std::string_view field) const;
    std::string& operator[](std::string_view field);

    /// The object clients see: the eleven fields in order, then `_duration` and
    /// `_bitrate` (read-only; `write` ignores keys that begin with `_`).
    nlohmann::ordered_json to_json() const;
};

/// What `read` finds in a file. The cover holds the picture bytes exactly as
/// stored, also when they are no picture at all; absent when there is none.
struct ReadResult {
    SongTags tags;
    std::optional<std::string> cover;
};

/// Field values to write, by field name. A field that is not named stays as it
/// is in the file; names outside FIELDS are ignored; values are trimmed and an
/// empty value deletes the field.
using TagValues = std::map<std::string, std::string, std::less<>>;

/// The values of a JSON object as clients send them: null becomes the empty text,
/// a string stays as it is, any other value becomes its JSON text.
/// Throws std::invalid_argument when `object` is not a JSON object.
TagValues values_from_json(const nlohmann::json& object);

/// `text` without white space (as Unicode defines it) at either end: the form in
/// which values are written and judged.
std::string_view strip_space(std::string_view text);

/// Whether `write` drops the file's pictures even when no new cover is given.
enum class RemoveCover : bool { No, Yes };

/// True when the last component of `path` ends in one of TAGGABLE. The file is
/// not opened.
bool is_taggable(const std::filesystem::path& path);

/// The song data and cover of an audio file. The container is recognised from the
/// content, whatever the name says. Throws UserError (400): UNSUPPORTED for content
/// of no supported container, a sentence naming the problem otherwise.
ReadResult read(const std::filesystem::path& path);

/// Changes the tags of an audio file. `cover`, when given, replaces the pictures;
/// an empty one only removes them, except in MP4 files, where only RemoveCover::Yes
/// removes. WMA files take no cover and no disc number. Even a call that changes
/// nothing saves the file (an MP3 then carries an ID3v2.3 tag). The new file is
/// written beside the old one and renamed over it, so a failed save leaves the
/// old file as it was. Throws UserError (400) like `read`, and when the file
/// cannot be saved.
void write(const std::filesystem::path& path, const TagValues& values,
           const std::optional<std::string>& cover = std::nullopt,
           RemoveCover remove_cover = RemoveCover::No);

/// Carries the non-empty fields and the cover of `source` over to `target`, when
/// both names are taggable. Best effort: every failure is swallowed.
void copy(const std::filesystem::path& source, const std::filesystem::path& target) noexcept;

/// "image/png" for data that begins with the PNG signature, else "image/jpeg".
std::string_view mime(std::string_view picture);

/// The number and the total of a track or disc text such as "3/12"; (0, 0) for a
/// text that is not of that form. Numbers too large for 64 bits come out as the
/// largest value, so that range checks refuse them.
std::pair<std::uint64_t, std::uint64_t> split_num(std::string_view text);

}  // namespace velunor::tags
