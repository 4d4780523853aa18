// Polls of the download and conversion lists over loopback: conditional requests and
// the changes after a tag, merged the way the browser merges them, after every kind of
// step of the queue and the converter.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/files.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/server_process.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Plays the browser's part: a `Poller` keeps the last tag and a list, sends the tag with each poll
// and merges the changes it gets back. `run_steps` performs one action at a time on the queue or
// the converter, polls until its end shows, and compares what the polls named with what the step
// should have changed. It then holds the merged list against a plain request, which is meaningful
// only at the same tag. The steps of a table build on each other, since they share the server, the
// poller and the jobs left by the steps before.
const char* CLIENT = "client-poll-aaaa";
// A second visitor, whose work must never show up in the first one's list or move its tag.
const char* OTHER = "client-poll-bbbb";

using Ids = std::set<std::string>;

/// What the browser keeps of a list: the last tag and the list merged from answers.
class Poller {
  public:
    // Keeps a reference, so the server has to outlive the poller. The tag starts empty, which
    // makes the first poll a plain request for the whole list.
    Poller(ServerProcess& s, std::string path) : s_(s), path_(std::move(path)) {}

    // Holds what one poll told, or through `add` the sum of several. A status of 0 means that no
    // answer came.
    struct Answer {
        int status = 0;
        bool full = false;
        Ids changed;
        std::vector<std::string> removed;
        bool order = false;
    };

    /// One poll with `If-None-Match` and `since`, merged into the list.
    Answer poll() {
        httplib::Headers headers{{"X-Client-Id", CLIENT}};
        std::string path = path_;
        // The header lets the server answer 304 when nothing is new, and `since` names the state
        // the differences are to start from. The tag is stored bare: the header needs quotes
        // around it, the query does not.
        if (!tag_.empty()) {
            headers.emplace("If-None-Match", '"' + tag_ + '"');
            path += "?since=" + tag_;
        }
        auto r = s_.client().Get(path, headers);
        Answer a;
        if (!r) {
            ADD_FAILURE() << "no answer";
            return a;
        }
        a.status = r->status;
        // Not modified: the list and the tag stay as they are, and the answer must repeat that tag
        // and carry no body.
        if (r->status == 304) {
            EXPECT_TRUE(r->body.empty());
            EXPECT_EQ(r->get_header_value("ETag"), '"' + tag_ + '"');
            return a;
        }
        EXPECT_EQ(r->status, 200) << r->body;
        json body = json::parse(r->body);
        if (tag_.empty()) {  // the first poll: the plain list
            // Without `since` the body is a bare array, with the tag only in the header. It counts
            // as a full answer in which each item is new.
            items_ = body.get<std::vector<json>>();
            a.full = true;
            for (const auto& item : items_) a.changed.insert(item["id"]);
        } else {
            // The tag in the header and the one in the body must agree, or the next poll would
            // start from a different state than the one merged here.
            EXPECT_EQ(r->get_header_value("ETag"), '"' + body["tag"].get<std::string>() + '"');
            a.full = body.value("full", false);
            a.removed = body["removed"].get<std::vector<std::string>>();
            a.order = body.contains("order");
            // Has to come after the fields above are filled, because the merge reads `full` and
            // `removed` from the answer.
            merge(body, a);
        }
        tag_ = r->get_header_value("ETag");
        // Takes off the quotes: a header of `"0-0-0"` has 7 characters, and substr(1, 5) leaves
        // 0-0-0.
        tag_ = tag_.substr(1, tag_.size() - 2);
        return a;
    }

    /// Polls until the merged list and a plain request show the same revision, and
    /// checks that they show the same list; the polls' changes go into `seen`.
    void expect_same_as_full(Answer& seen) {
        // A running job can change between the plain request and the last poll, and two different
        // states would not be comparable. So the lists are compared only when the tags match;
        // otherwise one more poll is merged and the plain request repeated, up to 100 times.
        for (int i = 0; i < 100; ++i) {
            auto r = s_.client().Get(path_, {{"X-Client-Id", CLIENT}});
            ASSERT_TRUE(r);
            if (r->get_header_value("ETag") == '"' + tag_ + '"') {
                EXPECT_EQ(json(items_), json::parse(r->body));
                return;
            }
            add(seen, poll());
        }
        ADD_FAILURE() << "the list never stood still";
    }

    // Changed ids form a set, so an item that changed in several polls counts once. Removed ids
    // are appended, so one reported twice appears twice and fails the comparison. The status is
    // not carried over.
    static void add(Answer& into, const Answer& a) {
        into.changed.insert(a.changed.begin(), a.changed.end());
        into.removed.insert(into.removed.end(), a.removed.begin(), a.removed.end());
        into.order = into.order || a.order;
        into.full = into.full || a.full;
    }

    // Points into the held list, so the pointer is good only until the next merge replaces that
    // list. Null if the id is not there.
    const json* item(const std::string& id) const {
        for (const auto& item : items_) {
            if (item["id"] == id) return &item;
        }
        return nullptr;
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& item : items_) out.push_back(item["id"]);
        return out;
    }
    const std::string& tag() const { return tag_; }

  private:
    // Rebuilds the list from the old items, the removals and the changes, in the order the answer
    // gives. A full answer starts from nothing and takes its order from `changed`; a partial one
    // without `order` keeps the present order.
    void merge(const json& body, Answer& a) {
        std::vector<std::string> order;
        // Must be read before the items are moved into the map: `ids` looks into the same items,
        // which are left empty by the move.
        if (!a.full)
            order = body.contains("order") ? body["order"].get<std::vector<std::string>>() : ids();
        std::map<std::string, json> by_id;
        if (!a.full) {
            for (auto& item : items_) {
                std::string id = item["id"];
                by_id[id] = std::move(item);
            }
        }
        for (const auto& id : a.removed) by_id.erase(id);
        for (const auto& item : body["changed"]) {
            // Replaces the whole item, or adds it if it is new; single fields are not merged.
            by_id[item["id"]] = item;
            if (a.full) order.push_back(item["id"]);
            // Each changed item once.
            EXPECT_TRUE(a.changed.insert(item["id"]).second) << item["id"];
        }
        std::vector<json> merged;
        for (const auto& id : order) {
            // Each id of the order must be known by now. If an answer removed or added an item
            // without sending a new order, the old one would be used: a removed id would fail
            // here, and an added one would be missing from the list.
            auto it = by_id.find(id);
            if (it == by_id.end()) {
                ADD_FAILURE() << "the order names an unknown id " << id;
                continue;
            }
            merged.push_back(it->second);
        }
        items_ = std::move(merged);
    }

    ServerProcess& s_;
    std::string path_;
    std::string tag_;
    std::vector<json> items_;
};

/// One step and what a poller must learn of it.
struct Step {
    // Only labels the failures through the trace in `run_steps`.
    const char* name;
    std::function<void()> act;
    /// The merged list shows the step's end (async steps take a few polls).
    std::function<bool(const Poller&)> ended;
    // Functions rather than values, as some ids exist only once the step has acted. They are
    // called after its end has been seen.
    std::function<Ids()> changed;
    std::function<std::vector<std::string>()> removed;
    bool order = false;
    /// Nothing at all changed: the first poll is answered 304.
    bool unchanged = false;
};

/// Runs the steps in turn: each step's polls together name exactly its changed and
/// removed items, and the merged list equals a plain request at the same tag.
void run_steps(Poller& p, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        Poller::Answer seen;
        // At least 60 seconds in 100 ms pauses before a step is given up.
        for (int i = 0; i < 600; ++i) {
            Poller::Answer a = p.poll();
            // Only the first poll is held to this, as it is the one that follows the action
            // directly.
            if (i == 0 && step.unchanged) {
                EXPECT_EQ(a.status, 304);
            }
            Poller::add(seen, a);
            if (step.ended(p)) break;
            std::this_thread::sleep_for(100ms);
        }
        // Asks the condition once more after the loop, so a condition must be repeatable and may
        // not use itself up. A fatal failure ends the table here, since later steps rely on this
        // one.
        ASSERT_TRUE(step.ended(p)) << json(p.ids()).dump();
        // May merge further polls into `seen`, so the comparisons below must come after it.
        p.expect_same_as_full(seen);
        // The whole list would hide which items changed; with a current tag, a step must get by on
        // differences alone.
        EXPECT_FALSE(seen.full);
        EXPECT_EQ(seen.changed, step.changed());
        EXPECT_EQ(seen.removed, step.removed());
        EXPECT_EQ(seen.order, step.order);
    }
}

// A failure is recorded but does not end the test. Without an answer the result is null, and a
// body that is not JSON comes back as a discarded value.
json post(ServerProcess& s, const std::string& path, const json& body,
          const char* client = CLIENT) {
    auto r = s.client().Post(path, {{"X-Client-Id", client}}, body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path << " " << (r ? r->body : "");
    return r ? json::parse(r->body, nullptr, false) : json();
}

/// A tag of another client, of the other list, from before a restart or made up is
/// never current and gives the whole list.
void expect_foreign_tags_give_everything(ServerProcess& s, const std::string& path,
                                         const std::string& other_path, const std::string& tag) {
    // A real tag that the server has just given to this same client, but for the other list.
    auto other_tag =
        s.client().Get(other_path, {{"X-Client-Id", CLIENT}})->get_header_value("ETag");
    other_tag = other_tag.substr(1, other_tag.size() - 2);
    for (auto [client, sent] : std::vector<std::pair<const char*, std::string>>{
             {OTHER, tag}, {CLIENT, other_tag}, {CLIENT, "0-0-0"}, {CLIENT, "unbekannt"}}) {
        auto r = s.client().Get(path + "?since=" + sent,
                                {{"X-Client-Id", client}, {"If-None-Match", '"' + sent + '"'}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << client << " " << sent;
        json body = json::parse(r->body);
        EXPECT_EQ(body["full"], true) << client << " " << sent;
        // Compared with what this client gets from a plain request, so the list must have come to
        // rest before the call.
        EXPECT_EQ(body["changed"],
                  json::parse(s.client().Get(path, {{"X-Client-Id", client}})->body));
    }
}

// Four held jobs for one client and one for another. The big file is taken through start, pause,
// resume, cancel, retry and removal, and a small one through a finished download, a deleted file
// and clearing.
TEST(Poll, DownloadChangesNameExactlyWhatEachStepChanged) {
    TempDir media;
    make_tone(media / "song.mp3", 2, {"-b:a", "128k"});
    make_tone(media / "other.mp3", 2, {"-b:a", "128k"});
    // 90 seconds at 192 kbit/s come to about 2.16 MB; together with the throttle, that keeps the
    // download running while it is paused, resumed and cancelled.
    make_tone(media / "big.mp3", 90, {"-b:a", "192k"});
    FakePlatform platform(media.path());
    platform.throttle(100000);
    ServerProcess s;

    std::vector<std::string> a;
    // The order matters: a[0] is the big file. The last link repeats the second, yet it must
    // become a job of its own with its own id.
    for (const char* name : {"big.mp3", "song.mp3", "other.mp3", "song.mp3"}) {
        a.push_back(post(
            s, "/api/downloads",
            {{"urls", {platform.media_url(name)}}, {"hold", true}, {"auto_meta", false}})[0]["id"]);
    }
    std::string others =
        post(s, "/api/downloads", {{"urls", {platform.media_url("song.mp3")}}, {"hold", true}},
             OTHER)[0]["id"];
    Poller p(s, "/api/downloads");
    // Waits until the four jobs are ready, so that no late change from resolving falls into the
    // first step, which expects a 304. The count of exactly four also shows that the other
    // client's job is not listed.
    for (int i = 0; i < 600; ++i) {
        p.poll();
        bool ready = p.ids().size() == 4;
        for (const auto& id : a) ready = ready && p.item(id) && (*p.item(id))["status"] == "ready";
        if (ready) break;
        std::this_thread::sleep_for(100ms);
    }
    auto status_is = [](const std::string& id, const char* status) {
        return [id, status](const Poller& p) {
            // A job that is not listed counts as not there yet, so the wait goes on instead of
            // following a null pointer.
            return p.item(id) && (*p.item(id))["status"] == status;
        };
    };
    auto only = [](std::string id) { return [id] { return Ids{id}; }; };
    auto none = [] { return Ids{}; };
    auto kept = [] { return std::vector<std::string>{}; };
    auto gone = [](std::string id) { return [id] { return std::vector<std::string>{id}; }; };
    // Path and body are copied into the step, since the arguments are gone by the time it runs;
    // only the server is held by reference.
    auto act = [&](std::string path, json body = json::object()) {
        return [&s, path, body] { post(s, path, body); };
    };
    // Set while "start" is being watched and read by the next step, which waits for a higher
    // value. Both steps hold it by reference.
    double progress = 0;
    std::string added;
    const std::string d = "/api/downloads/";

    // After a[0] is removed, the list is a[1], a[2], a[3]. The reorder turns it into a[3], a[2],
    // a[1], and clearing takes a[1] off the end. Moving a row would break the lists the later ones
    // expect. Adding, removing and reordering must each bring a new order; a change of state must
    // not.
    std::vector<Step> steps = {
        {"nothing", [] {}, [](const Poller&) { return true; }, none, kept, false, true},
        // Other visitors' work moves the queue's revision, not this client's tag.
        {"another client's step", [&] { post(s, d + others + "/start", json::object(), OTHER); },
         [](const Poller&) { return true; }, none, kept, false, true},
        {"options",
         act(d + a[0] + "/options", {{"kind", "audio"}, {"fmt", "mp3"}, {"quality", "192"}}),
         [&](const Poller& p) { return (*p.item(a[0]))["quality"] == "192"; }, only(a[0]), kept},
        {"start", act(d + a[0] + "/start"),
         [&](const Poller& p) {
             progress = (*p.item(a[0]))["progress"];
             return (*p.item(a[0]))["status"] == "running" && progress > 0;
         },
         only(a[0]), kept},
        {"a progress step", [] {},
         [&](const Poller& p) { return (*p.item(a[0]))["progress"] > progress; }, only(a[0]), kept},
        {"pause", act(d + a[0] + "/pause"), status_is(a[0], "paused"), only(a[0]), kept},
        {"resume", act(d + a[0] + "/resume"), status_is(a[0], "running"), only(a[0]), kept},
        {"cancel", act(d + a[0] + "/cancel"), status_is(a[0], "cancelled"), only(a[0]), kept},
        {"retry", act(d + a[0] + "/retry"), status_is(a[0], "running"), only(a[0]), kept},
        {"remove", act(d + a[0] + "/remove"), [&](const Poller& p) { return !p.item(a[0]); }, none,
         gone(a[0]), true},
        {"start to the end", act(d + a[1] + "/start"), status_is(a[1], "done"), only(a[1]), kept},
        {"reorder", act(d + "reorder", {{"ids", {a[3], a[2], a[1]}}}),
         [&](const Poller& p) {
             return p.ids() == std::vector<std::string>{a[3], a[2], a[1]};
         },
         none, kept, true},
        {"finished file deleted",
         [&] { fs::remove(s.output_dir() / (*p.item(a[1]))["filename"].get<std::string>()); },
         [&](const Poller& p) { return (*p.item(a[1]))["missing"] == true; }, only(a[1]), kept},
        {"clear finished", act(d + "bulk/clear"), [&](const Poller& p) { return !p.item(a[1]); },
         none, gone(a[1]), true},
        {"add",
         [&] {
             added = post(s, "/api/downloads",
                          {{"urls", {platform.media_url("other.mp3")}}, {"hold", true}})[0]["id"];
         },
         [&](const Poller& p) { return p.item(added) && (*p.item(added))["status"] == "ready"; },
         [&] { return Ids{added}; }, kept, true},
    };
    // Returns with the list at rest, which the comparison of whole lists in the next call needs.
    run_steps(p, steps);
    expect_foreign_tags_give_everything(s, "/api/downloads", "/api/convert", p.tag());
}

TEST(Poll, ConversionChangesNameExactlyWhatEachStepChanged) {
    TempDir media;
    make_tone(media / "tone.wav", 1.0);
    // Thirty seconds of moving picture, turned into webm later, last long enough to be seen
    // running, making progress and being cancelled. The one-second tone is simply left to finish.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=30", "-c:v", "libx264",
            "-preset", "ultrafast", (media / "long.mp4").string()});
    ServerProcess s;
    // Stores the new task's id through the pointer when the step runs; the variable behind it has
    // to live as long as the table.
    auto upload = [&s, &media](std::string* id, std::string name = "tone.wav",
                               std::string target = "mp3") {
        return [&s, &media, id, name, target] {
            httplib::MultipartFormDataItems items{
                {"target", target, "", ""},
                {"files", *read_file(media / name), name, "application/octet-stream"}};
            auto r = s.client().Post("/api/convert", {{"X-Client-Id", CLIENT}}, items);
            ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
            // The id is taken from the first element, either of a bare array or of the `tasks`
            // list inside an object.
            json body = json::parse(r->body);
            *id = (body.is_array() ? body[0] : body["tasks"][0])["id"];
        };
    };
    std::string first, second, long_one;
    // Holds the id by reference, unlike the download test: the variable is still empty when the
    // table is built and gets its value only from the upload. A copy would look for an empty id
    // for ever.
    auto done = [](const std::string& id) {
        return [&id](const Poller& p) { return p.item(id) && (*p.item(id))["status"] == "done"; };
    };
    // By reference for the same reason; the address is put together when the step runs, not when
    // the table is built.
    auto action = [&s](const std::string& id, const char* what) {
        return [&s, &id, what] {
            auto r = s.client().Post("/api/convert/" + id + "/" + what, {{"X-Client-Id", CLIENT}},
                                     "", "application/json");
            ASSERT_TRUE(r && r->status == 200);
        };
    };
    double progress = 0;
    Poller p(s, "/api/convert");
    // Takes the tag of the still empty list, so that the first step already asks for differences.
    p.poll();
    // Uploading gives a new item and with it a new order, whereas progress and cancelling change
    // the item alone. The long conversion must not finish before it is cancelled, so its three
    // steps belong together.
    std::vector<Step> steps = {
        {"nothing", [] {}, [](const Poller&) { return true; }, [] { return Ids{}; },
         [] { return std::vector<std::string>{}; }, false, true},
        {"another client's conversion",
         [&] {
             httplib::MultipartFormDataItems items{
                 {"target", "mp3", "", ""},
                 {"files", *read_file(media / "tone.wav"), "tone.wav", "application/octet-stream"}};
             auto r = s.client().Post("/api/convert", {{"X-Client-Id", OTHER}}, items);
             ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
         },
         [](const Poller&) { return true; }, [] { return Ids{}; },
         [] { return std::vector<std::string>{}; }, false, true},
        {"add", upload(&first), done(first), [&] { return Ids{first}; },
         [] { return std::vector<std::string>{}; }, true},
        {"add another", upload(&second), done(second), [&] { return Ids{second}; },
         [] { return std::vector<std::string>{}; }, true},
        {"remove", action(first, "remove"), [&](const Poller& p) { return !p.item(first); },
         [] { return Ids{}; }, [&] { return std::vector<std::string>{first}; }, true},
        {"a long one starts", upload(&long_one, "long.mp4", "webm"),
         [&](const Poller& p) {
             // The task may not be listed at the first polls, so its progress is read only once it
             // has been found.
             const json* t = p.item(long_one);
             if (t) progress = (*t)["progress"];
             return t && (*t)["status"] == "running" && progress > 0;
         },
         [&] { return Ids{long_one}; }, [] { return std::vector<std::string>{}; }, true},
        {"a progress step", [] {},
         [&](const Poller& p) { return (*p.item(long_one))["progress"] > progress; },
         [&] { return Ids{long_one}; }, [] { return std::vector<std::string>{}; }},
        {"cancel", action(long_one, "cancel"),
         [&](const Poller& p) { return (*p.item(long_one))["status"] == "cancelled"; },
         [&] { return Ids{long_one}; }, [] { return std::vector<std::string>{}; }},
    };
    run_steps(p, steps);
    expect_foreign_tags_give_everything(s, "/api/convert", "/api/downloads", p.tag());
}

/// A restarted server starts its revisions over: a tag from before never matches.
TEST(Poll, ATagFromBeforeARestartGivesTheWholeList) {
    // Kept with its quotes, as it goes back unchanged in `If-None-Match`. The inner block ends the
    // first server before the second starts on the same folder.
    std::string tag;
    TempDir root;
    {
        ServerProcess s({.root = root.path()});
        tag = s.client().Get("/api/downloads", {{"X-Client-Id", CLIENT}})->get_header_value("ETag");
    }
    ServerProcess s({.root = root.path()});
    auto r = s.client().Get("/api/downloads", {{"X-Client-Id", CLIENT}, {"If-None-Match", tag}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The list is empty both times, so a tag that depended on the content alone would match here;
    // it has to tell the two runs apart.
    EXPECT_NE(r->get_header_value("ETag"), tag);
}

}  // namespace
}  // namespace velunor::testing
