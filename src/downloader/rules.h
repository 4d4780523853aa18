#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/engine.h"
#include "downloader/job.h"

namespace velunor::downloader {

namespace fs = std::filesystem;

/// The file name made by the output template without its blank and bracketed id:
/// "Song [abc_D-1].mp4" becomes "Song.mp4"; the id must sit right before the last
/// extension.
std::string strip_id(std::string_view name);

/// `_unique`: the path itself when free, else "stem (2).ext" up to 999, else the
/// stem with six random hexadecimal digits.
fs::path unique_path(const fs::path& path);

/// A download progress event applied to the job: sizes, progress (capped at 99.9
/// while downloading), speed, eta and the phase label.
void apply_progress(Job& job, const Progress& progress);

/// The phase label of a post-processing step, under either spelling of its name.
std::string postprocess_phase(std::string_view postprocessor);

/// The finished file: the engine's own `requested_downloads[0].filepath` when a file
/// is there, else the largest plain file directly in the work folder that is no
/// partial download, information file or picture.
std::optional<fs::path> find_file(const nlohmann::json& info, const fs::path& work);

/// Who tags a finished song: the engine from the video's data, or our own look-up.
enum class Tagging { ByEngine, ByLookup };

/// The kind-specific part of the option set of a download.
void add_kind_options(EngineOptions& options, const Job& job, Tagging tagging);

/// `_apply_order`: the client's positions in `order` take the ids of `own` in turn;
/// every other position keeps its id.
void apply_own_order(std::vector<std::string>& order, const std::vector<std::string>& own,
                     const std::function<bool(const std::string&)>& is_own);

/// The client's own list after a drag-and-drop: the named ids that are the client's,
/// first places only, then the rest in their old order.
std::vector<std::string> reordered(const std::vector<std::string>& own,
                                   const std::vector<std::string>& ids);

/// The client's own list after moving `id` to `target` (top, bottom, up, down).
std::vector<std::string> moved(std::vector<std::string> own, const std::string& id,
                               std::string_view target);

/// Removes what an interrupted post-processing step may have left half-written, so
/// that the next run does not take it as finished: every file of the work folder but
/// partial downloads (.part, .ytdl) and the downloads the engine reported finished.
void remove_unfinished_outputs(const fs::path& work,
                               const std::vector<std::string>& finished_downloads);

/// The watch address of a bare video id on the video platform's web host.
std::string watch_url(const std::string& video_host, const std::string& id);

/// For a watch link of the video platform that names both a video (`v`) and the
/// playlist it was opened from (`list`): the same link without `list` and `index`,
/// which stands for the video alone. Nothing for any other link. The platform is the
/// video host or another subdomain of its domain ("www." left off).
std::optional<std::string> video_without_playlist(std::string_view link,
                                                  const std::string& video_host);

}  // namespace velunor::downloader
