/*
 * Finds a picture's width and height from its header, without decoding pixels, and judges them
 * against the size limits. Memory and open files sit behind one Source, so the format readers work
 * on both. `read_size` picks the reader by the leading signature, and the readers pass the raw
 * sides through `sized`, which refuses zero or oversized values. When `read_size` finds no size,
 * `judge` reports Unreadable instead of letting the picture pass.
 */
#include "core/picture_size.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/file_descriptor.h"

namespace velunor {

namespace {

/// The bytes a header reader asks for, by offset: a string in memory or an open
/// file, so that a large upload is never read whole to find its size.
class Source {
  public:
    virtual ~Source() = default;
    /// `n` bytes at `offset`, or nullopt when the bytes end before. The view stays
    /// valid until the next call.
    virtual std::optional<std::string_view> at(std::uint64_t offset, std::size_t n) = 0;
};

class MemorySource final : public Source {
  public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::optional<std::string_view> at(std::uint64_t offset, std::size_t n) override {
        // Compares with the bytes that remain, because `offset + n` could wrap for a huge offset.
        // The first test must come first, or the subtraction itself would wrap.
        if (offset > bytes_.size() || bytes_.size() - offset < n) return std::nullopt;
        return bytes_.substr(static_cast<std::size_t>(offset), n);
    }

  private:
    std::string_view bytes_;
};

class FileSource final : public Source {
  public:
    // The descriptor is borrowed: it is not closed here and must stay open while the source is in
    // use.
    explicit FileSource(int fd) : fd_(fd) {}
    std::optional<std::string_view> at(std::uint64_t offset, std::size_t n) override {
        // This overwrites what earlier views point to. The largest request is an icon's table,
        // 65535 entries of 16 bytes, about 1 MB.
        buffer_.resize(n);
        std::size_t got = 0;
        // A read may deliver less than asked, so it goes on from `got`; an end of file before `n`
        // bytes discards the part already read.
        while (got < n) {
            ssize_t r =
                ::pread(fd_, buffer_.data() + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            got += static_cast<std::size_t>(r);
        }
        return std::string_view(buffer_);
    }

  private:
    int fd_;
    std::string buffer_;
};

// The cast keeps bytes from 0x80 up from turning negative where char is signed. None of these
// helpers checks the index, so callers must hold a view that is long enough.
std::uint32_t byte(std::string_view b, std::size_t i) {
    return static_cast<unsigned char>(b[i]);
}
std::uint32_t be16(std::string_view b, std::size_t i) {
    return byte(b, i) << 8 | byte(b, i + 1);
}
// The bytes 20 03 read as 0x0320, 800, here and as 0x2003 in `be16`.
std::uint32_t le16(std::string_view b, std::size_t i) {
    return byte(b, i + 1) << 8 | byte(b, i);
}
std::uint32_t be32(std::string_view b, std::size_t i) {
    return be16(b, i) << 16 | be16(b, i + 2);
}
std::uint32_t le32(std::string_view b, std::size_t i) {
    return le16(b, i + 2) << 16 | le16(b, i);
}
std::uint32_t le24(std::string_view b, std::size_t i) {
    return byte(b, i + 2) << 16 | le16(b, i);
}

// The CRC-32 that PNG uses, lowest bit first, with a table built on the first call and the value
// inverted at both start and end.
std::uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char x : data) c = table[(c ^ x) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

using Found = std::optional<PictureSize>;

Found sized(PictureFormat format, std::uint64_t width, std::uint64_t height) {
    // A zero side is how several formats defer the size to later data; decoders
    // then learn it while decoding, too late for a check.
    if (width == 0 || height == 0 || width > 0xFFFFFFFFu || height > 0xFFFFFFFFu)
        return std::nullopt;
    return PictureSize{format, static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height)};
}

constexpr std::string_view PNG_SIGNATURE("\x89PNG\r\n\x1A\n", 8);

Found png(Source& s, std::uint64_t base) {
    // 33 bytes are the signature (8), the chunk's length and type (8), its data (13) and its CRC
    // (4). `base` is above zero for a PNG inside an icon.
    auto head = s.at(base, 33);
    if (!head || head->substr(0, 8) != PNG_SIGNATURE) return std::nullopt;
    if (be32(*head, 8) != 13 || head->substr(12, 4) != "IHDR") return std::nullopt;
    // The checksum covers type and data, bytes 12 to 28, but not the length field.
    if (crc32(head->substr(12, 17)) != be32(*head, 29)) return std::nullopt;
    std::uint32_t width = be32(*head, 16), height = be32(*head, 20);
    // PNG itself limits a side to 31 bits.
    if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return std::nullopt;
    return sized(PictureFormat::Png, width, height);
}

Found jpeg(Source& s) {
    // Starts behind the two-byte start-of-image marker, which `read_size` has already matched.
    std::uint64_t at = 2;
    // Each step passes one segment or fill byte; a file of nothing but fill bytes
    // ends here instead of being walked to its end.
    for (int steps = 0; steps < 65536; ++steps) {
        auto mark = s.at(at, 2);
        if (!mark || byte(*mark, 0) != 0xFF) return std::nullopt;
        std::uint32_t m = byte(*mark, 1);
        if (m == 0xFF) {
            // Moves by one byte, since the second 0xFF may itself begin the marker.
            at += 1;
            continue;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // markers without a length
            at += 2;
            continue;
        }
        if (m == 0xD9 || m == 0xDA) return std::nullopt;  // image data before any frame
        auto field = s.at(at + 2, 2);
        // The length counts its own two bytes, so less than 2 is malformed.
        if (!field || be16(*field, 0) < 2) return std::nullopt;
        std::uint32_t length = be16(*field, 0);
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // coding conditions).
        bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame) {
            // Behind marker and length come one byte of precision, then the height, then the
            // width. The 8 below is the length field, these five bytes and the component count.
            auto sof = s.at(at + 4, 5);
            if (!sof || length < 8) return std::nullopt;
            return sized(PictureFormat::Jpeg, be16(*sof, 3), be16(*sof, 1));
        }
        // Adds the marker's two bytes: a segment at 2 with length 16 leads on to 20.
        at += 2 + length;
    }
    return std::nullopt;
}

Found gif(Source& s) {
    auto head = s.at(0, 10);
    if (!head) return std::nullopt;
    // This is the logical screen, the canvas on which the frames are placed.
    return sized(PictureFormat::Gif, le16(*head, 6), le16(*head, 8));
}

Found webp(Source& s) {
    // 12 bytes of RIFF header, 8 of chunk header and the first 10 of the chunk's data, enough for
    // all three layouts below.
    auto head = s.at(0, 30);
    if (!head) return std::nullopt;
    std::string_view chunk = head->substr(12, 4);
    std::string_view data = head->substr(20);
    if (chunk == "VP8 ") {
        // A key frame's tag, its start code, then 14 bits of width and of height.
        if ((byte(data, 0) & 1) != 0 || data.substr(3, 3) != "\x9D\x01\x2A") return std::nullopt;
        return sized(PictureFormat::WebP, le16(data, 6) & 0x3FFF, le16(data, 8) & 0x3FFF);
    }
    if (chunk == "VP8L") {
        if (byte(data, 0) != 0x2F) return std::nullopt;
        // Two 14-bit fields, each holding the side minus one, so zero bits mean 1 x 1.
        std::uint32_t bits = le32(data, 1);
        return sized(PictureFormat::WebP, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (chunk == "VP8X") {
        // The canvas sides are 24-bit values, again minus one: FF 03 00 is 1023 and gives 1024.
        return sized(PictureFormat::WebP, std::uint64_t{le24(data, 4)} + 1,
                     std::uint64_t{le24(data, 7)} + 1);
    }
    return std::nullopt;
}

/// A device-independent bitmap header at `at`; `halved` for icons, whose height
/// counts the colour and the mask rows.
Found dib(Source& s, std::uint64_t at, PictureFormat format, bool halved) {
    auto size = s.at(at, 4);
    if (!size) return std::nullopt;
    std::uint32_t header = le32(*size, 0);
    // The old 12-byte header has unsigned 16-bit sides; the longer ones have signed 32-bit sides.
    if (header == 12) {
        auto core = s.at(at, 12);
        if (!core) return std::nullopt;
        // An icon of 32 x 32 stores 64 here.
        std::uint32_t height = le16(*core, 6);
        return sized(format, le16(*core, 4), halved ? height / 2 : height);
    }
    if (header < 16) return std::nullopt;
    auto info = s.at(at, 12);
    if (!info) return std::nullopt;
    auto width = static_cast<std::int32_t>(le32(*info, 4));
    auto height = static_cast<std::int32_t>(le32(*info, 8));
    // A negative height only says the rows run top-down.
    if (width <= 0 || height == INT32_MIN) return std::nullopt;
    // `INT32_MIN` was refused above because `abs` cannot represent its positive value. A height of
    // 0 gets through to `sized`, which rejects it.
    std::uint64_t rows = static_cast<std::uint64_t>(std::abs(height));
    return sized(format, static_cast<std::uint64_t>(width), halved ? rows / 2 : rows);
}

Found tiff(Source& s, bool little) {
    // Both lambdas follow the byte order the file declares, so the rest reads the same for "II"
    // and "MM".
    auto u16 = [little](std::string_view b, std::size_t i) {
        return little ? le16(b, i) : be16(b, i);
    };
    auto u32 = [little](std::string_view b, std::size_t i) {
        return little ? le32(b, i) : be32(b, i);
    };
    auto head = s.at(4, 4);
    if (!head) return std::nullopt;
    // The offset counts from the start of the file, and the size is taken from this first
    // directory alone.
    std::uint64_t directory = u32(*head, 0);
    auto count = s.at(directory, 2);
    if (!count) return std::nullopt;
    std::uint32_t entries = u16(*count, 0);
    // Each entry has 12 bytes: tag, type, count and value.
    auto table = s.at(directory + 2, std::size_t{entries} * 12);
    if (!table) return std::nullopt;
    std::uint64_t width = 0, height = 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::string_view e = table->substr(i * 12, 12);
        std::uint32_t tag = u16(e, 0), type = u16(e, 2);
        // 256 is the width and 257 the height.
        if (tag != 256 && tag != 257) continue;
        if (u32(e, 4) != 1 || (type != 3 && type != 4)) return std::nullopt;
        // A 16-bit value fills the first half of the four-byte field. In big-endian order 03 20 00
        // 00 is 800, but read as 32 bits it would be 52428800.
        std::uint64_t value = type == 3 ? u16(e, 8) : u32(e, 8);
        (tag == 256 ? width : height) = value;
    }
    // A missing tag leaves its side at 0, which `sized` turns into nullopt.
    return sized(PictureFormat::Tiff, width, height);
}

Found ico(Source& s) {
    auto head = s.at(0, 6);
    if (!head) return std::nullopt;
    std::uint32_t count = le16(*head, 4);
    // `count` was copied out before this read replaces the bytes behind `head`.
    auto table = s.at(6, std::size_t{count} * 16);
    if (count == 0 || !table) return std::nullopt;
    std::string directory(*table);  // the next reads reuse the source's buffer
    Found largest;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view e = std::string_view(directory).substr(i * 16, 16);
        std::uint64_t offset = le32(e, 12);
        // What the decoder reads is the embedded picture, whatever the entry says.
        auto start = s.at(offset, 8);
        if (!start) return std::nullopt;
        Found one =
            *start == PNG_SIGNATURE ? png(s, offset) : dib(s, offset, PictureFormat::Ico, true);
        // One entry without a readable size makes the whole icon unreadable, even when others were
        // fine.
        if (!one) return std::nullopt;
        // A PNG entry comes back as Png, but the caller is told the container's format.
        one->format = PictureFormat::Ico;
        // The areas are compared in 64 bits, as 65536 x 65536 would wrap to 0 in 32.
        if (!largest || std::uint64_t{one->width} * one->height >
                            std::uint64_t{largest->width} * largest->height)
            largest = one;
    }
    return largest;
}

/// Walks the boxes of an ISO media file from `at` to `end` and keeps the largest
/// `ispe` (image spatial extent) below meta/iprp/ipco. Returns false for a box
/// that runs past its parent.
bool boxes(Source& s, std::uint64_t at, std::uint64_t end, int depth, Found& largest, int& budget) {
    while (at + 8 <= end) {
        // The budget is shared by all depths through the reference, so it limits the boxes of the
        // whole walk and not of one level.
        if (--budget < 0) return false;
        auto head = s.at(at, 16);
        // A last box of 8 to 15 bytes has no room for the longer read, which is needed just for a
        // 64-bit size.
        if (!head) head = s.at(at, 8);
        if (!head) return false;
        std::uint64_t size = be32(*head, 0);
        std::string type(head->substr(4, 4));
        std::uint64_t header = 8;
        // Size 1 means the real size follows in 64 bits; size 0 means the box reaches to the end
        // of its parent.
        if (size == 1) {
            if (head->size() < 16) return false;
            size = std::uint64_t{be32(*head, 8)} << 32 | be32(*head, 12);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        // A size below the header could leave `at` in place forever. Comparing with `end - at`
        // avoids a sum that could wrap.
        if (size < header || size > end - at) return false;
        if (type == "ispe" && depth == 3) {
            // Four bytes of version and flags come before the width and the height.
            auto extent = s.at(at + header, 12);
            if (!extent) return false;
            Found one = sized(PictureFormat::Heif, be32(*extent, 4), be32(*extent, 8));
            if (!one) return false;
            if (!largest || std::uint64_t{one->width} * one->height >
                                std::uint64_t{largest->width} * largest->height)
                largest = one;
        } else if ((type == "meta" && depth == 0) || (type == "iprp" && depth == 1) ||
                   (type == "ipco" && depth == 2)) {
            std::uint64_t skip = type == "meta" ? 4 : 0;  // meta is a full box
            // `depth` rises just along meta, iprp and ipco, so an `ispe` elsewhere is passed over.
            if (!boxes(s, at + header + skip, at + size, depth + 1, largest, budget)) return false;
        }
        at += size;
    }
    return true;
}

Found heif(Source& s) {
    auto head = s.at(0, 8);
    if (!head) return std::nullopt;
    std::uint32_t size = be32(*head, 0);
    // 16 bytes hold the box header, the major brand and the minor version; the upper bound keeps
    // the read below small.
    if (size < 16 || size > 4096) return std::nullopt;
    auto ftyp = s.at(8, size - 8);
    if (!ftyp) return std::nullopt;
    bool still_picture = false;
    for (std::size_t i = 0; i + 4 <= ftyp->size(); i += 4) {
        if (i == 4) continue;  // the minor version
        std::string_view brand = ftyp->substr(i, 4);
        for (std::string_view known : {"heic", "heix", "heim", "heis", "mif1", "avif"})
            still_picture = still_picture || brand == known;
    }
    // Videos can begin with `ftyp` too, so at least one still-picture brand is required.
    if (!still_picture) return std::nullopt;
    // Running out of bytes makes `boxes` return false, so that result counts as a failure just
    // when no extent was found before it.
    Found largest;
    int budget = 4096;
    // The walk ends where the bytes end: a file has no length in its boxes' parent.
    if (!boxes(s, 0, UINT64_MAX / 2, 0, largest, budget) && !largest) return std::nullopt;
    return largest;
}

Found read_size(Source& s) {
    auto head = s.at(0, 12);
    if (!head) return std::nullopt;
    // `h` points into the source's buffer, which the readers overwrite, so no test may follow a
    // reader's call; each branch returns at once.
    std::string_view h = *head;
    if (h.substr(0, 3) == "\xFF\xD8\xFF") return jpeg(s);
    if (h.substr(0, 8) == PNG_SIGNATURE) return png(s, 0);
    if (h.substr(0, 6) == "GIF87a" || h.substr(0, 6) == "GIF89a") return gif(s);
    if (h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") return webp(s);
    // The bitmap file header takes 14 bytes and the DIB header follows it.
    if (h.substr(0, 2) == "BM") return dib(s, 14, PictureFormat::Bmp, false);
    // The explicit length keeps the NUL in the signature; a plain literal would end before it.
    if (h.substr(0, 4) == std::string_view("II*\0", 4)) return tiff(s, true);
    if (h.substr(0, 4) == std::string_view("MM\0*", 4)) return tiff(s, false);
    if (h.substr(0, 4) == std::string_view("\0\0\1\0", 4)) return ico(s);
    if (h.substr(4, 4) == "ftyp") return heif(s);
    return std::nullopt;
}

}  // namespace

std::optional<PictureSize> picture_size(std::string_view bytes) {
    MemorySource source(bytes);
    return read_size(source);
}

std::optional<PictureSize> picture_size_of_file(const std::filesystem::path& file) {
    // A file that cannot be opened gives nullopt, the same as one without a readable size.
    // `O_CLOEXEC` keeps the descriptor out of programs started meanwhile.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    FileSource source(fd.get());
    return read_size(source);
}

bool picture_fits(const PictureSize& size) {
    // Both limits are inclusive, and both are needed: two permitted sides can still multiply to
    // too many pixels.
    return size.width <= MAX_PICTURE_SIDE && size.height <= MAX_PICTURE_SIDE &&
           std::uint64_t{size.width} * size.height <= MAX_PICTURE_PIXELS;
}

namespace {

PictureCheck judge(const std::optional<PictureSize>& size) {
    if (!size) return PictureCheck::Unreadable;
    return picture_fits(*size) ? PictureCheck::Fits : PictureCheck::TooLarge;
}

}  // namespace

PictureCheck check_picture(std::string_view bytes) {
    return judge(picture_size(bytes));
}

PictureCheck check_picture_file(const std::filesystem::path& file) {
    return judge(picture_size_of_file(file));
}

}  // namespace velunor
