#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "downloader/engine.h"

namespace velunor {
struct Config;
namespace app {
class Application;
}
namespace converter {
class Converter;
}
}  // namespace velunor

namespace velunor::desktop {

/// The client id under which the self-check's downloads and conversions run.
inline constexpr const char* SELF_CHECK_CLIENT = "smoke-test-0001";

/// Everything the self-check reaches: the running server's port, the conversion
/// manager (called in-process), the engine as the queue starts it, and the outside
/// addresses from the settings.
struct SelfCheckSetup {
    int port = 0;
    std::string audio_url, video_url, track_title;
    std::string package_index, engine_project;
    std::filesystem::path output_dir;
    std::optional<std::filesystem::path> ffmpeg;
    downloader::EngineSetup engine;
    downloader::EngineOptions base_options;
    converter::Converter* conv = nullptr;
    std::shared_ptr<HttpClient> http;
    /// Pauses between two looks at the download list and at the conversions, and
    /// the number of looks before a job or task counts as failed.
    std::chrono::milliseconds download_poll{2000}, convert_poll{1000};
    int max_polls = 120;

    static SelfCheckSetup from(const Config& config, app::Application& application, int port);
};

struct SelfCheckResult {
    int exit_code = 1;
    /// The log; after a failure its last line begins with "FEHLER: ".
    std::vector<std::string> lines;
};

/// Checks the whole program end to end against the running server: configuration,
/// engine with Deno and solver scripts, an audio download with a catalogue match, the
/// package index, a video download, five conversions of a made-up video and one of
/// the downloaded track. Stops at the first failing step. `echo` sees each log line
/// as it is written.
SelfCheckResult run_self_check(const SelfCheckSetup& setup,
                               const std::function<void(const std::string&)>& echo = {});

/// Runs the self-check and writes its log to `result_file`, one line each. Returns
/// the exit code: 0 when every step passed, 1 otherwise (also when the file cannot
/// be written).
int smoke_test(const SelfCheckSetup& setup, const std::filesystem::path& result_file);

/// Writes `lines` to `file`, each followed by a line break. False when it fails.
bool write_result(const std::filesystem::path& file, const std::vector<std::string>& lines);

}  // namespace velunor::desktop
