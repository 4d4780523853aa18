#pragma once

#include <filesystem>
#include <optional>

#include "core/file_descriptor.h"

namespace velunor {

/// One process's claim on a data folder: an exclusive `flock` on `velunor.lock` in
/// it, held as long as the object lives. The kernel drops the lock with the last
/// descriptor, so a process killed hard leaves no stale claim behind, and the
/// descriptor is closed on exec, so no child keeps it past its parent.
class FolderLock {
  public:
    /// The lock file's name inside the folder.
    static constexpr const char* FILE_NAME = "velunor.lock";

    /// Claims `folder` without waiting; nullopt when another process holds it.
    /// Throws std::system_error when the lock file cannot be opened or locked.
    static std::optional<FolderLock> take(const std::filesystem::path& folder);

  private:
    explicit FolderLock(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

}  // namespace velunor
