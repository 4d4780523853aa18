#include "downloader/manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json_writer.h"
#include "core/user_error.h"
#include "manager_access.h"
#include "support/temp_dir.h"

namespace velunor::downloader {
namespace {

namespace fs = std::filesystem;
using velunor::testing::TempDir;
using velunor::testing::write_text;
using Json = nlohmann::ordered_json;

class DownloaderManager : public ::testing::Test {
  protected:
    fs::path state() const { return dir_ / "jobs.json"; }

    Job put(Manager& m, Job job) { return ManagerAccess::put(m, std::move(job)); }

    std::string file_text() const { return read_file(state()).value_or("<missing>"); }

    // Everything in the folder beside jobs.json itself.
    std::vector<std::string> kept_copies() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            std::string name = entry.path().filename().string();
            if (name != "jobs.json") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> titles(Manager& m) {
        std::vector<std::string> out;
        for (const auto& id : ManagerAccess::order(m))
            out.push_back(ManagerAccess::job(m, id).title);
        return out;
    }

    TempDir dir_;
};

Job full_job() {
    Job j;
    j.url = "https://media.test/a?b=1&c=2";
    j.client = "client-0001";
    j.kind = MediaKind::Video;
    j.fmt = "mkv";
    j.quality = "720";
    j.auto_meta = false;
    j.hold = true;
    j.ip = "2001:db8:1:2::/64";
    j.id = "0123456789ab";
    j.status = JobStatus::Paused;
    j.phase = "Lade";
    j.progress = 42.5;
    j.speed = 1536.25;
    j.eta = 17;
    j.downloaded = 123456789012;
    j.total = 223456789012;
    j.title = "Größe – 𝄞 \"quoted\"";
    j.uploader = "Ю";
    j.thumbnail = "https://img.test/t.jpg";
    j.duration = 215.5;
    j.site = "Generic";
    j.filename = "Größe.mkv";
    j.filepath = "/out/Größe.mkv";
    j.error = "Fehler\nzwei";
    j.meta = {{"source", "itunes"}, {"cover", true}, {"title", "Größe"}};
    j.created = 1765790000.25;
    j.finished = 1765790100.5;
    j.stop = StopRequest::Pause;
    return j;
}

TEST_F(DownloaderManager, SavesEveryFieldOnOneLineAndReadsItBack) {
    Job plain;
    plain.url = "u";
    plain.client = "c";
    plain.id = "fedcba987654";
    plain.status = JobStatus::Queued;
    plain.created = 1765790000.0;
    {
        Manager m(state());
        put(m, full_job());
        put(m, plain);
        m.save();
    }
    const std::string expected =
        R"([{"url": "https://media.test/a?b=1&c=2", "client": "client-0001", "kind": "video", )"
        R"("fmt": "mkv", "quality": "720", "auto_meta": false, "hold": true, )"
        R"("ip": "2001:db8:1:2::/64", "id": "0123456789ab", "status": "paused", "phase": "Lade", )"
        R"("progress": 42.5, "speed": 1536.25, "eta": 17, "downloaded": 123456789012, )"
        R"("total": 223456789012, "title": "Gr\u00f6\u00dfe \u2013 \ud834\udd1e \"quoted\"", )"
        R"("uploader": "\u042e", "thumbnail": "https://img.test/t.jpg", "duration": 215.5, )"
        R"("site": "Generic", "filename": "Gr\u00f6\u00dfe.mkv", )"
        R"("filepath": "/out/Gr\u00f6\u00dfe.mkv", "error": "Fehler\nzwei", )"
        R"("meta": {"source": "itunes", "cover": true, "title": "Gr\u00f6\u00dfe"}, )"
        R"("created": 1765790000.25, "finished": 1765790100.5, "stop": "pause"}, )"
        R"({"url": "u", "client": "c", "kind": "audio", "fmt": "mp3", "quality": "320", )"
        R"("auto_meta": true, "hold": false, "ip": "", "id": "fedcba987654", "status": "queued", )"
        R"("phase": "", "progress": 0.0, "speed": null, "eta": null, "downloaded": 0, "total": 0, )"
        R"("title": "", "uploader": "", "thumbnail": "", "duration": null, "site": "", )"
        R"("filename": "", "filepath": "", "error": "", "meta": {}, "created": 1765790000.0, )"
        R"("finished": null, "stop": null}])";
    EXPECT_EQ(file_text(), expected);

    Manager again(state());
    ASSERT_EQ(ManagerAccess::order(again),
              (std::vector<std::string>{"0123456789ab", "fedcba987654"}));
    Job want = full_job();
    want.stop.reset();  // a stop request never outlives the process
    want.hint = "Unerwarteter Fehler – Details unten.";  // told again from the stored error
    EXPECT_EQ(ManagerAccess::job(again, "0123456789ab"), want);
    EXPECT_EQ(ManagerAccess::job(again, "fedcba987654"), plain);
    EXPECT_TRUE(kept_copies().empty());
}

TEST_F(DownloaderManager, LoadingMapsInterruptedStatuses) {
    struct Case {
        const char* status;
        bool hold;
        const char* expected;
    };
    const Case cases[] = {
        {"running", false, "queued"},   {"processing", false, "queued"},
        {"processing", true, "queued"}, {"resolving", true, "ready"},
        {"resolving", false, "queued"}, {"ready", true, "ready"},
        {"queued", false, "queued"},    {"paused", false, "paused"},
        {"error", false, "error"},      {"done", false, "done"},
    };
    Json records = Json::array();
    for (const Case& c : cases) {
        records.push_back({{"url", "https://a.test/"},
                           {"client", "c"},
                           {"hold", c.hold},
                           {"status", c.status},
                           {"phase", "Konvertiere"},
                           {"progress", 63.4},
                           {"speed", 1000.0},
                           {"eta", 4},
                           {"stop", "cancel"}});
    }
    write_text(state(), write_json_line(records));

    Manager m(state());
    auto order = ManagerAccess::order(m);
    ASSERT_EQ(order.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Job job = ManagerAccess::job(m, order[i]);
        SCOPED_TRACE(std::string(cases[i].status) + (cases[i].hold ? " held" : ""));
        EXPECT_EQ(status_name(job.status), cases[i].expected);
        EXPECT_EQ(job.phase, "Konvertiere");
        EXPECT_DOUBLE_EQ(job.progress, 63.4);
        EXPECT_EQ(job.speed, 1000.0);
        EXPECT_EQ(job.eta, 4);
        EXPECT_FALSE(job.stop);
        EXPECT_EQ(job.title, "");
    }
    EXPECT_TRUE(kept_copies().empty());
}

TEST_F(DownloaderManager, CancelledJobsStayInTheTableButNotInTheFile) {
    Manager m(state());
    Job a, b, c;
    a.title = "a";
    b.title = "b";
    b.status = JobStatus::Cancelled;
    c.title = "c";
    c.status = JobStatus::Done;
    put(m, a);
    put(m, b);
    put(m, c);
    m.save();

    EXPECT_EQ(m.job_count(), 3u);
    EXPECT_EQ(titles(m), (std::vector<std::string>{"a", "b", "c"}));
    Manager again(state());
    EXPECT_EQ(titles(again), (std::vector<std::string>{"a", "c"}));
}

TEST_F(DownloaderManager, MissingOrEmptyFileGivesAnEmptyQueue) {
    {
        Manager m(state());
        EXPECT_EQ(m.job_count(), 0u);
    }
    write_text(state(), "[]");
    Manager m(state());
    EXPECT_EQ(m.job_count(), 0u);
    EXPECT_TRUE(kept_copies().empty());
}

TEST_F(DownloaderManager, UnreadableFileIsKeptBeforeTheNextSave) {
    const std::string broken = R"([{"url": "https://a.test/1", "client": "c", "title": "eins"}, )"
                               R"({"url": "https://a.test/2", "client": "c", "title": "zwei"}, )"
                               R"({"url": "https://a.test/3", "client": "c", "colour": "red"}, )"
                               R"({"url": "https://a.test/4", "client": "c", "title": "vier"}])";
    write_text(state(), broken);
    {
        Manager m(state());
        EXPECT_EQ(titles(m), (std::vector<std::string>{"eins", "zwei"}));
        m.save();
    }
    auto kept = kept_copies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].starts_with("jobs.json.broken-")) << kept[0];
    EXPECT_EQ(read_file(dir_ / kept[0]), broken);
    {
        Manager saved(state());
        EXPECT_EQ(titles(saved), (std::vector<std::string>{"eins", "zwei"}));
    }

    // A second failure within the same second keeps its own copy beside the first.
    const std::string not_json = "[{\"url\": \"https://a.test/1\", \"cli";
    write_text(state(), not_json);
    {
        Manager m(state());
        EXPECT_EQ(m.job_count(), 0u);
        m.save();
    }
    kept = kept_copies();
    ASSERT_EQ(kept.size(), 2u);
    std::vector<std::string> contents;
    for (const auto& name : kept) contents.push_back(read_file(dir_ / name).value_or(""));
    EXPECT_NE(std::find(contents.begin(), contents.end(), broken), contents.end());
    EXPECT_NE(std::find(contents.begin(), contents.end(), not_json), contents.end());
    EXPECT_EQ(file_text(), "[]");
}

TEST_F(DownloaderManager, RecordsThatBreakTheTableEndTheLoading) {
    struct Case {
        const char* text;
        std::size_t jobs;
    };
    const Case cases[] = {
        {R"({"url": "https://a.test/1", "client": "c"})", 0},
        // A repeated id would leave one job in the order twice.
        {R"([{"url": "https://a.test/1", "client": "c", "id": "aaaaaaaaaaaa"}, )"
         R"({"url": "https://a.test/2", "client": "c", "id": "aaaaaaaaaaaa"}])",
         1},
        {R"([{"url": "https://a.test/1", "client": "c"}, {"url": "https://a.test/2"}])", 1},
        {R"([{"url": "https://a.test/1", "client": "c"}, {"url": 2, "client": "c"}])", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (const auto& name : kept_copies()) fs::remove(dir_ / name);
        write_text(state(), c.text);
        Manager m(state());
        EXPECT_EQ(m.job_count(), c.jobs);
        EXPECT_EQ(ManagerAccess::order(m).size(), c.jobs);
        EXPECT_EQ(kept_copies().size(), 1u);
    }
}

TEST_F(DownloaderManager, ConcurrentSavesLeaveTheNewestState) {
    Manager m(state());
    constexpr int threads = 8, bursts = 40;
    std::vector<std::string> mine;
    for (int t = 0; t < threads; ++t) {
        Job j;
        j.url = "https://a.test/" + std::to_string(t);
        j.client = "c";
        mine.push_back(put(m, j).id);
    }
    // Each burst lets all threads change and save at the same moment; after it the file
    // must hold the state that the last snapshot saw, whichever write finished last.
    for (int burst = 1; burst <= bursts; ++burst) {
        std::latch go(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                go.arrive_and_wait();
                ManagerAccess::change(m, mine[t], [&](Job& job) {
                    job.downloaded = burst;
                    job.title = "Runde " + std::to_string(burst);
                    // Every other burst some jobs are left out of the file as cancelled.
                    job.status = (burst + t) % 2 ? JobStatus::Cancelled : JobStatus::Running;
                });
                m.save();
            });
        }
        for (auto& w : workers) w.join();

        Json expected = Json::array();
        for (const auto& id : ManagerAccess::order(m)) {
            const Job job = ManagerAccess::job(m, id);
            if (job.status != JobStatus::Cancelled) expected.push_back(job.to_json());
        }
        ASSERT_EQ(file_text(), write_json_line(expected)) << "burst " << burst;
    }
    for (const auto& name : kept_copies()) ADD_FAILURE() << "left behind: " << name;
}

TEST_F(DownloaderManager, FailedWriteIsDroppedAndRetried) {
    fs::path state_in_missing_folder = dir_ / "gone" / "jobs.json";
    Manager m(state_in_missing_folder);
    Job j;
    j.url = "u";
    j.client = "c";
    put(m, j);
    EXPECT_FALSE(m.save());  // logged, never thrown
    EXPECT_FALSE(fs::exists(state_in_missing_folder));
    fs::create_directory(dir_ / "gone");
    EXPECT_TRUE(m.save());
    EXPECT_TRUE(fs::exists(state_in_missing_folder));
}

/// A file-size limit for this process stands in for a full disk while it lives.
class FullDisk {
  public:
    explicit FullDisk(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

/// Resolutions that never answer: the jobs stay as added.
struct SilentEngine final : Engine {
    EngineOutcome extract(const EngineOptions&, const std::string&, EngineCall,
                          const EngineEvents& events) override {
        while (!events.stop()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EngineOutcome out;
        out.stopped = true;
        return out;
    }
};

TEST_F(DownloaderManager, AChangeThatCannotBeSavedIsRefusedAndTheSavedQueueStays) {
    QueueSettings settings;
    settings.engine = std::make_shared<SilentEngine>();
    Manager m(state(), settings);
    auto first = m.add("c", {"https://a.test/1"}, {.hold = true});
    const std::string saved = file_text();
    ASSERT_NE(saved.find("https://a.test/1"), std::string::npos);
    {
        FullDisk full(saved.size() / 2);
        try {
            m.add("c", {"https://a.test/2", "https://a.test/3"}, {.hold = true});
            ADD_FAILURE() << "an add that was not saved answered as success";
        } catch (const UserError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::StorageFailed);
            EXPECT_EQ(std::string(e.what()), SAVE_FAILED);
        }
        // Neither in memory nor on disk, and the old file is whole.
        EXPECT_EQ(m.list("c").size(), 1u);
        EXPECT_EQ(file_text(), saved);
        EXPECT_THROW(m.pause("c", first[0]["id"]), UserError);
        EXPECT_FALSE(m.save());
    }
    EXPECT_EQ(kept_copies(), std::vector<std::string>{});  // no temporary file left
    // Room again: the change that was refused above for saving is on disk now.
    EXPECT_TRUE(m.save());
    Manager again(state(), settings);
    ASSERT_EQ(again.list("c").size(), 1u);
    EXPECT_EQ(again.list("c")[0]["status"], "paused");
}

}  // namespace
}  // namespace velunor::downloader

namespace velunor::downloader {
namespace {

// The list answer is written without a JSON tree; it must say what the tree says.
TEST_F(DownloaderManager, TheListTextSaysWhatThePublicViewsSay) {
    Manager m(state());
    fs::path kept = dir_ / "kept.mkv";
    write_text(kept, "x");

    std::vector<Job> table;
    table.push_back(full_job());
    Job fresh;  // nothing known yet: nulls and empty texts
    fresh.client = "client-0001";
    fresh.url = "https://media.test/x";
    table.push_back(fresh);
    Job odd = full_job();  // control characters, a broken byte, numbers at their edges
    odd.id = "oddoddoddodd";
    odd.title = std::string("a\x01\x1f\t\\/b\xff\xc3") + "\u2028";
    odd.progress = 100.0;
    odd.speed = 1e-7;
    odd.duration = 12345678901234.0;
    odd.meta = Json::object();
    table.push_back(odd);
    Job done = full_job();  // finished, its file there
    done.id = "donedonedone";
    done.status = JobStatus::Done;
    done.filepath = kept.string();
    table.push_back(done);
    Job gone = done;  // finished, its file gone
    gone.id = "gonegonegone";
    gone.filepath = (dir_ / "gone.mkv").string();
    table.push_back(gone);
    Job other = full_job();  // another client's jobs are not listed
    other.id = "otherotherot";
    other.client = "client-0002";
    table.push_back(other);
    Job other_fresh = fresh;
    other_fresh.id = "otherfreshfr";
    other_fresh.client = "client-0002";
    table.push_back(other_fresh);
    for (const Job& j : table) put(m, j);

    std::string text = m.list_text("client-0001");
    Json parsed = Json::parse(text);
    // The tree as the answer carried it so far: broken bytes replaced when dumped.
    Json tree =
        Json::parse(m.list("client-0001").dump(-1, ' ', false, Json::error_handler_t::replace));
    ASSERT_EQ(parsed.size(), 5u);
    EXPECT_EQ(parsed, tree);
    EXPECT_EQ(parsed[2]["title"], "a\x01\x1f\t\\/b\xEF\xBF\xBD\xEF\xBF\xBD\u2028");
    EXPECT_EQ(parsed[3]["missing"], false);
    EXPECT_EQ(parsed[4]["missing"], true);
    // Byte for byte what the JSON library writes, where the strings are well-formed.
    EXPECT_EQ(m.list_text("client-0002"),
              m.list("client-0002").dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(m.list_text("client-none"), "[]");

    // A file deleted after it was looked at shows as missing in the next answer.
    fs::remove(kept);
    EXPECT_EQ(Json::parse(m.list_text("client-0001"))[3]["missing"], true);
}

// The list is kept between answers; whatever changes the table, by an operation or
// by a worker, must show in the very next answer.
TEST_F(DownloaderManager, TheKeptListFollowsEveryChange) {
    Manager m(state());
    Job a = full_job();
    a.id = "aaaaaaaaaaaa";
    Job b = full_job();
    b.id = "bbbbbbbbbbbb";
    put(m, a);
    put(m, b);
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& j : Json::parse(m.list_text("client-0001"))) out.push_back(j["id"]);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{a.id, b.id}));
    EXPECT_EQ(m.list_text("client-0001"), m.list_text("client-0001"));

    m.move("client-0001", b.id, MoveTarget::Top);
    EXPECT_EQ(ids(), (std::vector<std::string>{b.id, a.id}));

    ManagerAccess::change(m, a.id, [](Job& j) { j.progress = 77.0; });
    EXPECT_EQ(Json::parse(m.list_text("client-0001"))[1]["progress"], 77.0);

    // Another client's list is kept apart and sees its own change.
    EXPECT_EQ(m.list_text("client-0002"), "[]");
    Job c = full_job();
    c.id = "cccccccccccc";
    c.client = "client-0002";
    put(m, c);
    EXPECT_EQ(Json::parse(m.list_text("client-0002")).size(), 1u);

    // The public website hides the server's folders; the local program shows them.
    ManagerAccess::change(m, a.id, [](Job& j) {
        j.status = JobStatus::Error;
        j.error = "kaputt: /srv/geheim/datei.mp3";
    });
    EXPECT_NE(m.list_text("client-0001").find("/srv/geheim"), std::string::npos);
    QueueSettings public_site;
    public_site.mode = Mode::Server;
    Manager server(dir_ / "server.json", public_site);
    put(server, ManagerAccess::job(m, a.id));
    EXPECT_EQ(server.list_text("client-0001").find("/srv/geheim"), std::string::npos);

    m.remove("client-0001", b.id);
    EXPECT_EQ(ids(), (std::vector<std::string>{a.id}));
}

// A browser polls every second or so. While nothing happens, and three idle workers
// wait for work, each answer comes from the list kept at the last change.
TEST_F(DownloaderManager, IdleWorkersDoNotSpoilTheKeptList) {
    QueueSettings settings;
    settings.engine = std::make_shared<SilentEngine>();
    settings.parallel = 3;
    settings.work_dir = dir_ / "work";
    Manager m(state(), settings);
    Job done = full_job();
    done.status = JobStatus::Done;
    put(m, done);
    const std::string first = m.list_text("client-0001");
    const std::uint64_t kept_before = ManagerAccess::kept_drafts(m);
    // Six polls a second apart: the idle workers wake up in that time and look at the
    // table without changing anything.
    for (int poll = 0; poll < 6; ++poll) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(m.list_text("client-0001"), first);
    }
    EXPECT_EQ(ManagerAccess::kept_drafts(m) - kept_before, 6u);
    // The next change is in the very next answer, and then kept again.
    m.pause("client-0001", done.id);  // a finished job does not pause: nothing changes
    m.remove("client-0001", done.id);
    EXPECT_EQ(m.list_text("client-0001"), "[]");
    EXPECT_EQ(ManagerAccess::kept_drafts(m) - kept_before, 6u);
    m.list_text("client-0001");
    EXPECT_EQ(ManagerAccess::kept_drafts(m) - kept_before, 7u);
}

}  // namespace
}  // namespace velunor::downloader
