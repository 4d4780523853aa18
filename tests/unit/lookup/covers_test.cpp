// Cover pictures: conversion and squaring with the real ffmpeg, the picture-host
// rule, and fetching.
#include "lookup/covers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files.h"
#include "core/user_error.h"
#include "lookup_fixture.h"
#include "support/fake_catalogue.h"
#include "support/fake_pictures.h"
#include "support/temp_dir.h"

namespace velunor::lookup {
namespace {

namespace fs = std::filesystem;
using fixture::picture;
using fixture::picture_size;

// The result goes straight to the converters, which accept an empty optional as "no ffmpeg". Tests
// that need real conversions assert it first, so a missing program fails there and not in a later
// comparison.
std::optional<fs::path> ffmpeg() {
    return which("ffmpeg");
}

bool is_jpeg(const std::string& data) {
    return data.rfind("\xFF\xD8\xFF", 0) == 0;
}

/// Points the temporary folder at a fresh one for the test's lifetime, so that
/// what ffmpeg's runs leave behind can be seen.
class OwnTemp {
  public:
    // The members are initialised before the body runs: the fresh folder is made and the old value
    // copied while TMPDIR still has its former setting. The copy matters, since setenv may
    // invalidate what getenv returned.
    OwnTemp() : old_(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "") {
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~OwnTemp() {
        // An empty old value stands for "was not set", so a TMPDIR that was set but empty is
        // removed as well.
        if (old_.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", old_.c_str(), 1);
    }
    bool empty() const { return fs::is_empty(dir_.path()); }

  private:
    velunor::testing::TempDir dir_;
    std::string old_;
};

TEST(LookupCovers, ToJpegConvertsOnlyWhatTagsCannotCarry) {
    ASSERT_TRUE(ffmpeg());
    OwnTemp temp;
    std::string jpeg = picture(64, 48);
    std::string png = picture(64, 48, "png");
    std::string webp = picture(64, 48, "webp");
    ASSERT_TRUE(is_jpeg(jpeg));
    // A WebP file has its "WEBP" mark at byte 8, after "RIFF" and a four-byte length; this makes
    // sure the input really is the format that needs converting.
    ASSERT_EQ(webp.substr(8, 4), "WEBP");

    // Comparing the bytes shows that JPEG and PNG are passed through without being encoded again.
    EXPECT_EQ(to_jpeg(jpeg, ffmpeg()), jpeg);
    EXPECT_EQ(to_jpeg(png, ffmpeg()), png);
    std::string converted = to_jpeg(webp, ffmpeg());
    EXPECT_TRUE(is_jpeg(converted));
    EXPECT_EQ(picture_size(converted), std::make_pair(64, 48));
    // Without ffmpeg, or with data it cannot read, the input comes back.
    EXPECT_EQ(to_jpeg(webp, std::nullopt), webp);
    EXPECT_EQ(to_jpeg("not a picture", ffmpeg()), "not a picture");
    // Holds after the successful run as well as the failed one: neither leaves a file in the
    // temporary folder.
    EXPECT_TRUE(temp.empty());
}

TEST(LookupCovers, SquareCoverCutsTheCentreAndCapsTheSize) {
    ASSERT_TRUE(ffmpeg());
    OwnTemp temp;
    struct Case {
        int w, h, side;
    };
    // 1280x720 is cut to 720. 2000x3000 is cut to 2000 and then scaled down to 1200. 100x100 keeps
    // its size, as small pictures are not enlarged.
    for (const Case& c : {Case{1280, 720, 720}, Case{2000, 3000, 1200}, Case{100, 100, 100}}) {
        std::string square = square_cover(picture(c.w, c.h, "png"), ffmpeg());
        EXPECT_TRUE(is_jpeg(square)) << c.w << "x" << c.h;
        EXPECT_EQ(picture_size(square), std::make_pair(c.side, c.side)) << c.w << "x" << c.h;
    }
    EXPECT_EQ(square_cover("garbage", ffmpeg()), "garbage");
    EXPECT_EQ(square_cover("", ffmpeg()), "");
    std::string jpeg = picture(64, 48);
    EXPECT_EQ(square_cover(jpeg, std::nullopt), jpeg);
    EXPECT_TRUE(temp.empty());
}

TEST(LookupCovers, PicturesAreJudgedBySizeBeforeFfmpegSeesThem) {
    ASSERT_TRUE(ffmpeg());
    OwnTemp temp;
    const std::string vast = velunor::testing::black_png(16000, 16000);
    // At 16000 a side the picture has 256 megapixels, past both limits of 8000 pixels and 40
    // megapixels. The cover functions answer with no cover, whereas the converters below return
    // their input.
    EXPECT_EQ(catalogue_cover(vast, ffmpeg()), std::nullopt);
    EXPECT_EQ(thumbnail_cover(vast, ffmpeg()), std::nullopt);
    // Handed to the converters anyway, it comes back untouched, without an ffmpeg run.
    EXPECT_EQ(to_jpeg(vast, ffmpeg()), vast);
    EXPECT_EQ(square_cover(vast, ffmpeg()), vast);
    // The signature says JPEG, but no size can be read from what follows, and a picture of unknown
    // size is no cover.
    EXPECT_EQ(thumbnail_cover("\xFF\xD8\xFF garbage", ffmpeg()), std::nullopt);

    // Catalogue covers keep their bytes up to 1200 pixels a side and are scaled past it.
    std::string art = picture(600, 600);
    EXPECT_EQ(catalogue_cover(art, ffmpeg()), art);
    std::optional<std::string> wide = catalogue_cover(picture(2000, 1500, "png"), ffmpeg());
    ASSERT_TRUE(wide);
    EXPECT_TRUE(is_jpeg(*wide));
    // Both sides shrink by the same factor, 1200/2000: a catalogue cover keeps its proportions,
    // while a thumbnail is cut square.
    EXPECT_EQ(picture_size(*wide), std::make_pair(1200, 900));
    std::string tall = picture(1000, 1600);
    // Without ffmpeg nothing can be scaled, so a cover 1600 high is kept as it is and not dropped.
    EXPECT_EQ(catalogue_cover(tall, std::nullopt), tall);

    std::optional<std::string> thumb = thumbnail_cover(picture(1280, 720, "webp"), ffmpeg());
    ASSERT_TRUE(thumb);
    EXPECT_EQ(picture_size(*thumb), std::make_pair(720, 720));
    EXPECT_TRUE(temp.empty());
}

TEST(LookupCovers, RefusesACoverThatIsTooLargeOrNoPicture) {
    // Turns the exception into a value that can be compared. The text "<accepted>" stands for no
    // exception; the kind beside it is a mere filler, so the text is what tells acceptance from a
    // refusal of the same kind.
    auto refusal = [](const std::string& bytes) -> std::pair<ErrorKind, std::string> {
        try {
            require_cover_fits(bytes);
        } catch (const UserError& e) {
            return {e.kind(), e.what()};
        }
        return {ErrorKind::BadInput, "<accepted>"};
    };
    using R = std::pair<ErrorKind, std::string>;
    EXPECT_EQ(refusal(picture(64, 48)), R(ErrorKind::BadInput, "<accepted>"));
    EXPECT_EQ(refusal(velunor::testing::black_png(16000, 16000)),
              R(ErrorKind::BadInput,
                "Das Cover ist zu groß (höchstens 8000 × 8000 Pixel und 40 Megapixel)"));
    EXPECT_EQ(
        refusal("\xFF\xD8\xFF no frame"),
        R(ErrorKind::NotSupported, "Das Cover ist kein Bild (JPEG, PNG, WebP, GIF oder BMP)"));
}

TEST(LookupCovers, CoverHostRule) {
    const std::vector<std::string> hosts = {"mzstatic.com", "dzcdn.net", "ytimg.com"};
    struct Case {
        const char* address;
        bool ok;
    };
    const Case cases[] = {
        {"https://mzstatic.com/a.jpg", true},
        {"https://is1-ssl.mzstatic.com/image/100x100bb.jpg", true},
        {"https://a.b.c.dzcdn.net/x", true},
        {"https://I.YTIMG.COM/vi/x/hq.jpg", true},
        {"https://i.ytimg.com:443/x", true},
        {"https://user@i.ytimg.com/x", true},
        {"http://i.ytimg.com/x", false},
        {"HTTPS://i.ytimg.com/x", false},
        {"https://evilytimg.com/x", false},
        {"https://ytimg.com.evil.org/x", false},
        {"https://i.ytimg.com@evil.org/x", false},
        {"https://evil.org/i.ytimg.com", false},
        {"https://evil.org?.ytimg.com", false},
        {"https:///x", false},
        {"ftp://i.ytimg.com/x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cover_host_ok(c.address, hosts), c.ok) << c.address;
}

TEST(LookupCovers, FetchBytesGivesUpQuietly) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0JPEGDATA";
    velunor::testing::FakeCatalogue server;
    server.answer("/thumb.jpg", jpeg, 200, "image/jpeg");
    auto client = fixture::real_client();
    EXPECT_EQ(fetch_bytes(*client, server.base_url() + "/thumb.jpg"), jpeg);
    EXPECT_EQ(server.requests().back().user_agent, "Mozilla/5.0 Velunor");
    EXPECT_EQ(fetch_bytes(*client, server.base_url() + "/missing.jpg"), std::nullopt);
    EXPECT_EQ(fetch_bytes(*client, "not an address"), std::nullopt);
    EXPECT_EQ(fetch_bytes(*client, "http://127.0.0.1:" +
                                       std::to_string(velunor::testing::closed_port()) + "/x"),
              std::nullopt);

    // With a host rule, a redirect away from the allowed hosts gives nothing.
    velunor::testing::FakePictures pictures(fixture::test_ca());
    pictures.serve("/art.jpg", "image/jpeg", jpeg);
    // Both names lead to the same server, so the redirect works and the host rule alone decides
    // between the two outcomes below.
    pictures.redirect("/away", pictures.url("127.0.0.1", "/art.jpg"));
    auto only_localhost = [](const std::string& next) {
        return cover_host_ok(next, {"localhost"});
    };
    EXPECT_EQ(fetch_bytes(*client, pictures.url("localhost", "/away")), jpeg);
    EXPECT_EQ(fetch_bytes(*client, pictures.url("localhost", "/away"), std::chrono::seconds(15),
                          only_localhost),
              std::nullopt);
}

TEST(LookupCovers, FetchBytesGivesOnlyPicturesFromPublicAddressesWithinTheCap) {
    velunor::testing::FakeCatalogue server;
    server.answer("/secret", "internal token", 200, "image/jpeg");
    server.answer("/page.svg", "<svg onload='x()'/>", 200, "image/svg+xml");
    server.answer("/png", std::string("\x89PNG\r\n\x1A\n", 8) + "rest", 200, "text/plain");
    // Type and signature are right, and the three signature bytes push the size just past the cap,
    // so size is the sole reason for refusal.
    server.answer("/huge.jpg", "\xFF\xD8\xFF" + std::string(MAX_PICTURE_BYTES, 'x'), 200,
                  "image/jpeg");
    auto allowed = fixture::real_client();
    // Bytes that are no raster picture are never taken, whatever the answer's type.
    EXPECT_EQ(fetch_bytes(*allowed, server.base_url() + "/secret"), std::nullopt);
    EXPECT_EQ(fetch_bytes(*allowed, server.base_url() + "/page.svg"), std::nullopt);
    // The signature decides: this is accepted although it was served as text/plain.
    EXPECT_EQ(fetch_bytes(*allowed, server.base_url() + "/png"),
              std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
    EXPECT_EQ(fetch_bytes(*allowed, server.base_url() + "/huge.jpg"), std::nullopt);

    // The program's own client refuses loopback after resolving the name.
    CurlHttpClient refusing(PrivateAddresses::Refused);
    for (std::string host : {"127.0.0.1", "localhost"}) {
        std::string address = server.base_url() + "/png";
        address.replace(address.find("127.0.0.1"), 9, host);
        EXPECT_EQ(fetch_bytes(refusing, address), std::nullopt) << host;
    }
}

}  // namespace
}  // namespace velunor::lookup
