#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/clock.h"
#include "core/config.h"
#include "downloader/user_settings.h"

namespace velunor::settings {

/// The browsers whose stored cookies the engine can read.
inline constexpr std::array<std::string_view, 9> BROWSERS = {
    "brave", "chrome", "chromium", "edge", "firefox", "opera", "safari", "vivaldi", "whale"};

/// The settings a person changes from the interface: checks each value, writes
/// DATA_DIR/settings.json whole (every other member kept as it is) and hands the
/// result to the running queue, so new downloads use it without a restart. Keeps
/// an uploaded cookies file as DATA_DIR/cookies.txt, readable by its owner alone.
/// One change at a time; never logs a cookie.
class SettingsStore {
  public:
    static constexpr std::size_t MAX_COOKIE_FILE = 1048576;

    SettingsStore(const Config& config, std::shared_ptr<downloader::LiveSettings> live,
                  std::shared_ptr<const Clock> clock = Clock::system());

    /// The current settings, the cookies file's state and what applies when.
    nlohmann::ordered_json view() const;
    /// Applies the members present in `changes` (`output_dir`, `filename_pattern`,
    /// `cookies_from_browser`); all are checked before any is written. Throws
    /// UserError with a German reason; nothing changes then.
    nlohmann::ordered_json update(const nlohmann::json& changes);
    /// Checks `text` as a cookies file, stores it and points `cookies_file` at it.
    /// A broken file is refused and nothing is stored.
    nlohmann::ordered_json store_cookies(std::string_view text);
    /// Forgets the cookies file: the setting, and the file when it is ours.
    void remove_cookies();

    /// The settings a start with `config` uses.
    static downloader::UserSettings initial(const Config& config);

  private:
    /// settings.json as the start reads it (the data folder's, else the program's),
    /// to be written back whole. Throws UserError when it cannot be read.
    nlohmann::ordered_json document() const;
    void write(const nlohmann::ordered_json& doc) const;
    std::filesystem::path cookie_path() const { return data_dir_ / "cookies.txt"; }

    std::filesystem::path data_dir_, base_dir_;
    bool output_fixed_;
    std::shared_ptr<downloader::LiveSettings> live_;
    std::shared_ptr<const Clock> clock_;
    std::mutex mutex_;  ///< one change at a time, from reading the file to the swap
};

}  // namespace velunor::settings
