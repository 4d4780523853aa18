#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/file_descriptor.h"
#include "core/user_error.h"

namespace velunor::tags {

/// A new hidden file beside a target that takes the target's place only on
/// `commit` and is removed otherwise. TagLib saves in place, moving the audio
/// behind a grown tag within the file itself; a save that stops half-way (full
/// disk, size limit, a killed process) would leave neither the old nor the new
/// file. Writing the new file beside the old one keeps the old one whole until the
/// new one is complete.
class ReplacementFile {
  public:
    /// Creates the file, with the permission bits (and, for root, the owner) of
    /// `status`, the target's. Throws UserError.
    ReplacementFile(const std::filesystem::path& target, const struct stat& status);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    int fd() const { return fd_.get(); }

    /// Renames the file over the target, after flushing it to disk unless the file
    /// system does that itself for a rename that replaces a file. Throws UserError.
    void commit();

  private:
    dev_t device_;
    std::filesystem::path target_;
    std::filesystem::path path_;
    FileDescriptor fd_;
    bool committed_ = false;
};

/// Whether the file system of `device`, as `mountinfo` (the text of
/// /proc/self/mountinfo) describes it, writes a file's data to disk before a rename
/// that puts the file in another's place is recorded: ext4 in its default modes
/// (`auto_da_alloc` with ordered or journalled data) and btrfs do. Anywhere else, and
/// when the device is not found, a save flushes the file itself.
bool rename_keeps_data_order(std::string_view mountinfo, dev_t device);

/// The sentence for a save that failed with the system's error number `error`.
UserMessage save_failure(int error);

}  // namespace velunor::tags
