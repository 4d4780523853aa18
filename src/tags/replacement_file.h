#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tags/file_descriptor.h"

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

    /// Flushes the file to disk and renames it over the target. Throws UserError.
    void commit();

  private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    FileDescriptor fd_;
    bool committed_ = false;
};

/// The sentence for a save that failed with the system's error number `error`.
std::string save_failure(int error);

}  // namespace velunor::tags
