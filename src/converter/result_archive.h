#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_descriptor.h"

struct archive;
struct archive_entry;

namespace velunor::converter {

/// Where the writer puts the archive's bytes; no target once the reader is gone.
struct ArchiveTarget {
    std::string* out = nullptr;
};

/// One file that goes into an archive under the name a person sees.
struct ArchiveMember {
    std::string name;  ///< as the person knows the file; made safe and unique in the archive
    std::filesystem::path path;
};

/// The names the members get inside the archive: each made safe like every stored
/// name, and a name that is already taken (letter case aside, as the person's file
/// system may not tell them apart) gets " (2)", " (3)", ... before its extension.
std::vector<std::string> archive_names(const std::vector<std::string>& names);

/// A ZIP archive of finished files, made piece by piece as the reader asks for it:
/// neither the archive nor a whole file is ever held in memory or written to disk.
/// Entries are stored as they are (media do not get smaller by compressing them),
/// and ZIP64 records are written where a size or an offset needs them, so files and
/// archives over 4 GiB open everywhere. Every file is opened when the archive is
/// made, so a file that is gone shows before the first byte is sent; later removal
/// of a file does not cut its entry short.
class ResultArchive {
  public:
    /// Block of file data handed to the archive writer at a time.
    static constexpr std::size_t STEP = 256 * 1024;

    /// Opens every member's file; UserError (NotFound) "Datei nicht mehr vorhanden"
    /// when one cannot be opened.
    explicit ResultArchive(const std::vector<ArchiveMember>& members);
    ~ResultArchive();
    ResultArchive(const ResultArchive&) = delete;
    ResultArchive& operator=(const ResultArchive&) = delete;

    /// Appends the next bytes of the archive to `out` (cleared first), some hundred
    /// KiB at most; false once the archive is complete (the last bytes are then in
    /// `out`). Throws std::runtime_error when a file cannot be read to its end or the
    /// writer fails; the archive is then unusable.
    bool next(std::string& out);

    /// The names inside the archive, in order.
    const std::vector<std::string>& names() const { return names_; }

  private:
    struct Open {
        FileDescriptor fd;
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
    };
    struct ArchiveFree {
        void operator()(archive* a) const;
    };

    void check(int status, std::string_view doing);
    void begin_entry();
    void copy_step();

    // The target outlives the writer: freeing the writer may still write through it.
    ArchiveTarget target_;
    std::vector<Open> files_;
    std::vector<std::string> names_;
    std::vector<char> block_;
    std::size_t current_ = 0;
    std::uint64_t copied_ = 0;
    bool in_entry_ = false, done_ = false;
    std::unique_ptr<archive, ArchiveFree> writer_;
};

}  // namespace velunor::converter
