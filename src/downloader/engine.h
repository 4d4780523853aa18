#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/children.h"
#include "core/config.h"
#include "core/process.h"

namespace velunor::downloader {

namespace fs = std::filesystem;

/// The option set of one engine call, as the queue thinks of it. `engine_arguments`
/// is the one place that turns it into the engine's command line.
struct EngineOptions {
    // The base set, the same for every call.
    std::optional<fs::path> ffmpeg_location;
    std::optional<fs::path> deno;  ///< the solver runtime; else `node` when on the path
    bool node = false;
    std::vector<std::string> allowed_extractors;  ///< server mode
    std::optional<std::int64_t> max_filesize;     ///< server mode
    std::optional<int> playlistend;               ///< server mode
    std::optional<int> max_duration_s;            ///< server mode: the duration filter
    std::optional<std::string> cookies_from_browser;
    std::optional<std::string> cookie_file;

    // Resolution: the information only, playlists listed flat.
    bool flat_playlist = false;
    /// A link naming both a video and its playlist stands for the playlist, not for
    /// the video alone as in every other call.
    bool whole_playlist = false;

    // Download.
    std::string outtmpl;
    std::string format;
    std::vector<std::string> format_sort;
    std::optional<std::string> merge_output_format;
    bool write_thumbnail = false;
    std::optional<std::string> extract_audio_codec;
    std::optional<std::string> extract_audio_quality;
    bool add_metadata = false;
    bool embed_thumbnail = false;

    bool has_cookie_source() const { return cookies_from_browser || cookie_file; }
};

/// The base option set for this configuration, the same for every call.
EngineOptions base_options(const Config& config);

/// What one call of the engine does: read the information only, or download.
enum class EngineCall { Resolve, Download };

/// The engine's command-line options for `options` and `call`. The link is not part
/// of it (it follows `--`).
std::vector<std::string> engine_arguments(const EngineOptions& options, EngineCall call);

class WarmEngine;

/// How the engine program is started: interpreter, load path and caches.
struct EngineSetup {
    std::string python = "/usr/bin/python3";
    std::string pythonpath;            ///< activated archives first, then the built-in engine
    fs::path pycache;                  ///< bytecode of archives that cannot keep their own
    std::optional<fs::path> deno_dir;  ///< the solver scripts' module cache
    /// Engine processes started ahead of need; without them every call starts cold.
    std::shared_ptr<WarmEngine> warm;
    /// The options the warm processes run a first resolution with before they take
    /// calls (the base set of the queue).
    std::vector<std::string> warm_up_args;
    /// The set every engine process enters, so that a stop of the queue ends them.
    std::shared_ptr<ChildSet> children;
};

/// Environment, process group and child set of every engine process.
SpawnOptions engine_spawn_options(const EngineSetup& setup);

/// Where a download stands in the engine's progress events; the engine's other
/// words (an error, a fragment retry) are `Other`.
enum class ProgressState { Downloading, Finished, Other };
/// Where a post-processing step stands; only its start matters to the queue.
enum class StepState { Started, Other };

/// One progress event of a download, as the engine reports it.
struct Progress {
    ProgressState status = ProgressState::Other;
    std::optional<double> downloaded_bytes, total_bytes, total_bytes_estimate;
    std::optional<double> fragment_index, fragment_count, speed, eta;
    std::string filename;
    std::optional<std::string> vcodec, acodec;
};

/// One post-processing event.
struct PostProcess {
    StepState status = StepState::Other;
    std::string postprocessor;
};

/// A JSON document of the engine (a progress line, an information record); the
/// bare NaN and Infinity that Python writes for numbers that are none become null.
/// A discarded value (is_discarded) when it is no JSON even so.
nlohmann::json parse_engine_json(std::string_view text);

/// A duration, size, count, index, speed or time from the engine's JSON: a finite
/// number from 0 to 2^53 (every whole number up to it is exact in a double, so the
/// later conversion to an integer is defined); anything else (NaN, an infinity, a
/// negative or larger value, text) counts as absent.
std::optional<double> engine_number(const nlohmann::json& j, const char* key);

/// Parses a "[dl] {...} {...}" or "[pp] {...}" line; nullopt for any other line.
std::optional<Progress> parse_progress_line(std::string_view line);
std::optional<PostProcess> parse_postprocess_line(std::string_view line);

/// What one engine call gave.
struct EngineOutcome {
    bool ok = false;
    bool stopped = false;  ///< ended because the caller asked it to stop
    nlohmann::json info;   ///< the information record (null when none was printed)
    std::string error;     ///< the engine's failure text when not ok
    std::vector<std::string> finished_files;  ///< downloads the engine reported finished
    bool postprocessing_started = false;
};

/// Callbacks of a running call; `stop` is asked at every event and every 100 ms.
struct EngineEvents {
    std::function<void(const Progress&)> progress;
    std::function<void(const PostProcess&)> postprocess;
    std::function<bool()> stop;
};

/// Runs the engine once in a process group of its own: in a warm engine process when
/// `setup.warm` has one ready (resolutions inside a worker, downloads in a child forked
/// for them), else as a new interpreter. A stop sends SIGINT to the group and SIGKILL
/// when it has not ended 3 seconds later.
EngineOutcome run_engine(const EngineSetup& setup, const EngineOptions& options,
                         const std::string& url, EngineCall call, const EngineEvents& events = {});

/// What the engine says about itself when set up with a given option set.
struct EngineReport {
    std::string version;
    std::string location;  ///< folder of the loaded `yt_dlp` package
    /// Version of each JavaScript runtime the options name; empty when the runtime
    /// was not found or is too old for the solver scripts.
    std::vector<std::pair<std::string, std::string>> runtimes;
    std::string solver_version;
    std::string solver_source;  ///< "package" (yt_dlp_ejs) or "builtin" (the engine's own copy)
    std::size_t solver_core_size = 0;  ///< characters of the core solver script
};

/// Starts the engine once with `options` (the base set) exactly as a call would load
/// it, and asks it for its version, load place, JavaScript runtimes and solver
/// scripts. Throws std::runtime_error with the engine's last words when it fails.
EngineReport probe_engine(const EngineSetup& setup, const EngineOptions& options,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// The browsers whose stored login the local fallback tries, in order.
inline const std::vector<std::string> BROWSERS = {"firefox", "chrome", "brave", "edge", "safari"};

/// True when a failure text looks like a login demand.
bool needs_login(std::string_view text);

/// Whether the login fallback may try the browsers' stored logins.
enum class LoginFallback { Off, Browsers };

/// One call, and with `LoginFallback::Browsers` (local mode) without a configured cookie source, on
/// a login demand the same call with each browser's cookies until one succeeds. When all fail, the
/// first failure stands.
EngineOutcome extract(const EngineSetup& setup, const EngineOptions& options,
                      const std::string& url, EngineCall call, LoginFallback fallback,
                      const EngineEvents& events = {});

/// Whether a downloaded engine waits to be activated at the next restart.
enum class EngineUpdate { None, Pending };

/// The German or cleaned text (at most 400 characters) for a job.
std::string clean_error(std::string_view text, EngineUpdate update);

/// The refusal of the server-mode duration filter, or nothing.
std::optional<std::string> duration_filter(std::optional<double> duration);

/// The extraction engine as the queue sees it: one call per resolution or download,
/// ended early when `events.stop` says so. Tests put a scripted engine in its place.
class Engine {
  public:
    virtual ~Engine() = default;
    virtual EngineOutcome extract(const EngineOptions& options, const std::string& url,
                                  EngineCall call, const EngineEvents& events) = 0;
};

/// The real engine: a child process per call (`run_engine`), with the login fallback.
class ProcessEngine final : public Engine {
  public:
    /// Names its setup to the warm engine, which starts the host when the program says.
    ProcessEngine(EngineSetup setup, LoginFallback fallback);
    EngineOutcome extract(const EngineOptions& options, const std::string& url, EngineCall call,
                          const EngineEvents& events) override {
        return velunor::downloader::extract(setup_, options, url, call, fallback_, events);
    }

  private:
    EngineSetup setup_;
    LoginFallback fallback_;
};

}  // namespace velunor::downloader
