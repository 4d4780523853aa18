// Subscriptions against a scripted queue and a clock moved by hand.
#include "subscriptions/subscriptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/user_error.h"
#include "subscriptions/store.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace velunor::subscriptions {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velunor::testing::FakeClock;
using velunor::testing::TempDir;
using namespace std::chrono_literals;

const std::string CLIENT = "client-aaaa";

/// The queue as a subscription sees it: lists that the test sets, the links added,
/// and what subscriptions.json held at the moment of each add.
class ScriptedQueue final : public SubscriptionQueue {
  public:
    // The path must be the one the Subscriptions object saves to, or file_at_add would record
    // nothing of use.
    explicit ScriptedQueue(std::filesystem::path file) : file_(std::move(file)) {}

    // A url without an entry here is reported as no playlist.
    std::map<std::string, std::vector<std::string>> lists;  ///< url -> entry names
    std::optional<std::string> list_failure;
    std::optional<std::string> add_failure;
    std::vector<std::string> added;
    std::vector<downloader::NewJobs> options;
    std::vector<std::string> file_at_add;

    /// Set: a listing lasts until the caller stops it, as a slow engine call would.
    std::atomic<bool> hold_list{false};
    mutable std::mutex mutex;  ///< for tests that read while the thread works

    // The wait comes before the lock, so a test can still take the mutex while a listing is held
    // up.
    downloader::Listing list(const std::string& url, const std::function<bool()>& stop) override {
        while (hold_list && !stop()) std::this_thread::sleep_for(5ms);
        // Still set after the loop means the caller's stop ended the wait; a test that clears
        // hold_list instead gets a normal listing.
        if (hold_list)
            throw UserError(ErrorKind::Busy,
                            "Der Server ist gerade ausgelastet – bitte später erneut versuchen.");
        std::lock_guard lock(mutex);
        if (list_failure)
            throw UserError(ErrorKind::BadInput, UserMessage::format("{}", *list_failure),
                            *list_failure);
        downloader::Listing listing;
        listing.title = "Kanal";
        listing.playlist = lists.count(url) > 0;
        for (const auto& name : lists[url])
            listing.entries.push_back({.id = name, .url = "https://media.test/" + name});
        return listing;
    }
    void add(const std::string& client, const std::vector<std::string>& links,
             const downloader::NewJobs& o) override {
        std::lock_guard lock(mutex);
        // Recorded before the possible failure, so a refused add leaves its snapshot as well. A
        // file that doesn't exist yet is recorded as empty text.
        file_at_add.push_back(read_file(file_).value_or(""));
        // Thrown before anything is stored: a refused add leaves no links behind, as the test of
        // failed checks relies on.
        if (add_failure) throw UserError(ErrorKind::StorageFailed, "Platte voll");
        EXPECT_EQ(client, CLIENT);
        added.insert(added.end(), links.begin(), links.end());
        options.push_back(o);
    }
    // The links of earlier adds, or those a test put there by hand to play a queue that survived a
    // crash.
    std::vector<std::string> links(const std::string&) override {
        std::lock_guard lock(mutex);
        return added;
    }

  private:
    std::filesystem::path file_;
};

class SubscriptionsTest : public ::testing::Test {
  protected:
    // Builds a new object on the same file, queue and clock, so a second call stands for a
    // restart. In "subs = open()" the new object reads the file before the old one is destroyed;
    // whatever it should find must already be saved by then. The thread is not started, so tests
    // call the checks themselves.
    std::unique_ptr<Subscriptions> open() {
        SubscriptionSettings settings;
        settings.file = dir_ / "subscriptions.json";
        settings.clock = clock_;
        return std::make_unique<Subscriptions>(settings, queue_);
    }
    // Returns the new id. The interval of 60 minutes is what the tests measure their clock steps
    // against.
    std::string create(Subscriptions& subs, const std::string& url, bool existing = false) {
        NewSubscription request{.url = url, .kind = "video", .fmt = "mkv", .quality = "720"};
        request.download_existing = existing;
        request.interval_minutes = 60;
        return subs.create(CLIENT, request)["id"];
    }

    // Declared first because the initializer of queue_ uses the folder; being destroyed last, it
    // also outlasts the queue.
    TempDir dir_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<ScriptedQueue> queue_ =
        std::make_shared<ScriptedQueue>(dir_ / "subscriptions.json");
};

TEST_F(SubscriptionsTest, OnlyEntriesThatAppearAfterCreationAreAddedOnceWithTheOptions) {
    auto subs = open();
    queue_->lists["https://site.test/list"] = {"a", "b", "c"};
    std::string id = create(*subs, " https://site.test/list ");
    // Entries present at creation are noted as seen, not downloaded.
    EXPECT_TRUE(queue_->added.empty());

    // Not due before its interval; then the two new entries, in list order.
    queue_->lists["https://site.test/list"] = {"e", "d", "a", "b", "c"};
    // Created at minute 0 with 60 minutes between checks: at minute 59 nothing is due, and two
    // hours later, at minute 179, one check is.
    clock_->advance(59min);
    EXPECT_FALSE(subs->check_due());
    clock_->advance(2h);
    EXPECT_TRUE(subs->check_due());
    EXPECT_THAT(queue_->added, ElementsAre("https://media.test/e", "https://media.test/d"));
    // Both links came in a single add, with one set of options.
    ASSERT_EQ(queue_->options.size(), 1u);
    EXPECT_EQ(queue_->options[0].kind, "video");
    EXPECT_EQ(queue_->options[0].fmt, "mkv");
    EXPECT_EQ(queue_->options[0].quality, "720");
    nlohmann::json view = subs->list(CLIENT)[0];
    EXPECT_EQ(view["last_new"], 2);
    EXPECT_EQ(view["name"], "Kanal");
    EXPECT_EQ(view["last_checked"], clock_->wall());

    // The seen ids survive a restart: checking again adds nothing.
    subs = open();
    // The list is unchanged since the last check, so anything added now would mean that the seen
    // ids were not read back.
    subs->check_now(CLIENT, id);
    EXPECT_EQ(queue_->added.size(), 2u);
    EXPECT_EQ(subs->list(CLIENT)[0]["last_new"], 0);

    // Another client sees none of it and reaches nothing by its id.
    EXPECT_TRUE(subs->list("client-bbbb").empty());
    // A foreign id fails like an unknown one would, and the count at the end shows that the
    // refused remove took nothing away.
    EXPECT_THROW(subs->check_now("client-bbbb", id), UserError);
    EXPECT_THROW(subs->remove("client-bbbb", id), UserError);
    EXPECT_EQ(subs->list(CLIENT).size(), 1u);
}

TEST_F(SubscriptionsTest, EntriesAreWrittenDownBeforeTheQueueHearsOfThem) {
    auto subs = open();
    queue_->lists["https://site.test/list"] = {"a"};
    std::string id = create(*subs, "https://site.test/list");
    queue_->lists["https://site.test/list"] = {"b", "c", "a"};
    subs->check_now(CLIENT, id);
    // Creation added nothing, so the one snapshot belongs to the check below it.
    ASSERT_EQ(queue_->file_at_add.size(), 1u);
    // Taken while add was running: b and c are already saved as pending. Without that order a
    // crash between add and save would leave no trace of what was handed over.
    nlohmann::json on_disk = nlohmann::json::parse(queue_->file_at_add[0])[0];
    EXPECT_EQ(on_disk["pending"].size(), 2u);
    EXPECT_EQ(on_disk["pending"][0]["url"], "https://media.test/b");
    nlohmann::json after = nlohmann::json::parse(*read_file(subs->file()))[0];
    EXPECT_TRUE(after["pending"].empty());
    // After the add the pending entries move behind the older ids in seen, in list order.
    EXPECT_EQ(after["seen"], nlohmann::json({"a", "b", "c"}));
}

TEST_F(SubscriptionsTest, AfterACrashAPendingEntryIsAddedOnlyWhenTheQueueLacksIt) {
    // A crash after the queue took "b" but before the subscription noted it as seen;
    // "c" never reached the queue.
    Subscription s;
    s.id = "abcdef012345";
    s.client = CLIENT;
    s.url = "https://site.test/list";
    s.seen = {"a"};
    // Both are still pending, so the next check has to ask the queue for its links before adding:
    // b is there and is just noted, c is added.
    s.pending = {{"b", "https://media.test/b"}, {"c", "https://media.test/c"}};
    s.next_check = clock_->wall() + 3600;
    save_subscriptions(dir_ / "subscriptions.json", {s});
    queue_->added = {"https://media.test/b"};
    // The list shows b and c too, so they are both pending and new by the seen ids; each may still
    // reach the queue once at most.
    queue_->lists[s.url] = {"c", "b", "a"};

    auto subs = open();
    subs->check_now(CLIENT, s.id);
    EXPECT_THAT(queue_->added, ElementsAre("https://media.test/b", "https://media.test/c"));
    nlohmann::json after = nlohmann::json::parse(*read_file(subs->file()))[0];
    EXPECT_TRUE(after["pending"].empty());
    // a from before, plus b and c, whichever way they were settled.
    EXPECT_EQ(after["seen"].size(), 3u);
}

TEST_F(SubscriptionsTest, AFailedCheckKeepsTheSubscriptionAndTellsWhy) {
    auto subs = open();
    queue_->lists["https://site.test/list"] = {"a"};
    std::string id = create(*subs, "https://site.test/list");

    queue_->list_failure = "ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found";
    // A failed listing doesn't throw out of check_now; it comes back as error and hint in the
    // subscription's view.
    nlohmann::json failed = subs->check_now(CLIENT, id);
    EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("404"));
    EXPECT_FALSE(failed["hint"].get<std::string>().empty());
    // The next check is still planned, so a failure doesn't end the subscription.
    EXPECT_GT(failed["next_check"].get<double>(), clock_->wall());

    // A queue that refuses the new entries leaves them unseen for the next check.
    queue_->list_failure.reset();
    queue_->lists["https://site.test/list"] = {"b", "a"};
    queue_->add_failure = "full";
    // The message of the queue's exception becomes the error text unchanged.
    EXPECT_EQ(subs->check_now(CLIENT, id)["error"], "Platte voll");
    queue_->add_failure.reset();
    nlohmann::json fine = subs->check_now(CLIENT, id);
    // A check that succeeds clears the error and hint of the one before.
    EXPECT_EQ(fine["error"], "");
    EXPECT_EQ(fine["hint"], "");
    EXPECT_THAT(queue_->added, ElementsAre("https://media.test/b"));
}

TEST_F(SubscriptionsTest, CreationChecksTheLinkAndCanTakeTheExistingEntries) {
    auto subs = open();
    // "a" is listed twice and must be added once, which gives the count of 2 below.
    queue_->lists["https://site.test/list"] = {"a", "b", "a"};
    create(*subs, "https://site.test/list", true);
    EXPECT_THAT(queue_->added, ElementsAre("https://media.test/a", "https://media.test/b"));
    EXPECT_EQ(subs->list(CLIENT)[0]["last_new"], 2);

    struct Case {
        std::string url;
        long long interval;
        ErrorKind kind;
    };
    // /single has no list in the queue and is refused as no playlist. The list2 rows have a valid
    // list, so the interval alone decides: 14 is one below the 15 minutes that a later test
    // accepts, and 43201 is too long.
    for (const Case& c : {Case{"https://site.test/list", 60, ErrorKind::Conflict},
                          Case{"HTTPS://site.test/other", 60, ErrorKind::BadInput},
                          Case{"site.test/other", 60, ErrorKind::BadInput},
                          Case{"https://site.test/single", 60, ErrorKind::BadInput},
                          Case{"https://site.test/list2", 14, ErrorKind::BadInput},
                          Case{"https://site.test/list2", 43201, ErrorKind::BadInput}}) {
        queue_->lists["https://site.test/list2"] = {"x"};
        try {
            subs->create(CLIENT, {.url = c.url, .interval_minutes = c.interval});
            ADD_FAILURE() << c.url << " " << c.interval << " was accepted";
        } catch (const UserError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.url << " " << c.interval << ": " << e.what();
        }
    }
    // None of the six refused requests left a record behind.
    EXPECT_EQ(subs->list(CLIENT).size(), 1u);
    // Options outside the lists are made valid as the queue makes them.
    nlohmann::json made = subs->create(
        CLIENT, {.url = "https://site.test/list2", .kind = "film", .fmt = "x", .quality = "y"});
    // Unknown values are replaced, not refused: "film" becomes audio, and format and quality then
    // fall to mp3 and 320.
    EXPECT_EQ(made["kind"], "audio");
    EXPECT_EQ(made["fmt"], "mp3");
    EXPECT_EQ(made["quality"], "320");
    EXPECT_EQ(made["interval_minutes"], DEFAULT_INTERVAL_MINUTES);
}

TEST_F(SubscriptionsTest, PausedSubscriptionsWaitAndChangesAreKept) {
    auto subs = open();
    queue_->lists["https://site.test/list"] = {"a"};
    std::string id = create(*subs, "https://site.test/list");
    // Fields left out of a change keep their value; here pause and interval change together.
    subs->change(CLIENT, id, {.paused = true, .interval_minutes = 15});
    queue_->lists["https://site.test/list"] = {"b", "a"};
    clock_->advance(10h);
    // Ten hours are many times the 15 minutes, so the pause alone holds the check back.
    EXPECT_FALSE(subs->check_due());
    EXPECT_TRUE(subs->list(CLIENT)[0]["next_check"].is_null());
    // Refused as a whole: the reopened object below still shows 15.
    EXPECT_THROW(subs->change(CLIENT, id, {.interval_minutes = 5}), UserError);

    subs = open();
    EXPECT_EQ(subs->list(CLIENT)[0]["interval_minutes"], 15);
    subs->change(CLIENT, id, {.paused = false});
    // Due at once after the pause ends, without moving the clock, because the planned time passed
    // long ago.
    EXPECT_TRUE(subs->check_due());
    EXPECT_THAT(queue_->added, ElementsAre("https://media.test/b"));
    subs->remove(CLIENT, id);
    // Read by a fresh object, so the removal must have reached the file.
    EXPECT_TRUE(open()->list(CLIENT).empty());
}

TEST_F(SubscriptionsTest, TheThreadChecksWhatIsDueAndItsStopEndsAListingUnderWay) {
    SubscriptionSettings settings;
    settings.file = dir_ / "subscriptions.json";
    settings.clock = clock_;
    // Both delays are real time, which the fake clock can't shorten; zero keeps the test quick.
    settings.first_delay = 0ms;
    settings.spacing = 0ms;
    auto subs = std::make_unique<Subscriptions>(settings, queue_);
    subs->start();
    queue_->lists["https://site.test/list"] = {"a"};
    create(*subs, "https://site.test/list");  // on the thread, waited for
    {
        // The thread may be inside list() from now on, so the lists are changed under the queue's
        // lock.
        std::lock_guard lock(queue_->mutex);
        queue_->lists["https://site.test/list"] = {"b", "a"};
    }
    clock_->advance(3h);
    // Copies the links under the lock, so the loop below never reads the vector while the thread
    // appends to it.
    auto added = [&] {
        std::lock_guard lock(queue_->mutex);
        return queue_->added;
    };
    // The thread looks at the wall clock once a minute; a change makes it look at once.
    subs->change(CLIENT, subs->list(CLIENT)[0]["id"], {.auto_meta = false});
    // Waits for at most 200 times 50 ms, ten seconds, and ends as soon as a link arrives.
    for (int i = 0; i < 200 && added().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_THAT(added(), ElementsAre("https://media.test/b"));
    // The check that the change set off already used the changed option.
    EXPECT_FALSE(queue_->options.back().auto_meta);

    // From here a listing lasts until it is told to stop, so the create on the second thread hangs
    // inside it.
    queue_->hold_list = true;
    std::thread caller(
        [&] { EXPECT_THROW(subs->create(CLIENT, {.url = "https://site.test/other"}), UserError); });
    // Gives the caller time to get into the listing. Should it be slower, its create still throws,
    // as the one after stop() shows.
    std::this_thread::sleep_for(100ms);
    // Has to end the held listing; otherwise the join below would wait forever.
    subs->stop();
    caller.join();
    EXPECT_THROW(subs->create(CLIENT, {.url = "https://site.test/third"}), UserError);
}

TEST_F(SubscriptionsTest, ABrokenFileIsKeptAsideWithTheRecordsBeforeTheFault) {
    Subscription good;
    good.id = "000000000001";
    good.client = CLIENT;
    good.url = "https://site.test/list";
    // The first record is complete, the second has nothing but an id, so reading fails after one
    // good subscription.
    std::string text = "[" + good.to_json().dump() + ", {\"id\": \"x\"}]";
    velunor::testing::write_text(dir_ / "subscriptions.json", text);
    auto subs = open();
    EXPECT_EQ(subs->list(CLIENT).size(), 1u);
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        // The rest of the name varies, so the copy is found by its prefix; it must hold the broken
        // text byte for byte.
        if (e.path().filename().string().starts_with("subscriptions.json.broken-")) {
            ++kept;
            EXPECT_EQ(read_file(e.path()), text);
        }
    }
    EXPECT_EQ(kept, 1);
}

TEST(SubscriptionRecord, SeenIdsAreBoundedButTheListedOnesStay) {
    Subscription s;
    std::vector<std::string> old;
    for (std::size_t i = 0; i < MAX_SEEN; ++i) old.push_back("old" + std::to_string(i));
    // Fills the record exactly to its limit, so any further id has to push one out.
    s.remember(old, {});
    // The list still shows the two oldest ids: two others make room for the new ones.
    s.remember({"new1", "new2"}, {"old0", "old1", "new1", "new2"});
    // old0 and old1 are the oldest but still listed: dropped, they would look new at the next
    // check. So old2 and old3 go, and old4 moves up to index 2.
    ASSERT_EQ(s.seen.size(), MAX_SEEN);
    EXPECT_EQ(s.seen[0], "old0");
    EXPECT_EQ(s.seen[1], "old1");
    EXPECT_EQ(s.seen[2], "old4");
    EXPECT_EQ(s.seen.back(), "new2");
}

}  // namespace
}  // namespace velunor::subscriptions
