#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "updater/status.h"

namespace velunor::updater {

/// The built-in engine folder, `base_dir/engine`, when it holds a `yt_dlp` package.
std::optional<std::filesystem::path> builtin_engine(const std::filesystem::path& base_dir);

/// The built-in engine's version. Read from the package's version file when the
/// built-in folder exists (starting Python would cost a noticeable part of the start);
/// only without that file is `python` asked, bounded by `timeout`. nullopt when
/// neither answers.
std::optional<std::string> bundled_version(
    const std::filesystem::path& base_dir, const std::string& python,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// What the updater needs to know about the running program.
struct UpdaterSettings {
    std::filesystem::path base_dir;  ///< holds the built-in engine folder
    std::filesystem::path data_dir;  ///< the update store is `data_dir/ytdlp`
    std::string python = "/usr/bin/python3";
    bool enabled = false;  ///< packaged build or server mode

    static UpdaterSettings from_config(const Config& c);
};

/// Keeps the extraction engine current. At start, activate() decides once which
/// engine the process loads: a stored newer version in front of the built-in one.
/// The load path is fixed after that and may be read from any thread.
class Updater {
  public:
    explicit Updater(UpdaterSettings settings);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    /// Runs once at start, before any engine call. Sets `bundled` and `active`, and puts
    /// the archives of a newer stored version in front of the load path when all of
    /// them are present. A broken state file sets the error and keeps the built-in engine.
    void activate();

    /// Folders and archives for the engine's PYTHONPATH, first wins: activated archives
    /// in their listed order, then the built-in engine folder when there is one.
    const std::vector<std::filesystem::path>& load_path() const { return load_path_; }

    /// The load path joined for the PYTHONPATH variable.
    std::string pythonpath() const;

    std::filesystem::path update_dir() const { return settings_.data_dir / "ytdlp"; }
    std::filesystem::path state_file() const { return update_dir() / "current.json"; }

    UpdateStatus& status() { return status_; }
    const UpdateStatus& status() const { return status_; }
    const UpdaterSettings& settings() const { return settings_; }

  private:
    UpdaterSettings settings_;
    UpdateStatus status_;
    std::vector<std::filesystem::path> load_path_;
};

}  // namespace velunor::updater
