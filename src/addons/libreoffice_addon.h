#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "addons/platform.h"
#include "core/config.h"
#include "core/http_client.h"

namespace velunor::addons {

/// Where an installation attempt stands.
enum class AddonStatus { Idle, Downloading, Installing, Installed, Error };

std::string_view status_text(AddonStatus status);

/// The installer's state record, replaced or copied whole under its lock.
struct AddonState {
    AddonStatus status = AddonStatus::Idle;
    double progress = 0;    ///< percent with one decimal; 100 while installing
    std::string error;      ///< failure of the last attempt, at most 300 code points
    std::int64_t size = 0;  ///< Content-Length of the package, 0 when not announced
};

/// The highest version that the mirror's listing links as a folder
/// (`href="X.Y.Z/"`), the three numbers compared as numbers; nullopt without one.
std::optional<std::string> highest_version(std::string_view listing);

/// What the installer needs to know about the program and the machine.
struct AddonSettings {
    fs::path data_dir;   ///< the add-on goes to `data_dir/addons/libreoffice`
    std::string mirror;  ///< base address; the listing lies at /libreoffice/stable/
    PlatformInfo platform;
    /// LibreOffice wherever it lies now, searched anew at each call.
    std::function<std::optional<fs::path>()> find_soffice;

    static AddonSettings from_config(const Config& config);
};

/// Downloads LibreOffice from its mirror and installs it into the program's data
/// folder without administrator rights (macOS and Windows; elsewhere the attempt
/// ends with a hint to the package manager). One attempt at a time runs on a
/// thread of its own; `info` may be read from any thread meanwhile.
class LibreOfficeAddon {
  public:
    /// Longest failure text kept, in code points.
    static constexpr std::size_t MAX_ERROR = 300;
    /// The package is written in pieces of this size, and progress moves once per piece.
    static constexpr std::size_t CHUNK = 262144;

    LibreOfficeAddon(AddonSettings settings, std::shared_ptr<HttpClient> http,
                     std::shared_ptr<ToolRunner> tools);
    LibreOfficeAddon(const LibreOfficeAddon&) = delete;
    LibreOfficeAddon& operator=(const LibreOfficeAddon&) = delete;
    /// The same as `shutdown`.
    ~LibreOfficeAddon();

    /// `status`, `progress`, `error`, `size`, `installed`, `supported`, in this order.
    /// A LibreOffice found anywhere counts as "installed" unless an installation runs.
    nlohmann::ordered_json info() const;
    /// Starts an attempt in the background unless one runs; returns at once.
    void start();
    /// Asks a running attempt to stop while it fetches the listing or the package;
    /// returns at once. The transfer ends within about a second, also when the
    /// mirror sends nothing meanwhile.
    void cancel() { cancel_ = true; }

    AddonState state() const;
    fs::path addon_dir() const { return settings_.data_dir / "addons" / "libreoffice"; }
    /// Waits until the running attempt, if any, has ended.
    void wait();
    /// Stops a running download, ends a running installer tool and refuses new ones,
    /// and waits for the attempt to end (as a failure). Safe to call more than once.
    void shutdown();

  private:
    void attempt();
    /// The cancel path: "idle" with progress 0, error and size as they were.
    void settle_cancel();
    /// Fetches the package into `file`; false when the cancel flag stopped it.
    bool download(const std::string& url, const fs::path& file);
    void update(const std::function<void(AddonState&)>& change);

    AddonSettings settings_;
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<ToolRunner> tools_;

    mutable std::mutex mutex_;  // guards state_, running_ and thread_
    AddonState state_;
    bool running_ = false;
    std::thread thread_;
    std::atomic<bool> cancel_{false};
};

}  // namespace velunor::addons
