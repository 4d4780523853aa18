// Subscriptions of the real server, listing feeds of a fake platform through the real
// engine and adding their new entries to the queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/server_process.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Publishes a feed, subscribes to it and compares the number of new entries reported with the jobs
// that appear in the queue. A test moves time forward by calling feed() again with more names and
// then asking for a check, so nothing waits for the interval to pass. Requests go through call(),
// which sends the client id, and usually through ok(), which checks the status and parses the
// body. Entries are recognised by their media file, so the names given to feed() come back from
// job_files().
const char* CLIENT = "client-aaaa";
// A second client, used to show that subscriptions belong to the client that made them.
const char* OTHER = "client-bbbb";

class SubscriptionTest : public ::testing::Test {
  protected:
    // One short file for each entry name the tests use; a feed entry "d" links to d.mp3.
    static void SetUpTestSuite() {
        media_ = new TempDir;
        for (const char* name : {"a", "b", "c", "d", "e"})
            make_tone(*media_ / (std::string(name) + ".mp3"), 1, {"-b:a", "64k"});
    }
    static void TearDownTestSuite() { delete media_; }
    // Held by pointer so that a test can destroy the platform halfway and see how the server copes
    // with one that is gone.
    void SetUp() override { platform_ = std::make_unique<FakePlatform>(media_->path()); }

    /// The feed with the named files as its entries, newest first as channels list them.
    void feed(std::initializer_list<const char*> names) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const char* n : names)
            items.emplace_back(std::string("Folge ") + n, std::string(n) + ".mp3");
        platform_->feed("/feed.xml", items);
    }

    // Unknown method names fall through to POST, and GET and DELETE ignore the body. The read
    // timeout is long because subscribing and checking answer only after the feed has been listed.
    static httplib::Result call(ServerProcess& s, const std::string& method,
                                const std::string& path, const json& body = json::object(),
                                const char* client = CLIENT) {
        auto c = s.client();
        c.set_read_timeout(120, 0);
        httplib::Headers headers{{"X-Client-Id", client}};
        if (method == "GET") return c.Get(path, headers);
        if (method == "DELETE") return c.Delete(path, headers);
        if (method == "PATCH") return c.Patch(path, headers, body.dump(), "application/json");
        return c.Post(path, headers, body.dump(), "application/json");
    }
    // Expected refusals pass their status here too, so the error text can be read from the result.
    // A body that is no JSON gives a discarded value instead of an exception.
    static json ok(httplib::Result r, int status = 200) {
        EXPECT_TRUE(r);
        if (!r) return nullptr;
        EXPECT_EQ(r->status, status) << r->body;
        return json::parse(r->body, nullptr, false);
    }
    // With `existing` false the entries already in the feed are only remembered; with true they
    // are queued as well.
    json subscribe(ServerProcess& s, bool existing = false) {
        return ok(call(s, "POST", "/api/subscriptions",
                       {{"url", platform_->url("/feed.xml")},
                        {"auto_meta", false},
                        {"interval_minutes", 60},
                        {"download_existing", existing}}));
    }
    /// The client's jobs, by the media file each one loads.
    static std::vector<std::string> job_files(ServerProcess& s) {
        std::vector<std::string> files;
        for (const auto& j : json::parse(s.client().Get("/api/downloads?c=client-aaaa")->body)) {
            std::string url = j["url"];
            auto at = url.find("/media/");
            // "/media/" has 7 characters and a name such as "d.mp3" has 5, so ".../media/d.mp3"
            // gives "d.mp3". Any other URL is kept whole, so an unexpected job shows up in the
            // comparison.
            files.push_back(at == std::string::npos ? url : url.substr(at + 7, 5));
        }
        // Sorted so that the expected lists do not depend on the order of the queue.
        std::sort(files.begin(), files.end());
        return files;
    }

    static TempDir* media_;
    std::unique_ptr<FakePlatform> platform_;
};
TempDir* SubscriptionTest::media_ = nullptr;

TEST_F(SubscriptionTest, OnlyNewEntriesOfTheFeedBecomeDownloadsOfItsClient) {
    feed({"c", "b", "a"});
    ServerProcess s;
    json made = subscribe(s);
    EXPECT_EQ(made["name"], "Liste");
    EXPECT_EQ(made["last_new"], 0);
    EXPECT_EQ(made["interval_minutes"], 60);
    EXPECT_EQ(made["error"], "");
    std::string id = made["id"];
    EXPECT_TRUE(job_files(s).empty());

    feed({"e", "d", "c", "b", "a"});
    // Five entries less the three remembered when subscribing leaves d and e, so 2; the repeated
    // check below finds 0.
    json checked = ok(call(s, "POST", "/api/subscriptions/" + id + "/check"));
    EXPECT_EQ(checked["last_new"], 2);
    EXPECT_EQ(job_files(s), (std::vector<std::string>{"d.mp3", "e.mp3"}));
    EXPECT_EQ(ok(call(s, "POST", "/api/subscriptions/" + id + "/check"))["last_new"], 0);
    EXPECT_EQ(job_files(s).size(), 2u);

    // The same link once per client; another client neither sees nor reaches it.
    ok(call(s, "POST", "/api/subscriptions", {{"url", platform_->url("/feed.xml")}}), 409);
    EXPECT_EQ(ok(call(s, "GET", "/api/subscriptions", {}, OTHER)), json::array());
    // The answer is 404, the same as for an id that does not exist, so another client does not
    // learn that the subscription is there.
    for (const char* method : {"PATCH", "DELETE", "POST"}) {
        std::string path =
            "/api/subscriptions/" + id + (method == std::string("POST") ? "/check" : "");
        EXPECT_EQ(ok(call(s, method, path, {{"paused", true}}, OTHER), 404)["error"],
                  "Abo nicht gefunden")
            << method;
    }
    // Sent as the other client, which has no subscription to this link, so the duplicate rule
    // cannot interfere. A number outside the allowed range gives 400, a value of the wrong type
    // 422.
    ok(call(s, "POST", "/api/subscriptions",
            {{"url", platform_->url("/feed.xml")}, {"interval_minutes", 5}}, OTHER),
       400);
    ok(call(s, "POST", "/api/subscriptions",
            {{"url", platform_->url("/feed.xml")}, {"interval_minutes", "oft"}}),
       422);

    // An unknown quality is not refused but replaced by "best", while the valid members of the
    // same request are applied.
    json paused = ok(call(s, "PATCH", "/api/subscriptions/" + id,
                          {{"paused", true}, {"fmt", "flac"}, {"quality", "x"}}));
    EXPECT_TRUE(paused["paused"]);
    EXPECT_TRUE(paused["next_check"].is_null());
    EXPECT_EQ(paused["fmt"], "flac");
    EXPECT_EQ(paused["quality"], "best");

    // The platform is gone: the check fails, the subscription stays and says why.
    platform_.reset();
    // The request itself still succeeds with 200 although the listing failed; the reason travels
    // in the subscription. It also works while paused, as pausing stops only the planned checks.
    json failed = ok(call(s, "POST", "/api/subscriptions/" + id + "/check"));
    EXPECT_NE(failed["error"], "");
    EXPECT_NE(failed["hint"], "");
    json listed = ok(call(s, "GET", "/api/subscriptions"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["error"], failed["error"]);

    EXPECT_EQ(ok(call(s, "DELETE", "/api/subscriptions/" + id)), json({{"ok", true}}));
    EXPECT_EQ(ok(call(s, "GET", "/api/subscriptions")), json::array());
}

TEST_F(SubscriptionTest, DownloadExistingAddsTheEntriesTheFeedHasNow) {
    feed({"c", "b", "a"});
    ServerProcess s;
    // The same three entries that gave 0 without download_existing count as new here.
    EXPECT_EQ(subscribe(s, true)["last_new"], 3);
    EXPECT_EQ(job_files(s), (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3"}));
    // A link that is no list cannot be subscribed, and nothing is kept of it.
    ok(call(s, "POST", "/api/subscriptions", {{"url", platform_->media_url("a.mp3")}}), 400);
    EXPECT_EQ(ok(call(s, "GET", "/api/subscriptions")).size(), 1u);
}

TEST_F(SubscriptionTest, AServerKilledAfterACheckAddsNothingTwiceWhenItComesBack) {
    feed({"b", "a"});
    TempDir root;
    std::string id;
    {
        ServerProcess first({.root = root.path()});
        id = subscribe(first)["id"];
        feed({"d", "c", "b", "a"});
        EXPECT_EQ(ok(call(first, "POST", "/api/subscriptions/" + id + "/check"))["last_new"], 2);
        // SIGKILL leaves no chance to save on exit, so what the check found must already be on
        // disk when its answer arrives.
        ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
        first.stop();
    }
    ServerProcess second({.root = root.path()});
    feed({"e", "d", "c", "b", "a"});
    // Only e is new. Had the first server lost its memory of c and d, this would be 3 and they
    // would be queued twice.
    EXPECT_EQ(ok(call(second, "POST", "/api/subscriptions/" + id + "/check"))["last_new"], 1);
    EXPECT_EQ(job_files(second), (std::vector<std::string>{"c.mp3", "d.mp3", "e.mp3"}));
}

TEST_F(SubscriptionTest, TheWebsiteRefusesSubscriptions) {
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}}});
    // The id belongs to no subscription, so 403 rather than 404 shows that the mode is checked
    // before the lookup.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/subscriptions"},
             {"POST", "/api/subscriptions"},
             {"PATCH", "/api/subscriptions/abcdef012345"},
             {"DELETE", "/api/subscriptions/abcdef012345"},
             {"POST", "/api/subscriptions/abcdef012345/check"}}) {
        EXPECT_EQ(ok(call(s, method, path, {{"url", platform_->url("/feed.xml")}}), 403)["error"],
                  "Nur in der lokalen Version verfügbar")
            << method << " " << path;
    }
    EXPECT_FALSE(fs::exists(s.data_dir() / "subscriptions.json"));
}

TEST_F(SubscriptionTest, ABrokenFileIsKeptAsideAndTheServerStarts) {
    TempDir root;
    // Cut off in the middle of an object, as an interrupted write might leave it.
    write_text(root / "data" / "subscriptions.json", "[{\"id\": \"abc\", \"client\": ");
    ServerProcess s({.root = root.path()});
    EXPECT_EQ(ok(call(s, "GET", "/api/subscriptions")), json::array());
    int kept = 0;
    for (const auto& e : fs::directory_iterator(s.data_dir())) {
        if (e.path().filename().string().starts_with("subscriptions.json.broken-")) {
            ++kept;
            // The copy must match the original text exactly, so that its contents can still be
            // recovered by hand.
            EXPECT_EQ(read_file(e.path()), "[{\"id\": \"abc\", \"client\": ");
        }
    }
    EXPECT_EQ(kept, 1);
    // The next change writes a whole file again.
    feed({"a"});
    subscribe(s);
    EXPECT_EQ(json::parse(read_file(s.data_dir() / "subscriptions.json").value_or("")).size(), 1u);
}

}  // namespace
}  // namespace velunor::testing
