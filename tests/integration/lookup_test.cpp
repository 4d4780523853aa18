// Automatic song tagging through the real server and engine, and the image proxy,
// against fake catalogues, a fake platform and picture servers over real HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "core/http_client.h"
#include "core/process.h"
#include "support/fake_catalogue.h"
#include "support/fake_pictures.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/server_process.h"
#include "support/test_ca.h"
#include "tags/tags.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// The job list is read in order: the order of `meta` is part of what it says.
using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs audio downloads from a fake video page through the server and checks the file name, tags
// and cover it produces, then asks the image proxy for pictures of many kinds. The fixture gives
// the video page, the two catalogues and the picture server different albums, years and picture
// shapes, so a result shows which source it came from. A test sets up its fakes first, starts a
// server with the catalogue addresses it wants, adds the page with `add` and follows the job with
// `wait_done`.
const char* CLIENT = "client-lookup";

// Has ffprobe print the first video stream as width, "x", height, for instance 720x720, and reads
// the two numbers back. If nothing readable is printed, both stay 0 and the comparison fails.
std::pair<int, int> picture_size(const fs::path& file) {
    RunResult probe =
        run_process({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height", "-of", "csv=p=0:s=x", file.string()}},
                    30s);
    int w = 0, h = 0;
    std::sscanf(probe.out.c_str(), "%dx%d", &w, &h);
    return {w, h};
}

// Writes the bytes to a fixed name in `dir` for ffprobe to open, so a second call with the same
// folder overwrites the first picture.
std::pair<int, int> picture_size(const std::string& bytes, const TempDir& dir) {
    fs::path file = dir / "probe.jpg";
    write_text(file, bytes);
    return picture_size(file);
}

// The members are built in the order they are declared, which the constructor relies on:
// `pictures_` takes `ca_`, so the certificate authority has to stay above it.
class LookupServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media_ = new TempDir;
        make_tone(*media_ / "song.mp3", 3, {"-b:a", "128k"});
        // A 16:9 thumbnail and a square cover: the two shapes tell later which picture went into
        // the file.
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=1", "-frames:v", "1",
                (*media_ / "thumb.jpg").string()});
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1200x1200:rate=1", "-frames:v", "1",
                (*media_ / "art.jpg").string()});
    }
    static void TearDownTestSuite() { delete media_; }

    LookupServer() : platform_(media_->path()), pictures_(ca_) {
        art_ = read_file(*media_ / "art.jpg").value_or("");
        // Only the 1200-pixel address is served, while the catalogue's answer below names
        // 100x100bb.jpg. The server has to rewrite the size in the link to get a picture at all.
        pictures_.serve("/art/1200x1200bb.jpg", "image/jpeg", art_);
        // A video page as the platform shows it: a title with additions, the
        // channel as uploader, a 16:9 thumbnail.
        json page = {{"@context", "https://schema.org"},
                     {"@type", "VideoObject"},
                     {"name", "Artist - Song (Official Video)"},
                     {"contentUrl", platform_.media_url("song.mp3")},
                     {"thumbnailUrl", platform_.media_url("thumb.jpg")},
                     {"author", {{"@type", "Person"}, {"name", "ArtistVEVO"}}},
                     {"uploadDate", "2019-05-03"}};
        platform_.video_page("/watch/abc", page.dump());
        // The release year 2011 differs from the page's upload year 2019, so the tagged year shows
        // whether the catalogue or the page was used.
        itunes_.answer("/search",
                       json{{"resultCount", 1},
                            {"results",
                             {{{"artistName", "Artist"},
                               {"trackName", "Song"},
                               {"collectionName", "The Album"},
                               {"artworkUrl100", pictures_.url("localhost", "/art/100x100bb.jpg")},
                               {"releaseDate", "2011-05-03T07:00:00Z"},
                               {"primaryGenreName", "Pop"},
                               {"trackNumber", 4},
                               {"trackCount", 12}}}}}
                           .dump());
        // The same song and artist on another album; "The Album" in the result means that the
        // iTunes entry was preferred.
        deezer_.answer("/search",
                       R"({"data": [{"id": 9, "title": "Song", "artist": {"name": "Artist"},
                                                "album": {"id": 90, "title": "Greatest Hits"}}]})");
    }

    std::string settings(const std::string& itunes, const std::string& deezer) const {
        // Covers and thumbnails come from fakes on this machine.
        return json{{"itunes_api", itunes},
                    {"deezer_api", deezer},
                    {"cover_hosts", {"localhost"}},
                    {"allow_private_addresses", true}}
            .dump();
    }
    // `SSL_CERT_FILE` makes the server accept certificates signed by the test authority; without
    // it the HTTPS requests to the fake pictures would fail verification.
    ServerProcess server(const std::string& itunes, const std::string& deezer) {
        return ServerProcess({.env = {{"SSL_CERT_FILE", ca_.ca_file().string()}},
                              .settings_json = settings(itunes, deezer)});
    }

    // Parsed as ordered JSON, since the plain type would sort the keys and lose the order that the
    // tests compare. An unknown id gives null.
    static ordered job(ServerProcess& s, const std::string& id) {
        for (const auto& j :
             ordered::parse(s.client().Get(std::string("/api/downloads?c=") + CLIENT)->body)) {
            if (j["id"] == id) return j;
        }
        return nullptr;
    }
    /// Adds the video page as an audio download with automatic tagging.
    static std::string add(ServerProcess& s, const std::string& url) {
        json body = {{"urls", {url}}, {"kind", "audio"}, {"fmt", "mp3"}, {"auto_meta", true}};
        auto r = s.client().Post("/api/downloads", {{"X-Client-Id", CLIENT}}, body.dump(),
                                 "application/json");
        EXPECT_TRUE(r && r->status == 200);
        return json::parse(r->body)[0]["id"];
    }
    /// Polls until the job is done; `seen` collects every phase shown on the way.
    static ordered wait_done(ServerProcess& s, const std::string& id,
                             std::vector<std::string>* seen = nullptr) {
        auto until = std::chrono::steady_clock::now() + 90s;
        ordered j;
        while (std::chrono::steady_clock::now() < until) {
            j = job(s, id);
            // Each poll adds one "status/phase" text, repeats included, such as "processing/Suche
            // Metadaten". A phase shorter than the pause between polls can be missed.
            if (seen && !j.is_null())
                seen->push_back(j["status"].get<std::string>() + "/" +
                                j["phase"].get<std::string>());
            // An error ends the wait as well, so callers must still check which of the two it was.
            if (!j.is_null() && (j["status"] == "done" || j["status"] == "error")) return j;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "not done: " << j.dump();
        return j;
    }

    static TempDir* media_;
    TestCa ca_;
    FakePlatform platform_;
    FakePictures pictures_;
    FakeCatalogue itunes_, deezer_;
    std::string art_;
};
TempDir* LookupServer::media_ = nullptr;

TEST_F(LookupServer, AudioDownloadIsNamedTaggedAndCoveredFromTheCatalogue) {
    // The slower catalogue keeps the look-up going long enough to be seen.
    deezer_.delay(1500ms);
    ServerProcess s = server(itunes_.base_url(), deezer_.base_url());
    std::string id = add(s, platform_.url("/watch/abc"));
    std::vector<std::string> phases;
    ordered done = wait_done(s, id, &phases);

    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["filename"], "Artist - Song.mp3");
    EXPECT_EQ(done["error"], "");
    // Compared as text, which checks the order of the keys along with their values.
    EXPECT_EQ(done["meta"].dump(),
              R"({"source":"iTunes","cover":"iTunes","title":"Song","artist":"Artist",)"
              R"("album":"The Album","year":"2011"})");
    EXPECT_THAT(phases, ::testing::Contains("processing/Suche Metadaten"));
    // The page's title is "Artist - Song (Official Video)"; the search term shows that the
    // addition and the dash were dropped before the catalogue was asked.
    EXPECT_EQ(itunes_.requests().at(0).target, "/search?term=Artist+Song&entity=song&limit=15");

    fs::path file = s.output_dir() / "Artist - Song.mp3";
    tags::ReadResult read = tags::read(file);
    EXPECT_EQ(read.tags["title"], "Song");
    EXPECT_EQ(read.tags["artist"], "Artist");
    EXPECT_EQ(read.tags["album"], "The Album");
    EXPECT_EQ(read.tags["albumartist"], "Artist");
    EXPECT_EQ(read.tags["year"], "2011");
    EXPECT_EQ(read.tags["genre"], "Pop");
    // Put together from `trackNumber` 4 and `trackCount` 12.
    EXPECT_EQ(read.tags["track"], "4/12");
    // The 1200-pixel album cover, byte for byte; the thumbnail was not needed.
    EXPECT_EQ(read.cover, art_);
    EXPECT_EQ(pictures_.hits("/art/1200x1200bb.jpg"), 1);
}

// With no catalogue to ask, artist and title are taken from the page's title, the year from its
// upload date and the cover from its thumbnail. The album has no such source and stays empty.
TEST_F(LookupServer, WithBothCataloguesDownTheGuessNamesTheFile) {
    std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
    ServerProcess s = server(down, down);
    ordered done = wait_done(s, add(s, platform_.url("/watch/abc")));

    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["filename"], "Artist - Song.mp3");
    EXPECT_EQ(done["meta"].dump(),
              R"({"source":"YouTube-Titel","cover":"Thumbnail","title":"Song","artist":"Artist",)"
              R"("album":"","year":"2019"})");
    tags::ReadResult read = tags::read(s.output_dir() / "Artist - Song.mp3");
    EXPECT_EQ(read.tags["artist"], "Artist");
    EXPECT_EQ(read.tags["title"], "Song");
    ASSERT_TRUE(read.cover);
    TempDir scratch;
    // The thumbnail is 1280 by 720, so the cover has been made square at the length of its shorter
    // side.
    EXPECT_EQ(picture_size(*read.cover, scratch), std::make_pair(720, 720));
}

// Fetches good pictures, refused addresses and unusable answers through one server. The hit
// counter of /a.jpg tells what came from the cache and what reached the picture server.
TEST_F(LookupServer, ImageProxyServesAllowedPicturesFromItsCache) {
    // 5242880 is 5 × 1024 × 1024. The real JPEG stays in front so that the content is still
    // recognised as a picture, and the filling brings it to the exact size; one more byte makes
    // the picture that must be refused.
    const std::string five_mib = art_ + std::string(5242880 - art_.size(), 'p');
    pictures_.serve("/a.jpg", "image/jpeg; charset=binary", art_);
    pictures_.serve("/page", "text/html", "<html></html>");
    pictures_.serve("/exact.jpg", "image/jpeg", five_mib);
    pictures_.serve("/over.jpg", "image/jpeg", five_mib + "p");
    // 16000 × 16000 is 256 million pixels, beyond both the side length and the 40 megapixels named
    // in the error text.
    pictures_.serve("/vast.png", "image/png", black_png(16000, 16000));
    // Both redirects end at the same picture and differ only in the host, so the outcome shows
    // that the target of a redirect is checked as well.
    pictures_.redirect("/to-refused", pictures_.url("127.0.0.1", "/a.jpg"));
    pictures_.redirect("/to-allowed", pictures_.url("localhost", "/a.jpg"));
    ServerProcess s = server(itunes_.base_url(), deezer_.base_url());
    // The picture's address is itself a query value, so it must be encoded for its colons and
    // slashes to arrive intact.
    auto img = [&](const std::string& u) {
        return s.client().Get("/api/img?" + form_encode({{"u", u}}));
    };

    auto first = img(pictures_.url("localhost", "/a.jpg"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, art_);
    // The picture server sent "image/jpeg; charset=binary"; the parameter must not be passed on.
    EXPECT_EQ(first->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(first->get_header_value("Cache-Control"), "public, max-age=86400");
    auto second = img(pictures_.url("localhost", "/a.jpg"));
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, art_);
    // Two answers but one fetch: the second came from the proxy's cache.
    EXPECT_EQ(pictures_.hits("/a.jpg"), 1);

    struct Case {
        std::string u;
        int status;
        std::string error;
    };
    // An address that is not allowed gives 400: only the host "localhost" is listed, and the
    // upper-case scheme and plain http are refused in spite of it. A fetched body that is no
    // usable picture gives 400 too, whereas a missing picture or a refused redirect gives 502.
    const Case cases[] = {
        {pictures_.url("127.0.0.1", "/a.jpg"), 400, "Bildadresse nicht erlaubt"},
        {"HTTPS://localhost:" + std::to_string(pictures_.port()) + "/a.jpg", 400,
         "Bildadresse nicht erlaubt"},
        {"http://localhost:" + std::to_string(pictures_.port()) + "/a.jpg", 400,
         "Bildadresse nicht erlaubt"},
        {pictures_.url("localhost", "/page"), 400, "Kein gültiges Bild"},
        {pictures_.url("localhost", "/over.jpg"), 400, "Kein gültiges Bild"},
        {pictures_.url("localhost", "/vast.png"), 400,
         "Bild zu groß (höchstens 8000 × 8000 Pixel und 40 Megapixel)"},
        {pictures_.url("localhost", "/missing.jpg"), 502, "Bild nicht erreichbar"},
        {pictures_.url("localhost", "/to-refused"), 502, "Bild nicht erreichbar"},
    };
    for (const auto& c : cases) {
        auto r = img(c.u);
        ASSERT_TRUE(r) << c.u;
        EXPECT_EQ(r->status, c.status) << c.u;
        EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""), c.error) << c.u;
        // A good picture may be kept for a day, but an error must not be, or a browser would go on
        // showing it after the picture is back.
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << c.u;
    }
    // Still one: neither the refused addresses nor the refused redirect led to another fetch of
    // the picture.
    EXPECT_EQ(pictures_.hits("/a.jpg"), 1);

    auto exact = img(pictures_.url("localhost", "/exact.jpg"));
    EXPECT_EQ(exact->status, 200);
    EXPECT_EQ(exact->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(exact->body.size(), five_mib.size());
    // The picture behind the redirect is on the allowed host, so the redirect is followed and the
    // body is the picture itself.
    auto moved = img(pictures_.url("localhost", "/to-allowed"));
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(moved->body, art_);
    EXPECT_EQ(s.client().Get("/api/img")->status, 422);
}

}  // namespace
}  // namespace velunor::testing
