#pragma once

#include <taglib/tiostream.h>

#include <memory>
#include <string>
#include <vector>

namespace velunor::tags {

/// A TagLib stream over a file that it never changes. Reads come from the file;
/// what TagLib writes, inserts and removes is kept as a list of pieces (runs of
/// the original file and runs of new bytes) that `write_to` lays out into another
/// file in one pass. Saving a grown tag thus moves no audio around, costs memory
/// only for the new bytes, and leaves the original whole until the caller puts the
/// new file in its place. Read failures are kept, not thrown: TagLib has no way to
/// hear of them.
class EditStream final : public TagLib::IOStream {
  public:
    /// Thrown out of TagLib when it writes beyond the end: its saves lengthen a
    /// file only through insert, so only offsets and counts from a damaged file
    /// lead there, and TagLib would go on writing as long as the counts say
    /// (gigabytes, four bytes at a time). The save is over then.
    struct WritePastEnd {};

    /// `fd` is open for reading and stays open, owned by the caller, while the
    /// stream lives; `name` is only for TagLib's messages.
    EditStream(int fd, std::string name);

    /// The errno of the first failed read, 0 when all went through.
    int error() const { return error_; }
    /// Whether TagLib tried to write beyond the end (see WritePastEnd) or to
    /// lengthen the file by truncating; nothing was written then.
    bool wrote_past_end() const { return wrote_past_end_; }
    /// Writes the whole edited content to `fd` from its start; 0, or the errno of
    /// the failure.
    int write_to(int fd) const;

    TagLib::FileName name() const override { return name_.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector& data) override;
    void insert(const TagLib::ByteVector& data, unsigned long start = 0,
                unsigned long replace = 0) override;
    void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
    bool readOnly() const override { return false; }
    bool isOpen() const override { return fd_ >= 0; }
    void seek(long offset, Position p = Beginning) override;
    void clear() override {}
    long tell() const override { return position_; }
    long length() override { return length_; }
    void truncate(long length) override;

  private:
    /// A run of the original file (without bytes) or of new bytes.
    struct Piece {
        long length;
        long source;  ///< offset in the original file, or in `bytes`
        std::shared_ptr<std::string> bytes;
    };

    // Makes a piece start at `position` (at most length_); returns its index.
    std::size_t split_at(long position);
    // Replaces [start, start + removed) by `data` (may be empty); start <= length_.
    // New bytes right behind new bytes join their piece, so that TagLib's runs of
    // small writes (chunk offsets of MP4 files) keep the list short.
    void replace(long start, long removed, const char* data, long size);

    int fd_;
    std::string name_;
    std::vector<Piece> pieces_;
    long position_ = 0;
    long length_ = 0;
    int error_ = 0;
    bool wrote_past_end_ = false;
};

}  // namespace velunor::tags
