// Warm engine processes against the real engine and a fake platform on loopback:
// every call gives what a new interpreter gives, and broken warm processes are
// replaced.
#include "downloader/engine.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "core/children.h"
#include "core/files.h"
#include "downloader/warm_engine.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using namespace velunor::downloader;
using namespace std::chrono_literals;

// Liveness is checked before the clock, so a process that is already gone counts even with a zero
// limit. The limit is a ceiling, not a wait: the result comes within about 20ms of the end.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The condition runs on the caller's thread and at least once, so it may capture locals by
// reference. Use it for states that other processes reach in their own time, where one check would
// race.
bool eventually(const std::function<bool()>& state, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!state()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Media files are shared by the suite, while the platform, work folder, child set and warm engine
// are new for each test, so a test may kill processes or close the set without touching the next
// one.
class WarmEngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media_ = new TempDir;
        make_tone(*media_ / "song.mp3", 2, {"-b:a", "128k"});
        // At 192 kbit/s, 60 seconds come to about 1.44 MB. That leaves the download test plenty
        // still to fetch when it stops just past 300000 bytes.
        make_tone(*media_ / "big.mp3", 60, {"-b:a", "192k"});
    }
    static void TearDownTestSuite() { delete media_; }

    void SetUp() override {
        platform_ = std::make_unique<FakePlatform>(media_->path());
        // The delay must stay well above the 1s after which the stop test gives up. Otherwise the
        // resolution could finish by itself and nothing would be stopped.
        platform_->delay("/slow", 6s);
        platform_->page("/slow", "text/html", "<html></html>");
        // Has to come before setup(), which copies this pointer into the EngineSetup it returns.
        children_ = std::make_shared<ChildSet>((work_ / "tag").string());
        base_.ffmpeg_location = "/usr/bin/ffmpeg";
        // warm_ is still null here, so this first setup() creates the WarmEngine. Keeping it in
        // warm_ makes later setup() calls in the same test prepare that same engine again.
        setup_ = setup(engine_folder().string());
        warm_ = setup_.warm;
    }
    // Runs after a failed ASSERT too, so a test that returns early still has its processes ended.
    // Tests may have called end_all() themselves, so it has to bear a second call.
    void TearDown() override { children_->end_all(); }

    static fs::path engine_folder() { return fs::path(VELUNOR_SOURCE_ROOT) / "engine"; }

    // With warm false the setup carries no WarmEngine, which gives the cold side of a comparison:
    // same load path, same child set, but a new interpreter for the call.
    EngineSetup setup(const std::string& pythonpath, bool warm = true) {
        EngineSetup s;
        s.pythonpath = pythonpath;
        s.children = children_;
        s.warm_up_args = engine_arguments(base_, EngineCall::Resolve);
        if (warm) {
            s.warm = warm_ ? warm_ : std::make_shared<WarmEngine>();
            s.warm->prepare(s);
        }
        return s;
    }

    EngineOutcome resolve(const EngineSetup& s, const std::string& url, EngineEvents events = {}) {
        return run_engine(s, base_, url, EngineCall::Resolve, events);
    }

    static TempDir* media_;
    std::unique_ptr<FakePlatform> platform_;
    TempDir work_;
    std::shared_ptr<ChildSet> children_;
    EngineOptions base_;
    EngineSetup setup_;
    // Shared with setup_.warm. The engine is destroyed only when both are released, so a test that
    // wants its end must reset the two.
    std::shared_ptr<WarmEngine> warm_;
};
TempDir* WarmEngineTest::media_ = nullptr;

TEST_F(WarmEngineTest, CallsGiveWhatANewInterpreterGives) {
    ASSERT_TRUE(warm_->wait_ready(60s));
    // Only the warm engine differs from setup_, so a difference between the two outcomes comes
    // from the way the call was run.
    EngineSetup cold = setup(engine_folder().string(), false);
    struct Case {
        std::string url;
        bool ok;
        std::string error_part;
    };
    const Case cases[] = {
        {platform_->media_url("song.mp3"), true, ""},
        {platform_->url("/media/none.mp3"), false, "404"},
        {"not a link", false, "is not a valid URL"},
    };
    for (const Case& c : cases) {
        EngineOutcome w = resolve(setup_, c.url);
        EngineOutcome k = resolve(cold, c.url);
        EXPECT_EQ(w.ok, c.ok) << c.url << " " << w.error;
        EXPECT_EQ(k.ok, c.ok) << c.url << " " << k.error;
        EXPECT_EQ(w.error, k.error) << c.url;
        EXPECT_NE(w.error.find(c.error_part), std::string::npos) << w.error;
        EXPECT_EQ(w.info.is_null(), k.info.is_null());
        // value() throws on JSON that is not an object, so fields are read only where a result is
        // expected. A key missing on one side reads as null and shows up as a difference.
        if (c.ok) {
            for (const char* key : {"id", "title", "url", "extractor_key", "_type"})
                EXPECT_EQ(w.info.value(key, nlohmann::json()), k.info.value(key, nlohmann::json()))
                    << key;
        }
    }
    // A refused option ends as the command line ends it, with the same text.
    EngineOptions bad = base_;
    bad.extract_audio_codec = "nonsense";
    EngineOutcome w =
        run_engine(setup_, bad, platform_->media_url("song.mp3"), EngineCall::Download);
    EngineOutcome k = run_engine(cold, bad, platform_->media_url("song.mp3"), EngineCall::Download);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, k.error);

    // Resolutions ran inside workers, which stay ready for the next ones.
    EXPECT_GE(warm_->processes().size(), 2u);
}

TEST_F(WarmEngineTest, ADownloadRunsInAProcessGroupOfItsOwnAndAStopKeepsItsPartFile) {
    ASSERT_TRUE(warm_->wait_ready(60s));
    // Slows the transfer so that the stop arrives in the middle of the file and not after its end.
    platform_->throttle(200000);
    EngineOptions o = base_;
    o.outtmpl = (work_ / "dl" / "%(title)s.%(ext)s").string();
    o.format = "bestaudio/best";
    std::atomic<bool> stop{false};
    double seen = 0;
    EngineEvents events;
    events.progress = [&](const Progress& p) {
        // The byte count is optional, so a report without one keeps the last known value.
        if (p.downloaded_bytes) seen = *p.downloaded_bytes;
        if (seen > 300000) stop = true;
    };
    events.stop = [&] { return stop.load(); };
    // Taken before the download, so the later check concerns the host that was already running
    // when the stop came.
    pid_t host = warm_->processes().at(0);
    EngineOutcome first =
        run_engine(setup_, o, platform_->media_url("big.mp3"), EngineCall::Download, events);
    EXPECT_TRUE(first.stopped);
    EXPECT_TRUE(fs::exists(work_ / "dl" / "big.mp3.part"));
    // The stop reached the call's group only: the host still runs.
    EXPECT_TRUE(process_alive(host));

    platform_->throttle(0);
    // The same options lead to the same output name, so this call finds the part file. Without
    // events nothing stops it.
    EngineOutcome again =
        run_engine(setup_, o, platform_->media_url("big.mp3"), EngineCall::Download);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(fs::exists(work_ / "dl" / "big.mp3"));
    EXPECT_EQ(fs::file_size(work_ / "dl" / "big.mp3"), fs::file_size(media_->path() / "big.mp3"));
    auto ranges = platform_->ranges_seen();
    // A correct size alone would also fit a download begun again from zero. A range that starts
    // later, such as bytes=300001-, shows that the part file was continued.
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(),
                            [](const std::string& r) { return r != "bytes=0-"; }));
}

TEST_F(WarmEngineTest, AStoppedResolutionEndsItsWorkerAndTheNextCallGetsAnother) {
    ASSERT_TRUE(warm_->wait_ready(60s));
    // The first resolution brings up a worker, which gives the two entries expected below: host,
    // then worker.
    ASSERT_TRUE(resolve(setup_, platform_->media_url("song.mp3")).ok);
    std::vector<pid_t> before = warm_->processes();
    ASSERT_EQ(before.size(), 2u);
    pid_t worker = before[1];

    auto started = std::chrono::steady_clock::now();
    EngineEvents events;
    // Turns true after one second, while the slow page still holds back its answer, so the worker
    // is busy when it is stopped.
    events.stop = [&] { return std::chrono::steady_clock::now() - started > 1s; };
    EngineOutcome stopped = resolve(setup_, platform_->url("/slow"), events);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(gone_within(worker, 5s));

    EngineOutcome next = resolve(setup_, platform_->media_url("song.mp3"));
    EXPECT_TRUE(next.ok) << next.error;
    std::vector<pid_t> after = warm_->processes();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[1], worker);
}

TEST_F(WarmEngineTest, AnIdleWorkerKilledFromOutsideIsReplacedAndItsNumberNeverSignalled) {
    ASSERT_TRUE(warm_->wait_ready(60s));
    ASSERT_TRUE(resolve(setup_, platform_->media_url("song.mp3")).ok);
    std::vector<pid_t> before = warm_->processes();
    ASSERT_EQ(before.size(), 2u);
    pid_t worker = before[1];
    // A positive number signals this one process. The host is left alone and has to cope with
    // losing its worker.
    ASSERT_EQ(::kill(worker, SIGKILL), 0);

    // The engine notices without a call, lets the host reap the worker, and holds
    // nothing of it any more.
    ASSERT_TRUE(eventually([&] { return warm_->processes().size() == 1; }, 10s));
    // A killed process keeps its /proc entry as a zombie until its parent reaps it. The entry's
    // absence therefore proves the reaping, and only then can the number be given to another
    // process.
    auto reaped = [&] { return !fs::exists("/proc/" + std::to_string(worker)); };
    ASSERT_TRUE(eventually(reaped, 10s));
    EXPECT_EQ(children_->size(), 1u);  // the host alone

    // The dead worker's number now leads an unrelated group, as another instance's
    // download might: nothing of the engine may reach it.
    Process bystander = bystander_numbered(worker, 120);
    // Taking a chosen number can fail. The test then goes on with the replacement checks, but the
    // bystander no longer stands where a stray signal would land.
    if (bystander.pid() != worker)
        std::cout << "the number could not be chosen; the bystander is " << bystander.pid() << "\n";
    EngineOutcome next = resolve(setup_, platform_->media_url("song.mp3"));
    EXPECT_TRUE(next.ok) << next.error;
    std::vector<pid_t> after = warm_->processes();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[1], worker);
    EXPECT_EQ(after[0], before[0]);  // the host went on

    children_->end_all();
    warm_.reset();
    setup_.warm.reset();  // the engine ends its host and workers
    for (pid_t pid : after) EXPECT_TRUE(gone_within(pid, 5s)) << pid;
    // A SIGKILL sent earlier would decide the end, whatever came after it.
    bystander.kill_group(SIGTERM);
    // wait() reports the ending signal negated: -15 for the SIGTERM sent here, where an earlier
    // SIGKILL from the engine would have left -9.
    EXPECT_EQ(bystander.wait(), -SIGTERM);
}

TEST_F(WarmEngineTest, AKilledHostIsReplacedAndCallsGoOn) {
    ASSERT_TRUE(warm_->wait_ready(60s));
    ASSERT_TRUE(resolve(setup_, platform_->media_url("song.mp3")).ok);
    std::vector<pid_t> before = warm_->processes();
    // The negative number signals the whole group that the process leads, so anything host or
    // worker started in it dies as well.
    for (pid_t pid : before) ::kill(-pid, SIGKILL);
    for (pid_t pid : before) ASSERT_TRUE(gone_within(pid, 5s));

    // Made without waiting for a new host: a call that comes right after the loss must still
    // succeed. The wait for the replacement follows it.
    EngineOutcome after = resolve(setup_, platform_->media_url("song.mp3"));
    EXPECT_TRUE(after.ok) << after.error;
    EXPECT_TRUE(warm_->wait_ready(60s));
    EXPECT_NE(warm_->processes().at(0), before.at(0));
    EXPECT_TRUE(resolve(setup_, platform_->media_url("song.mp3")).ok);
}

TEST_F(WarmEngineTest, ANewLoadPathEndsTheOldHostAndItsWorkers) {
    ASSERT_TRUE(warm_->wait_ready(60s));
    ASSERT_TRUE(resolve(setup_, platform_->media_url("song.mp3")).ok);
    std::vector<pid_t> old = warm_->processes();

    // An activated update comes first on the load path; the calls must load it.
    fs::path update = work_ / "update";
    // fs::copy does not create missing parent folders. As the target already exists, the contents
    // of yt_dlp are copied into it.
    fs::create_directories(update / "yt_dlp");
    fs::copy(engine_folder() / "yt_dlp", update / "yt_dlp", fs::copy_options::recursive);
    std::string version_file = (update / "yt_dlp" / "version.py").string();
    std::string text = *read_file(version_file);
    // Python runs the module from top to bottom, so an assignment added at the end overrides the
    // version set above it.
    text += "\n__version__ = '2099.01.01'\nRELEASE_GIT_HEAD = ''\n";
    write_text(version_file, text);
    // Python takes the first match on the path, so yt_dlp comes from the update and whatever the
    // update lacks from the engine folder. setup() hands this path to the WarmEngine already in
    // use.
    EngineSetup updated = setup(update.string() + ":" + engine_folder().string());

    EngineOutcome out = resolve(updated, platform_->media_url("song.mp3"));
    ASSERT_TRUE(out.ok) << out.error;
    for (pid_t pid : old) EXPECT_TRUE(gone_within(pid, 5s)) << pid;
    // The version is read from the call's own result, so it tells which copy was really loaded.
    // Missing keys fall back to defaults and fail the comparison without an exception.
    EXPECT_EQ(out.info.value("_version", nlohmann::json::object()).value("version", ""),
              "2099.01.01");
}

TEST_F(WarmEngineTest, EndingTheChildSetEndsEveryWarmProcess) {
    ASSERT_TRUE(warm_->wait_ready(60s));
    ASSERT_TRUE(resolve(setup_, platform_->media_url("song.mp3")).ok);
    std::vector<pid_t> pids = warm_->processes();
    ASSERT_GE(pids.size(), 2u);
    children_->end_all();
    for (pid_t pid : pids) EXPECT_TRUE(gone_within(pid, 5s)) << pid;
    // Nothing starts once the set is closed, neither warm nor cold.
    EXPECT_THROW(resolve(setup_, platform_->media_url("song.mp3")), std::runtime_error);
}

}  // namespace
}  // namespace velunor::testing
