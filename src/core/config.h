#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mode.h"

namespace velunor {

namespace fs = std::filesystem;

/// Raised when the start must stop: a bad number in the environment or a folder
/// that cannot be created. The message names the offending value.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Addresses and lists of the outside world. Each is an optional top-level member
/// of settings.json with a real default, so tests can point them at local fakes.
struct Services {
    std::string itunes_api = "https://itunes.apple.com";
    std::string deezer_api = "https://api.deezer.com";
    std::string package_index = "https://pypi.org/pypi";
    std::string engine_project = "yt-dlp";
    std::string solver_project = "yt-dlp-ejs";
    std::string libreoffice_mirror =
        "https://download.documentfoundation.org";  ///< listing at /libreoffice/stable/
    std::string video_host = "https://www.youtube.com";
    std::vector<std::string> allowed_hosts = {"youtube.com",    "youtu.be",  "youtube-nocookie.com",
                                              "soundcloud.com", "snd.sc",    "instagram.com",
                                              "instagr.am",     "tiktok.com"};
    std::vector<std::string> allowed_extractors = {"youtube.*", "soundcloud.*", "instagram.*",
                                                   "tiktok.*"};
    /// Picture hosts the image proxy may fetch from (subdomains included): the
    /// artwork servers of both catalogues and the picture servers of the platforms.
    std::vector<std::string> cover_hosts = {
        "mzstatic.com",         "dzcdn.net",        "deezer.com",   "ytimg.com",
        "sndcdn.com",           "cdninstagram.com", "fbcdn.net",    "tiktokcdn.com",
        "tiktokcdn-us.com",     "tiktokcdn-eu.com", "ibyteimg.com", "ggpht.com",
        "googleusercontent.com"};
    std::string python = "/usr/bin/python3";
    /// The desktop self-check's two fixed links: a public track page and a public
    /// short video, and a text that the track's tagged file name contains.
    std::string selfcheck_audio_url = "https://soundcloud.com/forss/flickermood";
    std::string selfcheck_video_url =
        "https://www.tiktok.com/@leenabhushan/video/6748451240264420610";
    std::string selfcheck_title = "Flickermood";
    /// Lets fetches that visitors can steer (thumbnails, cover links, the image
    /// proxy) reach loopback and private addresses; only tests with fakes on
    /// 127.0.0.1 set it.
    bool allow_private_addresses = false;
};

/// Where the program's own files live and whether it runs from an installed package.
struct BaseLocation {
    fs::path base_dir;
    bool frozen = false;
};

/// The runtime configuration: decided once at start from the environment and
/// settings.json, read-only afterwards. Only `soffice()` looks at the disk again.
struct Config {
    Mode mode = Mode::Local;
    /// The mode as it was given (`KORVANT_MODE`), for the answer of /api/config and
    /// the start line; every decision looks at `mode`.
    std::string mode_text = "local";
    bool desktop = false;
    /// Engine calls run in warm engine processes (the engine imported once); with
    /// KORVANT_ENGINE=cold every call starts its own interpreter.
    bool warm_engine = true;
    bool frozen = false;

    fs::path base_dir, web_dir, data_dir, work_dir, output_dir;
    /// The output folder is fixed for this run: given by KORVANT_OUTPUT, which wins
    /// over the folder chosen in the settings, or the server's own.
    bool output_fixed = false;

    int max_parallel_downloads = 3;
    int max_parallel_conversions = 2;
    long long max_upload_mb = 2048;
    double file_ttl_hours = 6;
    /// Seconds between two passes of the maintenance loop (settings.json member
    /// `maintenance_period`); tests shorten it to see a pass at once.
    double maintenance_period = 600;
    std::string public_url;
    /// The website operator's imprint and privacy pages and the address of the
    /// program to download (settings.json members `imprint_url`, `privacy_url`,
    /// `download_program_url`): http(s) addresses only, empty when unset or unusable.
    std::string imprint_url, privacy_url, download_program_url;

    /// settings.json as read, over the defaults; member order kept for the ads record.
    nlohmann::ordered_json settings;
    Services services;

    std::optional<fs::path> ffmpeg, ffprobe, deno;

    /// The LibreOffice program, searched anew at every call so that an installation
    /// made while the program runs is used at once.
    std::optional<fs::path> soffice() const;
};

/// Reads one environment variable; absent gives nullopt, an empty value "".
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

EnvLookup process_environment();

/// Finds the folder that holds web/, bin/ and engine/: walks up from the running
/// program to an installed package (marked by `.installed`) or a source tree.
BaseLocation locate_base();

/// Builds the configuration and creates its folders. Throws ConfigError.
/// Writes "settings.json konnte nicht gelesen werden: ..." to standard output for a
/// broken settings file and keeps the defaults.
Config load_config(const EnvLookup& env, const BaseLocation& base);

/// The process-wide configuration, set once at start before other threads exist.
const Config& config();
void set_config(Config c);

}  // namespace velunor
