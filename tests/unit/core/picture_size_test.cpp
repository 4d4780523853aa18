// Picture sizes from headers: real small files of every accepted kind made with
// ffmpeg, the same cut short, and headers made by hand that lie or ask for too much.
#include "core/picture_size.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace velunor {
namespace {

namespace fs = std::filesystem;
using velunor::testing::TempDir;
using velunor::testing::write_text;

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string le16(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string le32(std::uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}

std::uint32_t crc32(std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char x : data) {
        c ^= x;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

/// The signature and header chunk of a PNG; `bad_crc` spoils the checksum.
std::string png_head(std::uint32_t width, std::uint32_t height, bool bad_crc = false) {
    std::string chunk =
        "IHDR" + be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + chunk +
           be32(crc32(chunk) ^ (bad_crc ? 1u : 0u));
}

/// A JPEG whose first segment is an APP0 and whose frame header states the size.
std::string jpeg_head(std::uint32_t width, std::uint32_t height) {
    std::string app0 = std::string("\xFF\xE0\x00\x10JFIF\0", 9) + std::string(9, '\0');
    std::string sof = std::string("\xFF\xC0\x00\x11\x08", 5) +
                      std::string{static_cast<char>(height >> 8), static_cast<char>(height),
                                  static_cast<char>(width >> 8), static_cast<char>(width)} +
                      std::string(10, '\x01');
    return "\xFF\xD8" + app0 + "\xFF\xFF" + sof;  // with one fill byte
}

std::string box(const std::string& type, const std::string& body) {
    return be32(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}

std::string heif(std::uint32_t width, std::uint32_t height) {
    std::string ispe = box("ispe", std::string(4, '\0') + be32(width) + be32(height));
    std::string meta = box("meta", std::string(4, '\0') + box("hdlr", std::string(24, '\0')) +
                                       box("iprp", box("ipco", ispe)));
    return box("ftyp", "heic" + be32(0) + "mif1heic") + meta + box("mdat", "data");
}

TEST(PictureSize, RealFilesOfEveryAcceptedKind) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        PictureFormat format;
    };
    const Case cases[] = {
        {"a.png", {}, PictureFormat::Png},
        {"a.jpg", {}, PictureFormat::Jpeg},
        {"a.gif", {}, PictureFormat::Gif},
        {"lossy.webp", {}, PictureFormat::WebP},
        {"lossless.webp", {"-lossless", "1"}, PictureFormat::WebP},
        {"a.bmp", {}, PictureFormat::Bmp},
        {"a.tiff", {}, PictureFormat::Tiff},
        {"big-endian.tiff", {"-pix_fmt", "rgb48be"}, PictureFormat::Tiff},
    };
    for (const Case& c : cases) {
        fs::path file = dir / c.name;
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=s=94x58", "-frames:v", "1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(file.string());
        velunor::testing::ffmpeg(args);
        std::string bytes = read_file(file).value();

        std::optional<PictureSize> size = picture_size(bytes);
        ASSERT_TRUE(size) << c.name;
        EXPECT_EQ(size->format, c.format) << c.name;
        EXPECT_EQ(size->width, 94u) << c.name;
        EXPECT_EQ(size->height, 58u) << c.name;
        std::optional<PictureSize> from_file = picture_size_of_file(file);
        ASSERT_TRUE(from_file) << c.name;
        EXPECT_EQ(from_file->width, 94u) << c.name;
        EXPECT_EQ(check_picture_file(file), PictureCheck::Fits) << c.name;

        // Cut anywhere, a file tells the true size or none, never another one.
        for (std::size_t n = 0; n < bytes.size(); n += n < 64 ? 1 : 97) {
            std::optional<PictureSize> cut = picture_size(std::string_view(bytes).substr(0, n));
            if (n < 12) {
                EXPECT_FALSE(cut) << c.name << " cut at " << n;
            }
            if (cut) {
                EXPECT_EQ(cut->width * 1000 + cut->height, 94058u) << c.name << " " << n;
            }
        }
    }
}

TEST(PictureSize, BoundsOfSidesAndPixels) {
    struct Case {
        std::uint32_t width, height;
        PictureCheck check;
    };
    const Case cases[] = {
        {8000, 5000, PictureCheck::Fits},      // exactly 40 megapixels
        {8000, 5001, PictureCheck::TooLarge},  // one row more
        {8001, 1, PictureCheck::TooLarge},     // a side too long, few pixels
        {7000, 7000, PictureCheck::TooLarge},  // sides fit, 49 megapixels do not
        {16000, 16000, PictureCheck::TooLarge}, {0x7FFFFFFF, 0x7FFFFFFF, PictureCheck::TooLarge},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_picture(png_head(c.width, c.height)), c.check)
            << c.width << "x" << c.height;
        if (c.width <= 0xFFFF && c.height <= 0xFFFF) {
            EXPECT_EQ(check_picture(jpeg_head(c.width, c.height)), c.check);
        }
        EXPECT_EQ(check_picture(heif(c.width, c.height)), c.check);
    }
}

TEST(PictureSize, HeadersThatLieOrEndEarlyAreUnreadable) {
    std::string gif = "GIF89a" + le16(16000) + le16(16000) + std::string(3, '\0');
    std::string bmp = "BM" + std::string(12, '\0') + le32(40) + le32(16000) +
                      le32(static_cast<std::uint32_t>(-16000)) + std::string(28, '\0');
    std::string vp8 = "RIFF" + le32(30) + "WEBPVP8 " + le32(10) + std::string("\x10\x02\x00", 3) +
                      "\x9D\x01\x2A" + le16(16000) + le16(16000);
    std::string vp8x = "RIFF" + le32(30) + "WEBPVP8X" + le32(10) + std::string(4, '\0') +
                       le32(15999).substr(0, 3) + le32(15999).substr(0, 3);
    std::string png_in_ico = png_head(16000, 16000);
    std::string ico = std::string("\0\0\1\0", 4) + le16(1) + std::string(4, '\0') + le16(1) +
                      le16(32) + le32(static_cast<std::uint32_t>(png_in_ico.size())) + le32(22) +
                      png_in_ico;
    std::string tiff = std::string("II*\0", 4) + le32(8) + le16(2) + le16(256) + le16(4) + le32(1) +
                       le32(16000) + le16(257) + le16(3) + le32(1) + le16(16000) + le16(0);

    struct Case {
        const char* what;
        std::string bytes;
        PictureCheck check;
    };
    const Case cases[] = {
        {"large GIF screen", gif, PictureCheck::TooLarge},
        {"large BMP, rows top-down", bmp, PictureCheck::TooLarge},
        {"large lossy WebP", vp8, PictureCheck::TooLarge},
        {"large extended WebP canvas", vp8x, PictureCheck::TooLarge},
        {"icon entry that says 256 but holds a large PNG", ico, PictureCheck::TooLarge},
        {"large TIFF", tiff, PictureCheck::TooLarge},
        {"PNG header checksum broken", png_head(16, 16, true), PictureCheck::Unreadable},
        {"PNG of zero width", png_head(0, 16), PictureCheck::Unreadable},
        {"JPEG height left to a later marker", jpeg_head(16, 0), PictureCheck::Unreadable},
        {"JPEG image data before a frame", "\xFF\xD8\xFF\xDA\x00\x02", PictureCheck::Unreadable},
        {"JPEG segment longer than the file", "\xFF\xD8\xFF\xE1\xFF\xFF", PictureCheck::Unreadable},
        {"JPEG of fill bytes only", "\xFF\xD8" + std::string(200000, '\xFF'),
         PictureCheck::Unreadable},
        {"BMP of negative width",
         "BM" + std::string(12, '\0') + le32(40) + le32(static_cast<std::uint32_t>(-5)) + le32(5),
         PictureCheck::Unreadable},
        {"lossy WebP without its start code", vp8.substr(0, 23) + "\x00\x00\x00" + vp8.substr(26),
         PictureCheck::Unreadable},
        {"icon entry pointing past the end", ico.substr(0, 22), PictureCheck::Unreadable},
        {"TIFF without a height", tiff.substr(0, 22), PictureCheck::Unreadable},
        {"HEIF without an extent", box("ftyp", "heic" + be32(0) + "mif1") + box("mdat", ""),
         PictureCheck::Unreadable},
        {"ISO media that is a video", box("ftyp", "isom" + be32(0) + "mp41"),
         PictureCheck::Unreadable},
        {"text", "just some words, no picture", PictureCheck::Unreadable},
        {"nothing", "", PictureCheck::Unreadable},
    };
    for (const Case& c : cases) EXPECT_EQ(check_picture(c.bytes), c.check) << c.what;

    TempDir dir;
    write_text(dir / "large.png", png_head(16000, 16000));
    EXPECT_EQ(check_picture_file(dir / "large.png"), PictureCheck::TooLarge);
    EXPECT_EQ(check_picture_file(dir / "missing.png"), PictureCheck::Unreadable);
}

}  // namespace
}  // namespace velunor
