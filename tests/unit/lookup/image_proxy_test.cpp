// The image proxy against a picture server over real HTTPS, with a clock the test
// moves, and its cache on its own.
#include "lookup/image_proxy.h"

#include <gtest/gtest.h>

#include "core/user_error.h"
#include "lookup_fixture.h"
#include "support/fake_catalogue.h"
#include "support/fake_clock.h"
#include "support/fake_pictures.h"

namespace velunor::lookup {
namespace {

using velunor::testing::FakePictures;

/// The proxy with "localhost" as its only picture host, so 127.0.0.1 is refused.
class LookupImageProxy : public ::testing::Test {
  protected:
    LookupImageProxy()
        : pictures_(fixture::test_ca()), proxy_(fixture::real_client(), {"localhost"}, clock_) {}

    std::string url(const std::string& path) const { return pictures_.url("localhost", path); }

    /// The failure of a request: its status and sentence; 0 when it succeeded.
    std::pair<ErrorKind, std::string> refusal(const std::string& address) {
        try {
            proxy_.get(address);
        } catch (const UserError& e) {
            return {e.kind(), e.what()};
        }
        return {ErrorKind::BadInput, "<accepted>"};
    }

    std::shared_ptr<velunor::testing::FakeClock> clock_ =
        std::make_shared<velunor::testing::FakeClock>();
    FakePictures pictures_;
    ImageProxy proxy_;
};

TEST_F(LookupImageProxy, ServesFromTheCacheForADay) {
    const std::string jpeg = fixture::picture(32, 32), png = fixture::picture(32, 32, "png");
    pictures_.serve("/a.jpg", "image/jpeg; charset=binary", jpeg);
    Picture first = proxy_.get(url("/a.jpg"));
    EXPECT_EQ(*first.bytes, jpeg);
    EXPECT_EQ(first.content_type, "image/jpeg");
    EXPECT_EQ(pictures_.hits("/a.jpg"), 1);

    pictures_.serve("/a.jpg", "image/png", png);
    clock_->advance(std::chrono::seconds(86399));
    EXPECT_EQ(*proxy_.get(url("/a.jpg")).bytes, jpeg);
    EXPECT_EQ(pictures_.hits("/a.jpg"), 1);

    // A hit does not prolong the entry: a day after it was stored it is fetched anew.
    clock_->advance(std::chrono::seconds(1));
    Picture again = proxy_.get(url("/a.jpg"));
    EXPECT_EQ(*again.bytes, png);
    EXPECT_EQ(again.content_type, "image/png");
    EXPECT_EQ(pictures_.hits("/a.jpg"), 2);
}

TEST_F(LookupImageProxy, RefusesWhatIsNoAllowedPicture) {
    const std::string small = fixture::picture(16, 16);
    const std::string five_mib = small + std::string(ImageProxy::MAX_BYTES - small.size(), 'p');
    pictures_.serve("/page.html", "text/html", "<html></html>");
    pictures_.serve("/untyped", "", "bytes");
    pictures_.serve("/upper", "IMAGE/JPEG", "JPEG");
    pictures_.serve("/script.svg", "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    const std::string png = fixture::picture(16, 16, "png");
    pictures_.serve("/mislabelled", "text/plain", png);
    pictures_.serve("/exact.jpg", "image/jpeg", five_mib);
    pictures_.serve("/over.jpg", "image/jpeg", five_mib + "p");
    pictures_.serve("/gone.jpg", "text/plain", "missing", 404);
    // A picture header that states no size, and a picture that decodes to gigabytes.
    pictures_.serve("/headless.jpg", "image/jpeg", "\xFF\xD8\xFF\xDA" + small);
    pictures_.serve("/vast.png", "image/png", velunor::testing::black_png(16000, 16000));
    const std::string webp = fixture::picture(32, 32, "webp");
    pictures_.serve("/final.webp", "image/webp", webp);
    pictures_.redirect("/to-allowed", url("/final.webp"));
    pictures_.redirect("/to-refused", pictures_.url("127.0.0.1", "/final.webp"));

    using R = std::pair<ErrorKind, std::string>;
    EXPECT_EQ(refusal(pictures_.url("127.0.0.1", "/final.webp")),
              R(ErrorKind::BadInput, "Bildadresse nicht erlaubt"));
    EXPECT_EQ(refusal("http://localhost/final.webp"),
              R(ErrorKind::BadInput, "Bildadresse nicht erlaubt"));
    EXPECT_EQ(refusal(url("/page.html")), R(ErrorKind::BadInput, "Kein gültiges Bild"));
    EXPECT_EQ(refusal(url("/untyped")), R(ErrorKind::BadInput, "Kein gültiges Bild"));
    // Only the bytes decide: a label makes no picture, and SVG (which can carry
    // script) is none.
    EXPECT_EQ(refusal(url("/upper")), R(ErrorKind::BadInput, "Kein gültiges Bild"));
    EXPECT_EQ(refusal(url("/script.svg")), R(ErrorKind::BadInput, "Kein gültiges Bild"));
    EXPECT_EQ(refusal(url("/over.jpg")), R(ErrorKind::BadInput, "Kein gültiges Bild"));
    EXPECT_EQ(refusal(url("/headless.jpg")), R(ErrorKind::BadInput, "Kein gültiges Bild"));
    EXPECT_EQ(
        refusal(url("/vast.png")),
        R(ErrorKind::BadInput, "Bild zu groß (höchstens 8000 × 8000 Pixel und 40 Megapixel)"));
    EXPECT_EQ(refusal(url("/gone.jpg")), R(ErrorKind::OutsideService, "Bild nicht erreichbar"));
    EXPECT_EQ(refusal(url("/to-refused")), R(ErrorKind::OutsideService, "Bild nicht erreichbar"));
    EXPECT_EQ(pictures_.hits("/final.webp"), 0);
    std::string nobody =
        "https://localhost:" + std::to_string(velunor::testing::closed_port()) + "/x.jpg";
    EXPECT_EQ(refusal(nobody), R(ErrorKind::OutsideService, "Bild nicht erreichbar"));
    EXPECT_EQ(proxy_.cache().size(), 0u);

    EXPECT_EQ(proxy_.get(url("/exact.jpg")).bytes->size(), ImageProxy::MAX_BYTES);
    Picture relabelled = proxy_.get(url("/mislabelled"));
    EXPECT_EQ(relabelled.content_type, "image/png");
    EXPECT_EQ(*relabelled.bytes, png);
    Picture moved = proxy_.get(url("/to-allowed"));
    EXPECT_EQ(*moved.bytes, webp);
    EXPECT_EQ(moved.content_type, "image/webp");
    EXPECT_EQ(proxy_.cache().size(), 3u);
    // Refused answers were not cached: asking again asks the server again.
    proxy_.get(url("/exact.jpg"));
    EXPECT_EQ(pictures_.hits("/exact.jpg"), 1);
    refusal(url("/over.jpg"));
    EXPECT_EQ(pictures_.hits("/over.jpg"), 2);
}

TEST(LookupImageCache, EvictsTheLeastRecentlyUsed) {
    auto clock = std::make_shared<velunor::testing::FakeClock>();
    ImageCache cache(ImageProxy::MAX_ENTRIES, ImageProxy::MAX_CACHE_BYTES, ImageProxy::TTL_SECONDS,
                     clock);
    auto picture = [](const std::string& text) {
        return Picture{std::make_shared<const std::string>(text), "image/jpeg"};
    };
    for (int i = 0; i < 400; ++i) cache.store("u" + std::to_string(i), picture(std::to_string(i)));
    EXPECT_EQ(cache.size(), 400u);

    // u0 was just served, so u1 is now the least recently used.
    ASSERT_TRUE(cache.find("u0"));
    cache.store("u400", picture("400"));
    EXPECT_EQ(cache.size(), 400u);
    EXPECT_TRUE(cache.find("u0"));
    EXPECT_FALSE(cache.find("u1"));
    EXPECT_TRUE(cache.find("u400"));

    // Storing an address again keeps its place in the order.
    cache.store("u2", picture("new"));
    EXPECT_EQ(*cache.find("u2")->bytes, "new");
    cache.store("u3", picture("again"));
    cache.store("u401", picture("401"));
    EXPECT_FALSE(cache.find("u3"));

    // Ages run on steady time: a step of the system clock changes nothing.
    clock->step(std::chrono::hours(-48));
    EXPECT_TRUE(cache.find("u0"));
    clock->advance(std::chrono::seconds(86400));
    EXPECT_FALSE(cache.find("u0"));
    EXPECT_EQ(cache.size(), 400u);  // expired entries stay until replaced or evicted
}

TEST(LookupImageCache, HoldsNoMoreBytesThanItsBound) {
    auto clock = std::make_shared<velunor::testing::FakeClock>();
    constexpr std::size_t MiB = 1048576;
    ImageCache cache(400, 10 * MiB, ImageProxy::TTL_SECONDS, clock);
    auto picture = [](std::size_t size) {
        return Picture{std::make_shared<const std::string>(size, 'x'), "image/jpeg"};
    };
    for (int i = 0; i < 4; ++i) cache.store("u" + std::to_string(i), picture(3 * MiB));
    // Four pictures of 3 MiB pass 10 MiB: the oldest went.
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.bytes(), 9 * MiB);
    EXPECT_FALSE(cache.find("u0"));

    // u1 is used again, so a large picture pushes out u2 and u3, not u1.
    ASSERT_TRUE(cache.find("u1"));
    cache.store("big", picture(7 * MiB));
    EXPECT_EQ(cache.bytes(), 10 * MiB);
    EXPECT_TRUE(cache.find("u1"));
    EXPECT_FALSE(cache.find("u2"));
    EXPECT_FALSE(cache.find("u3"));

    // Replacing an address counts its new size, not both.
    cache.store("u1", picture(1 * MiB));
    EXPECT_EQ(cache.bytes(), 8 * MiB);
    EXPECT_EQ(cache.size(), 2u);

    // The proxy's own bound holds at most 256 MiB, far below 400 of the largest pictures.
    EXPECT_LT(ImageProxy::MAX_CACHE_BYTES, ImageProxy::MAX_ENTRIES * ImageProxy::MAX_BYTES);
}

}  // namespace
}  // namespace velunor::lookup
