// Reading what a link offers before adding it, against the real engine and a fake
// platform on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_platform.h"
#include "support/media.h"
#include "support/server_process.h"

namespace velunor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts a server for each test, posts links to the inspect route and compares the JSON that comes
// back, from a feed of five to a link that leads nowhere. The pages have to be registered on the
// fake platform before the link is inspected, since the server fetches them while it answers.
// `inspect` returns the raw status and document, `inspect_ok` adds the demand for a 200, and
// `list` reads the job list to show that looking at a link has queued nothing. The audio files are
// made once and shared by the tests, while each test gets a fresh platform.
const char* CLIENT = "client-aaaa";
// Compared word for word, dash and umlaut included, so a change of the server's wording has to be
// made here as well.
const std::string GONE =
    "Unter diesem Link ist nichts (mehr) zu finden – bitte die Adresse prüfen.";

// The audio is static because encoding it again for each test would cost time and change nothing.
// The platform is a member of the single test, so a page registered in one test cannot be seen in
// the next.
class InspectTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media_ = new TempDir;
        make_tone(*media_ / "song.mp3", 2, {"-b:a", "128k"});
        make_tone(*media_ / "other.mp3", 3, {"-b:a", "128k"});
    }
    static void TearDownTestSuite() { delete media_; }
    // Runs after the suite's set-up, so the folder handed to the platform already holds both
    // songs.
    void SetUp() override { platform_ = std::make_unique<FakePlatform>(media_->path()); }

    /// The answer's status and document.
    static std::pair<int, json> inspect(ServerProcess& s, const json& body,
                                        const char* client = CLIENT) {
        httplib::Headers headers;
        // A null client leaves the header out altogether; the "Client-ID fehlt" row below depends
        // on it.
        if (client) headers = {{"X-Client-Id", client}};
        auto r =
            s.client().Post("/api/downloads/inspect", headers, body.dump(), "application/json");
        // Status 0 stands for no answer at all. It matches no expected status, so the caller's
        // comparison fails instead of an empty result being dereferenced.
        if (!r) return {0, nullptr};
        // With exceptions switched off, a body that is not JSON becomes a discarded value, and the
        // test can still report the status.
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    // A wrong status is recorded without ending the test, so the document is handed back in either
    // case and callers use ASSERT before they index into it.
    static json inspect_ok(ServerProcess& s, const std::string& url) {
        auto [status, doc] = inspect(s, {{"url", url}});
        EXPECT_EQ(status, 200) << url << " " << doc.dump();
        return doc;
    }
    // The client goes in the query here, not in the header, and must be the same one the posts
    // use, or the list would belong to someone else.
    static json list(ServerProcess& s) {
        return json::parse(s.client().Get(std::string("/api/downloads?c=") + CLIENT)->body);
    }
    static std::vector<std::string> titles(const json& entries) {
        std::vector<std::string> out;
        // An entry without a title key becomes "?", which keeps the positions of the others intact
        // in a failed comparison.
        for (const auto& e : entries) out.push_back(e.value("title", "?"));
        return out;
    }

    static TempDir* media_;
    std::unique_ptr<FakePlatform> platform_;
};
TempDir* InspectTest::media_ = nullptr;

// Five titles share two files, so order can only be told by title. The list is read first, then
// two of its entries are added for real to show that the returned links are usable.
TEST_F(InspectTest, ListsAFeedAndASingleItemWithoutAddingThem) {
    platform_->feed("/feed.xml", {{"Eins", "song.mp3"},
                                  {"Zwei", "other.mp3"},
                                  {"Drei", "song.mp3"},
                                  {"Vier", "other.mp3"},
                                  {"Fünf", "song.mp3"}});
    ServerProcess s;

    // The blank in front and the newline behind imitate a pasted link; the server has to strip
    // both before it judges the address.
    json feed = inspect_ok(s, " " + platform_->url("/feed.xml") + "\n");
    EXPECT_EQ(feed["title"], "Liste");
    EXPECT_EQ(feed["playlist"], true);
    EXPECT_EQ(feed["total"], 5);
    EXPECT_TRUE(feed["limit"].is_null());  // locally the queue takes every entry
    EXPECT_TRUE(feed["video"].is_null());
    ASSERT_EQ(feed["entries"].size(), 5u);
    EXPECT_EQ(titles(feed["entries"]),
              (std::vector<std::string>{"Eins", "Zwei", "Drei", "Vier", "Fünf"}));
    // `index` counts from 1: the entry at position 0 says 1 and the one at position 4 says 5.
    for (int i = 0; i < 5; ++i) {
        const json& e = feed["entries"][i];
        EXPECT_EQ(e["index"], i + 1);
        EXPECT_THAT(e["url"].get<std::string>(), ::testing::StartsWith("http://127.0.0.1:"));
        // Only the presence of the two keys is demanded, so a null value passes.
        for (const char* key : {"duration", "thumbnail"}) EXPECT_TRUE(e.contains(key)) << key;
    }

    std::string song = platform_->media_url("song.mp3");
    // A direct media link has the same shape as a feed, with one entry that repeats the link
    // itself and `playlist` false.
    json single = inspect_ok(s, song);
    EXPECT_EQ(single["playlist"], false);
    EXPECT_EQ(single["total"], 1);
    ASSERT_EQ(single["entries"].size(), 1u);
    EXPECT_EQ(single["entries"][0]["url"], song);
    EXPECT_EQ(single["entries"][0]["index"], 1);
    // Two inspections have been answered by now, and the queue must still be empty.
    EXPECT_EQ(list(s).size(), 0u);

    // Chosen entries go in as ordinary links and resolve like any other.
    auto r = s.client().Post(
        "/api/downloads", {{"X-Client-Id", CLIENT}},
        json{{"urls", {feed["entries"][1]["url"], feed["entries"][3]["url"]}}, {"hold", true}}
            .dump(),
        "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json jobs;
    // At most 300 rounds of 100 ms, so about 30 seconds. The loop ends early once both jobs have
    // left "resolving"; if they never do, it simply runs out and the checks below print the jobs.
    // Because of `hold` they are expected to stop at "ready" instead of downloading.
    for (int i = 0; i < 300; ++i) {
        jobs = list(s);
        if (jobs.size() == 2 && jobs[0]["status"] != "resolving" &&
            jobs[1]["status"] != "resolving")
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
    for (const auto& j : jobs) EXPECT_EQ(j["status"], "ready") << j.dump();
}

TEST_F(InspectTest, RefusalsAndFailuresAreToldInGerman) {
    ServerProcess s;
    // The rows go from links that lead nowhere (a missing file, a port without a server) over
    // input refused for its form (ftp, nothing but separators, two links at once) to a missing
    // client and bodies of the wrong shape. Those last ones, `urls` in place of `url` and a number
    // as the link, give 422, and their text is left open.
    struct Case {
        json body;
        const char* client;
        int status;
        std::string error;  // empty: any
    } cases[] = {
        {{{"url", platform_->media_url("missing.mp3")}}, CLIENT, 400, GONE},
        {{{"url", "http://127.0.0.1:9/clip.mp4"}},
         CLIENT,
         400,
         "Die Plattform war nicht erreichbar – bitte die Internetverbindung prüfen und später "
         "erneut versuchen."},
        {{{"url", "ftp://127.0.0.1/a.mp3"}}, CLIENT, 400, "Keine gültigen Links"},
        {{{"url", " , "}}, CLIENT, 400, "Keine gültigen Links"},
        {{{"url", "http://a.example/1 http://a.example/2"}},
         CLIENT,
         400,
         "Bitte nur einen Link angeben"},
        {{{"url", platform_->media_url("song.mp3")}}, nullptr, 400, "Client-ID fehlt"},
        {{{"urls", {platform_->media_url("song.mp3")}}}, CLIENT, 422, ""},
        {{{"url", 5}}, CLIENT, 422, ""},
    };
    for (const auto& c : cases) {
        auto [status, doc] = inspect(s, c.body, c.client);
        EXPECT_EQ(status, c.status) << c.body.dump() << " " << doc.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(doc.value("error", ""), c.error) << c.body.dump();
        }
    }
    // Neither a refusal nor a failed look may leave a job behind.
    EXPECT_EQ(list(s).size(), 0u);
}

TEST_F(InspectTest, AVideoLinkThatCarriesAPlaylistNamesBoth) {
    // The fake platform stands in for the video host: the watch link without its
    // list is the video alone, with it the playlist.
    platform_->video_page("/watch?v=clip", json{{"@context", "https://schema.org"},
                                                {"@type", "VideoObject"},
                                                {"name", "Das Video"},
                                                {"contentUrl", platform_->media_url("song.mp3")}}
                                               .dump());
    // The path differs from the video page only by its list parameter, so the two answers show
    // which address the server really asked for.
    platform_->feed("/watch?v=clip&list=PL1",
                    {{"Eins", "song.mp3"}, {"Zwei", "other.mp3"}, {"Drei", "song.mp3"}});
    // Naming the fake platform as the video host makes the server apply its watch-link handling to
    // a loopback address.
    ServerProcess s({.settings_json = json{{"video_host", platform_->url("")}}.dump()});

    json both = inspect_ok(s, platform_->url("/watch?v=clip&list=PL1"));
    EXPECT_EQ(both["playlist"], true);
    EXPECT_EQ(both["total"], 3);
    EXPECT_EQ(titles(both["entries"]), (std::vector<std::string>{"Eins", "Zwei", "Drei"}));
    ASSERT_TRUE(both["video"].is_object()) << both.dump();
    // The video's link is the watch address with the list parameter cut off, and its title comes
    // from that page, not from the feed.
    EXPECT_EQ(both["video"]["url"], platform_->url("/watch?v=clip"));
    EXPECT_EQ(both["video"]["title"], "Das Video");

    // Without its list the same video is a single item.
    json alone = inspect_ok(s, platform_->url("/watch?v=clip"));
    EXPECT_EQ(alone["playlist"], false);
    EXPECT_TRUE(alone["video"].is_null());
}

// Thirty entries against a cap of 25: `total` must say 30 while the entries stop at "Titel 25".
// The short feed shows that the cap is stated even when it is not reached.
TEST_F(InspectTest, ServerModeStatesItsCapAndTheWholeTotal) {
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 1; i <= 30; ++i) items.emplace_back("Titel " + std::to_string(i), "song.mp3");
    platform_->feed("/long.xml", items);
    platform_->feed("/short.xml", {{"Eins", "song.mp3"}, {"Zwei", "other.mp3"}});
    // Server mode admits only listed hosts and extractors, so the loopback address and the generic
    // extractor must be allowed or the feeds would be refused.
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}},
                     .settings_json = R"({"allowed_hosts": ["127.0.0.1"],)"
                                      R"( "allowed_extractors": ["generic"]})"});
    // Has to go up with each inspection sent, since the end of the test fills the limit exactly:
    // three are counted before the loop, which sends 27 more, and the 31st is the one turned away.
    int requests = 0;

    json long_feed = inspect_ok(s, platform_->url("/long.xml"));
    ++requests;
    EXPECT_EQ(long_feed["total"], 30);
    EXPECT_EQ(long_feed["limit"], 25);
    ASSERT_EQ(long_feed["entries"].size(), 25u);
    EXPECT_EQ(long_feed["entries"][24]["title"], "Titel 25");
    EXPECT_EQ(long_feed["entries"][24]["index"], 25);

    json short_feed = inspect_ok(s, platform_->url("/short.xml"));
    ++requests;
    EXPECT_EQ(short_feed["total"], 2);
    EXPECT_EQ(short_feed["limit"], 25);
    EXPECT_EQ(short_feed["entries"].size(), 2u);

    // A platform the website does not serve is refused before the engine is asked,
    // with the text of an add.
    std::string refused = "http://localhost:" + std::to_string(platform_->port()) + "/short.xml";
    auto [status, doc] = inspect(s, {{"url", refused}});
    ++requests;
    EXPECT_EQ(status, 400);
    EXPECT_EQ(doc.value("error", ""),
              "Auf der Website gehen nur Links von YouTube, SoundCloud, Instagram und TikTok. "
              "Für andere Seiten gibt es das Programm zum Download.");

    // Inspections share the add limit of 30 per visitor.
    for (; requests < 30; ++requests) EXPECT_EQ(inspect(s, {{"url", "x"}}).first, 400);
    // The same link was answered with 200 above, so the 429 can only come from the limit.
    EXPECT_EQ(inspect(s, {{"url", platform_->url("/short.xml")}}).first, 429);
}

}  // namespace
}  // namespace velunor::testing
