#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/children.h"
#include "core/config.h"
#include "core/http_client.h"
#include "core/process.h"
#include "updater/package_index.h"
#include "updater/status.h"

namespace velunor::updater {

/// The built-in engine folder, `base_dir/engine`, when it holds a `yt_dlp` package.
std::optional<std::filesystem::path> builtin_engine(const std::filesystem::path& base_dir);

/// The built-in engine's version. Read from the package's version file when the
/// built-in folder exists (starting Python would cost a noticeable part of the start);
/// only without that file is `python` asked, bounded by `timeout`, as a child of
/// `children` when given. nullopt when neither answers.
std::optional<std::string> bundled_version(
    const std::filesystem::path& base_dir, const std::string& python,
    std::chrono::milliseconds timeout = std::chrono::seconds(10),
    std::shared_ptr<ChildSet> children = nullptr);

/// What the updater needs to know about the running program.
struct UpdaterSettings {
    std::filesystem::path base_dir;  ///< holds the built-in engine folder
    std::filesystem::path data_dir;  ///< the update store is `data_dir/ytdlp`
    std::string python = "/usr/bin/python3";
    bool enabled = false;                                 ///< packaged build or server mode
    std::string package_index = "https://pypi.org/pypi";  ///< base of the JSON API
    std::string engine_project = "yt-dlp";
    std::string solver_project = "yt-dlp-ejs";

    static UpdaterSettings from_config(const Config& c);
};

/// The User-Agent of every request to the package index.
inline constexpr std::string_view UPDATER_UA = "Velunor-Updater";

/// Keeps the extraction engine current. At start, activate() decides once which
/// engine the process loads: a stored newer version in front of the built-in one.
/// The load path is fixed after that and may be read from any thread. Later, the
/// updater thread fetches newer releases from the package index into the update
/// store, where they wait for the next start; only that thread touches the store.
/// Every Python it starts is in its own set of children, marked with the update store,
/// and ends with `stop`.
class Updater {
  public:
    /// `http` defaults to the libcurl client. Ends what the updater of a killed server
    /// left running on the same store (an unpack or a trial of a staged engine would
    /// write into the staging folder the next check starts anew).
    explicit Updater(UpdaterSettings settings, std::shared_ptr<HttpClient> http = nullptr);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;
    /// Stops and joins the updater thread.
    ~Updater();

    /// Runs once at start, before any engine call. Sets `bundled` and `active`, and puts
    /// the archives of a newer stored version in front of the load path when all of
    /// them are present (each archive's unpacked folder beside it in its place, when
    /// there is one). A broken state file sets the error and keeps the built-in engine.
    void activate();

    /// One look at the index and, when it names a newer release, one download: the
    /// engine's pure wheel and the solver wheel it pins, each checked against the
    /// index's SHA-256 digest, unpacked and tried once (`--version`) in a staging
    /// folder, then moved into place and named by a new `current.json`, which turns
    /// `pending`. Never throws: a failure is the status's `error`, and `pending` and
    /// `current.json` stay as they were.
    void check_once();

    /// Starts the thread `ytdlp-update` when the updater is enabled: after
    /// `first_delay` a check, then one every `interval`. Does nothing when disabled
    /// or already started.
    void start_background(std::chrono::seconds interval = std::chrono::hours(6),
                          std::chrono::seconds first_delay = std::chrono::seconds(5));

    /// Ends the updater thread: wakes its wait, breaks off a running download, kills
    /// a running Python and refuses new ones, and joins it. Safe to call more than once.
    void stop();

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
    void run_check();
    std::string download(const std::string& url, std::chrono::seconds timeout);
    /// Streams an archive into `file` while hashing it, so memory does not grow with
    /// its size; checks the size and digest the index gave. Throws, with the file
    /// removed, on any failure: "Dateigröße stimmt nicht" as soon as more bytes come
    /// than announced (or fewer at the end), "Prüfsumme stimmt nicht" for a wrong or
    /// missing digest.
    void download_archive(const ReleaseFile& wheel, const std::filesystem::path& file);
    std::string fetch_document(const std::string& url);
    void unpack(const std::filesystem::path& wheel, const std::filesystem::path& folder);
    void try_engine(const std::vector<std::filesystem::path>& staged, const std::string& version);
    RunResult run_python(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         std::chrono::seconds timeout);
    void clean_store(const std::string& latest);
    bool wait_unless_stopped(std::chrono::seconds delay);

    UpdaterSettings settings_;
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<ChildSet> children_;
    UpdateStatus status_;
    std::vector<std::filesystem::path> load_path_;

    std::mutex check_mutex_;  // one check at a time
    std::mutex thread_mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velunor::updater
