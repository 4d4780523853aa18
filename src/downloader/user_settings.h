#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloader/name_pattern.h"

namespace velunor::downloader {

/// What a person may change while the program runs and every new download reads
/// afresh: where finished files go, how tagged songs are named, and where the
/// engine finds sign-in cookies.
struct UserSettings {
    std::filesystem::path output_dir;
    std::string name_pattern{DEFAULT_NAME_PATTERN};
    std::optional<std::string> cookies_from_browser;
    std::optional<std::string> cookie_file;
    /// Every output folder of this run, the current one last: finished files of
    /// earlier downloads stay where they landed and may still be shown.
    std::vector<std::filesystem::path> output_dirs;
};

/// The current settings as one snapshot, swapped whole: a reader keeps the snapshot
/// it took for the whole of one download, so a change never lands half-way in it.
class LiveSettings {
  public:
    explicit LiveSettings(UserSettings initial) { set(std::move(initial)); }

    std::shared_ptr<const UserSettings> get() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    /// Replaces the snapshot; the output folder joins `output_dirs`.
    void set(UserSettings next) {
        std::lock_guard lock(mutex_);
        if (current_) next.output_dirs = current_->output_dirs;
        auto& seen = next.output_dirs;
        std::erase(seen, next.output_dir);
        seen.push_back(next.output_dir);
        current_ = std::make_shared<const UserSettings>(std::move(next));
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const UserSettings> current_;
};

}  // namespace velunor::downloader
