/*
 * Keeps an edited view of a file as an ordered list of pieces whose lengths add up to length_.
 * Writes, inserts, removals and shortening truncations all end in replace, which cuts the list at
 * both ends of the range with split_at and swaps what lies between. readBlock walks the same list
 * to gather bytes at position_, and write_to walks it to lay the result out in another file. All
 * file access uses explicit offsets, so the descriptors' own positions play no part.
 */
#include "tags/edit_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace velunor::tags {

namespace {

// 0, or the errno of the failure; a file that ends early counts as EIO.
int read_fully(int fd, char* data, long size, long offset) {
    while (size > 0) {
        ssize_t n = ::pread(fd, data, static_cast<size_t>(size), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // pread gives 0 at the end of the file; without this exit a file shorter than expected
        // would keep the loop running forever.
        if (n == 0) return EIO;
        data += n;
        size -= n;
        offset += n;
    }
    return 0;
}

int write_fully(int fd, const char* data, long size, long offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, static_cast<size_t>(size), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data += n;
        size -= n;
        offset += n;
    }
    return 0;
}

int copy_range(int from, long source, int to, long target, long size) {
    // In the kernel first; no copy at all where the file system can share blocks.
    while (size > 0) {
        loff_t in = source, out = target;
        ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(size), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                errno == EOPNOTSUPP) {
                break;  // not offered here, or the file ended early: read and write
            }
            return errno;
        }
        source += n;
        target += n;
        size -= n;
    }
    // Takes over where the kernel stopped, so bytes already copied are not copied again. A file
    // that ended early comes out as EIO from read_fully here.
    std::string buffer(static_cast<size_t>(std::min<long>(size, 1 << 20)), '\0');
    while (size > 0) {
        long n = std::min<long>(size, static_cast<long>(buffer.size()));
        if (int error = read_fully(from, buffer.data(), n, source)) return error;
        if (int error = write_fully(to, buffer.data(), n, target)) return error;
        source += n;
        target += n;
        size -= n;
    }
    return 0;
}

}  // namespace

// A descriptor that fstat refuses sets error_ and makes fd_ -1, so isOpen is false and reads
// return nothing. An empty file gets no piece at all.
EditStream::EditStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
        error_ = fd_ < 0 ? EBADF : errno;
        fd_ = -1;
        return;
    }
    length_ = static_cast<long>(status.st_size);
    if (length_ > 0) pieces_.push_back({length_, 0, nullptr});
}

// Sums piece lengths until position falls on a border or inside a piece. With one file piece of
// 100 bytes, split_at(40) leaves 40 bytes at source 0, adds 60 at source 40 and returns 1. Both
// halves of a piece of new bytes share one buffer. At length_ the result is the index past the
// last piece.
std::size_t EditStream::split_at(long position) {
    long start = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (start == position) return i;
        Piece& piece = pieces_[i];
        if (position < start + piece.length) {
            long head = position - start;
            Piece tail{piece.length - head, piece.source + head, piece.bytes};
            piece.length = head;
            pieces_.insert(pieces_.begin() + static_cast<long>(i) + 1, std::move(tail));
            return i + 1;
        }
        start += piece.length;
    }
    return pieces_.size();
}

void EditStream::replace(long start, long removed, const char* data, long size) {
    std::size_t first = split_at(start);
    // The second cut lies at or behind the first, so it inserts only after index first and leaves
    // that index valid.
    std::size_t last = split_at(start + removed);
    pieces_.erase(pieces_.begin() + static_cast<long>(first),
                  pieces_.begin() + static_cast<long>(last));
    if (size > 0) {
        // Appending needs a piece that ends exactly where its buffer ends, else the new bytes
        // would not adjoin its run, and a buffer that no other piece shares after a split.
        Piece* before = first > 0 ? &pieces_[first - 1] : nullptr;
        if (before && before->bytes && before->bytes.use_count() == 1 &&
            before->source + before->length == static_cast<long>(before->bytes->size())) {
            before->bytes->append(data, static_cast<size_t>(size));
            before->length += size;
        } else {
            pieces_.insert(pieces_.begin() + static_cast<long>(first),
                           Piece{size, 0, std::make_shared<std::string>(data, size)});
        }
    }
    length_ += size - removed;
}

TagLib::ByteVector EditStream::readBlock(unsigned long length) {
    if (fd_ < 0 || position_ >= length_) return {};
    // Sizes come from the file itself; never allocate for more than is there.
    long size = static_cast<long>(std::min<unsigned long>(
        {length, static_cast<unsigned long>(length_ - position_), INT32_MAX}));
    TagLib::ByteVector data(static_cast<unsigned int>(size));
    char* out = data.data();
    long start = 0;
    for (const Piece& piece : pieces_) {
        long end = start + piece.length;
        // The part of this piece that the request covers. Reading 10 bytes at 95 over pieces of
        // 100 and 20 takes 95 to 100 into out + 0, then 100 to 105 into out + 5.
        long from = std::max(start, position_);
        long to = std::min(end, position_ + size);
        if (from < to) {
            long within = from - start;
            char* into = out + (from - position_);
            if (piece.bytes) {
                std::memcpy(into, piece.bytes->data() + piece.source + within,
                            static_cast<size_t>(to - from));
            } else if (int error = read_fully(fd_, into, to - from, piece.source + within)) {
                // Only the first failure is kept; the read returns empty and position_ stays.
                if (error_ == 0) error_ = error;
                return {};
            }
        }
        if (end >= position_ + size) break;
        start = end;
    }
    position_ += size;
    return data;
}

void EditStream::writeBlock(const TagLib::ByteVector& data) {
    long size = static_cast<long>(data.size());
    // Subtracting from length_ cannot overflow, whereas position_ + size could, since seek allows
    // positions far beyond the end.
    if (position_ > length_ - size) {
        wrote_past_end_ = true;
        throw WritePastEnd{};
    }
    replace(position_, size, data.data(), size);
    position_ += size;
}

void EditStream::insert(const TagLib::ByteVector& data, unsigned long start,
                        unsigned long replaced) {
    // A start beyond the end becomes an append.
    long at = static_cast<long>(std::min<unsigned long>(start, length_));
    long removed = static_cast<long>(std::min<unsigned long>(replaced, length_ - at));
    replace(at, removed, data.data(), static_cast<long>(data.size()));
    position_ = at + static_cast<long>(data.size());
}

void EditStream::removeBlock(unsigned long start, unsigned long length) {
    if (start >= static_cast<unsigned long>(length_)) return;
    long at = static_cast<long>(start);
    replace(at, static_cast<long>(std::min<unsigned long>(length, length_ - at)), nullptr, 0);
}

void EditStream::seek(long offset, Position p) {
    long base = p == Beginning ? 0 : p == Current ? position_ : length_;
    long target = 0;
    // Offsets come from the file; TagLib's own stream, too, stays where it is
    // when a seek is refused.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return;
    position_ = target;
}

void EditStream::truncate(long length) {
    if (length < 0 || length == length_) return;
    if (length < length_) {
        replace(length, length_ - length, nullptr, 0);
    } else {
        // Lengthening is only noted, without throwing; length_ and the pieces stay as they are.
        wrote_past_end_ = true;
    }
}

int EditStream::write_to(int fd) const {
    long offset = 0;
    for (const Piece& piece : pieces_) {
        int error = 0;
        if (piece.bytes) {
            error = write_fully(fd, piece.bytes->data() + piece.source, piece.length, offset);
        } else {
            error = copy_range(fd_, piece.source, fd, offset, piece.length);
        }
        if (error != 0) return error;
        offset += piece.length;
    }
    return 0;
}

}  // namespace velunor::tags
