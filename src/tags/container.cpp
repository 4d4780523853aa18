#include "tags/container.h"

// clang-format off
// mpegheader.h uses the macros of taglib.h without including it.
#include <taglib/taglib.h>
#include <taglib/mpegheader.h>
// clang-format on
#include <taglib/tfile.h>
#include <taglib/tiostream.h>

#include <array>
#include <cstdint>

namespace velunor::tags {

namespace {

using TagLib::ByteVector;

// How far past the ID3v2 tags the first MPEG frame may begin. Encoders put it
// right there; some taggers leave padding behind a tag. Looking further would
// mostly find frame-like noise in files that hold no MPEG audio at all.
constexpr long MPEG_SEARCH_WINDOW = 256 * 1024;

// More than a handful of ID3v2 tags in a row is no MP3 but a crafted file.
constexpr int MAX_LEADING_ID3_TAGS = 8;

constexpr std::array<unsigned char, 16> ASF_HEADER_GUID = {
    0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// Lets TagLib's MPEG frame-header check read from our stream; it needs a File.
class StreamView : public TagLib::File {
  public:
    explicit StreamView(TagLib::IOStream* stream) : TagLib::File(stream) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
};

ByteVector read_at(TagLib::IOStream& stream, long offset, unsigned long length) {
    stream.seek(offset);
    return stream.readBlock(length);
}

// Size of the ID3v2 tag at `offset` (header, body and footer), or 0 when there
// is none: the sizes are synch-safe, so a byte with its top bit set means noise.
long id3v2_size(TagLib::IOStream& stream, long offset) {
    ByteVector header = read_at(stream, offset, 10);
    if (header.size() < 10 || !header.startsWith("ID3")) return 0;
    auto byte = [&](int i) { return static_cast<unsigned char>(header[i]); };
    if (byte(3) == 0xFF || byte(4) == 0xFF) return 0;
    long body = 0;
    for (int i = 6; i < 10; ++i) {
        if (byte(i) & 0x80) return 0;
        body = (body << 7) | byte(i);
    }
    bool footer = byte(3) >= 4 && (byte(5) & 0x10);
    return 10 + body + (footer ? 10 : 0);
}

bool has_mpeg_frames(TagLib::IOStream& stream, long start) {
    StreamView view(&stream);
    const long end = start + MPEG_SEARCH_WINDOW;
    for (long block = start; block < end; block += 4096) {
        // One byte of overlap so that a sync pair across two blocks is seen.
        ByteVector data = read_at(stream, block, 4097);
        if (data.size() < 2) return false;
        for (unsigned int i = 0; i + 1 < data.size() && i < 4096; ++i) {
            if (static_cast<unsigned char>(data[i]) != 0xFF) continue;
            if ((static_cast<unsigned char>(data[i + 1]) & 0xE0) != 0xE0) continue;
            // checkLength: the next frame header must follow where this frame ends.
            TagLib::MPEG::Header header(&view, block + static_cast<long>(i), true);
            if (header.isValid()) return true;
        }
    }
    return false;
}

Container sniff_ogg(TagLib::IOStream& stream) {
    // The first page carries the codec's identification packet alone.
    ByteVector page = read_at(stream, 0, 27 + 255 + 8);
    if (page.size() < 28) return Container::Unknown;
    const unsigned segments = static_cast<unsigned char>(page[26]);
    ByteVector packet = page.mid(27 + segments);
    if (packet.startsWith(ByteVector("\x01vorbis", 7))) return Container::OggVorbis;
    if (packet.startsWith("OpusHead")) return Container::OggOpus;
    return Container::Unknown;
}

// Atoms that hold atoms, as TagLib reads them; "meta" and "stsd" have a version
// (and an entry count) before their children.
long children_start(const ByteVector& name) {
    for (const char* container :
         {"moov", "udta", "mdia", "ilst", "stbl", "minf", "moof", "traf", "trak"}) {
        if (name == container) return 8;
    }
    if (name == "meta") return 12;
    if (name == "stsd") return 16;
    return 0;
}

// Checks the atoms in [begin, end) and, for containers, their children.
bool atoms_fit(TagLib::IOStream& stream, long begin, long end, int depth) {
    if (depth > 16) return false;
    for (long offset = begin; offset + 8 <= end;) {
        ByteVector header = read_at(stream, offset, 16);
        if (header.size() < 8) return false;
        unsigned long long length = header.toUInt(0U, true);
        long header_size = 8;
        if (length == 1) {
            if (header.size() < 16) return false;
            length = header.toLongLong(8U, true);
            header_size = 16;
        }
        if (length < static_cast<unsigned long long>(header_size) ||
            length > static_cast<unsigned long long>(end - offset)) {
            return false;
        }
        long size = static_cast<long>(length);
        if (long start = children_start(header.mid(4, 4))) {
            if (start + header_size - 8 > size) return false;
            if (!atoms_fit(stream, offset + header_size - 8 + start, offset + size, depth + 1))
                return false;
        }
        offset += size;
    }
    return true;
}

}  // namespace

bool mp4_atoms_fit(TagLib::IOStream& stream) {
    const long end = stream.length();
    for (long offset = 0; offset + 8 <= end;) {
        ByteVector header = read_at(stream, offset, 16);
        unsigned long long length = header.toUInt(0U, true);
        long header_size = 8;
        if (length == 1) {
            if (header.size() < 16) return false;
            length = header.toLongLong(8U, true);
            header_size = 16;
        } else if (length == 0) {
            length = static_cast<unsigned long long>(end - offset);  // up to the end
        }
        if (length < static_cast<unsigned long long>(header_size) ||
            length > static_cast<unsigned long long>(end - offset)) {
            return false;
        }
        if (header.mid(4, 4) == "moov") {
            return atoms_fit(stream, offset + header_size, offset + static_cast<long>(length), 0);
        }
        offset += static_cast<long>(length);
    }
    return false;
}

Container sniff_container(TagLib::IOStream& stream) {
    if (!stream.isOpen()) return Container::Unknown;
    ByteVector head = read_at(stream, 0, 16);
    if (head.startsWith("OggS")) return sniff_ogg(stream);
    if (head.size() >= 12) {
        ByteVector form = head.mid(8, 4);
        if (head.startsWith("RIFF") && form == "WAVE") return Container::Wav;
        if (head.startsWith("FORM") && (form == "AIFF" || form == "AIFC")) return Container::Aiff;
        // QuickTime files older than the ISO family may open with any of these atoms.
        ByteVector atom = head.mid(4, 4);
        for (const char* name : {"ftyp", "moov", "mdat", "free", "skip", "wide"}) {
            if (atom == name) return Container::Mp4;
        }
    }
    if (head.size() == 16 &&
        head == ByteVector(reinterpret_cast<const char*>(ASF_HEADER_GUID.data()), 16)) {
        return Container::Asf;
    }

    long offset = 0;
    for (int i = 0; i < MAX_LEADING_ID3_TAGS; ++i) {
        long size = id3v2_size(stream, offset);
        if (size == 0) break;
        offset += size;
    }
    if (read_at(stream, offset, 4) == "fLaC") return Container::Flac;
    if (has_mpeg_frames(stream, offset)) return Container::Mp3;
    return Container::Unknown;
}

std::string_view container_name(Container container) {
    switch (container) {
        case Container::Mp3:
            return "MP3";
        case Container::Wav:
            return "WAV";
        case Container::Aiff:
            return "AIFF";
        case Container::Mp4:
            return "MP4";
        case Container::Flac:
            return "FLAC";
        case Container::OggVorbis:
            return "Ogg-Vorbis";
        case Container::OggOpus:
            return "Ogg-Opus";
        case Container::Asf:
            return "WMA";
        case Container::Unknown:
            break;
    }
    return "unbekannt";
}

}  // namespace velunor::tags
