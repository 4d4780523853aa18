#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/name_pattern.h"

namespace velunor {
class ChildSet;
class HttpClient;
}  // namespace velunor
namespace velunor::lookup {
class SongLookup;
}

namespace velunor::downloader {

/// What the automatic tagging of one audio download found and did.
struct AutoTagResult {
    std::string name;                  ///< the file's new name, with its extension
    nlohmann::ordered_json meta;       ///< source, cover, title, artist, album, year
    std::optional<std::string> error;  ///< set when the tags could not be written
    /// What a name pattern other than the default may use: the song data written
    /// into the file and the engine's uploader and id.
    NameFields name_fields;
};

/// Tags a finished audio download with the real song behind it: guesses artist and
/// title from the engine's information, looks for the best catalogue match, writes
/// the song data and a cover (the catalogue's, else the squared video thumbnail)
/// into the file and names it "{artist} - {title}". Never fails: a look-up, cover or
/// write that goes wrong leaves the guess, no cover or the untagged file. Keeps no
/// state; any number of download workers may use one tagger at once.
class AutoTagger {
  public:
    /// Cover conversions run in `covers` when given.
    AutoTagger(std::shared_ptr<const lookup::SongLookup> songs, std::shared_ptr<HttpClient> http,
               std::optional<std::filesystem::path> ffmpeg,
               std::shared_ptr<ChildSet> covers = nullptr);

    /// `_apply_meta`: tags `file` (still in the work folder) and returns its new name.
    AutoTagResult operator()(const nlohmann::json& info, const std::filesystem::path& file) const;

  private:
    std::shared_ptr<const lookup::SongLookup> songs_;
    std::shared_ptr<HttpClient> http_;
    std::optional<std::filesystem::path> ffmpeg_;
    std::shared_ptr<ChildSet> covers_;
};

/// Removes the pictures of a finished download when the one it carries (the
/// thumbnail the engine embedded) has a header that states no size or a size over
/// the picture bounds (`check_picture`): it would reach TagLib, the tag editor and a
/// visitor's browser whole. Anything else, and any failure, leaves the file as it is.
void drop_oversized_cover(const std::filesystem::path& file);

/// A text fit for a file name: path separators, reserved characters and controls
/// removed, blanks and dots trimmed from the ends, at most 150 code points;
/// "download" when nothing is left.
std::string safe_name(std::string_view text);

}  // namespace velunor::downloader
