// The download queue against the real engine and a fake platform on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/processes.h"
#include "support/server_process.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Two visitors: most calls go out as CLIENT, while OTHER checks that one visitor's jobs stay out
// of another's reach. POST calls send the id as a header, the list and file links as the parameter
// `c`.
const char* CLIENT = "client-aaaa";
const char* OTHER = "client-bbbb";

/// Every case runs twice: engine calls in warm engine processes, and each call in a
/// new interpreter (the fallback).
class DownloadTest : public ::testing::TestWithParam<const char*> {
  protected:
    /// `base` with the engine path of this run.
    static ServerSetup engine(ServerSetup base = {}) {
        // Set last, so the engine kind of this run wins over an entry in `base`; the other
        // settings of `base` stay as they are.
        base.env["KORVANT_ENGINE"] = GetParam();
        return base;
    }

    // Runs once for the warm and the cold cases together, because encoding the media takes time.
    // big.mp3 holds 90 seconds at 192 kbit/s, about 2.16 million bytes, which the tests on
    // progress and on the file-size limit build on.
    static void SetUpTestSuite() {
        media_ = new TempDir;
        make_tone(*media_ / "song.mp3", 3, {"-b:a", "128k"});
        make_tone(*media_ / "other.mp3", 2, {"-b:a", "128k"});
        make_tone(*media_ / "big.mp3", 90, {"-b:a", "192k"});
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                "sine=frequency=300:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                "aac", "-shortest", (*media_ / "clip.mp4").string()});
    }
    static void TearDownTestSuite() { delete media_; }

    // A new platform for each test, so that throttling, feeds, delays and the recorded ranges of
    // one case do not leak into the next. The media folder behind it is shared.
    void SetUp() override { platform_ = std::make_unique<FakePlatform>(media_->path()); }

    // A wrong status is recorded but does not stop the test, and the body is returned all the
    // same. Without an answer the result is null; a body that is not JSON gives a discarded value
    // instead of an exception.
    static json post(ServerProcess& s, const std::string& path, const json& body, int expect = 200,
                     const char* client = CLIENT) {
        auto r = s.client().Post(path, {{"X-Client-Id", client}}, body.dump(), "application/json");
        EXPECT_TRUE(r);
        if (!r) return nullptr;
        EXPECT_EQ(r->status, expect) << path << " " << r->body;
        return json::parse(r->body, nullptr, false);
    }
    // The order of the array is the order of the queue, which the playlist and reorder tests
    // depend on.
    static json list(ServerProcess& s, const char* client = CLIENT) {
        return json::parse(s.client().Get(std::string("/api/downloads?c=") + client)->body);
    }
    // Searches the list of CLIENT only. A job that was cleared, replaced or belongs to someone
    // else gives null.
    static json job(ServerProcess& s, const std::string& id) {
        for (const auto& j : list(s)) {
            if (j["id"] == id) return j;
        }
        return nullptr;
    }
    /// Polls the list until `done` says so, or fails after `limit`.
    template <typename Pred>
    static json wait_for(ServerProcess& s, const std::string& id, Pred done,
                         std::chrono::seconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        json j;
        while (std::chrono::steady_clock::now() < until) {
            j = job(s, id);
            // A job that is not listed counts as not there yet, so `done` is called only with a
            // real job.
            if (!j.is_null() && done(j)) return j;
            std::this_thread::sleep_for(100ms);
        }
        // ADD_FAILURE marks the test as failed but does not end it. The last state seen is
        // returned, so the caller's own checks still run on it.
        ADD_FAILURE() << "timed out waiting; last: " << j.dump();
        return j;
    }
    // Waits for exactly this status. A job that ends in another one, such as "error" instead of
    // "done", uses up the full 60 seconds, and the failure message then shows its last state.
    static json wait_status(ServerProcess& s, const std::string& id, const std::string& status) {
        return wait_for(s, id, [&](const json& j) { return j["status"] == status; });
    }
    /// The engine adds its tags to the file; the sound must be all there.
    static void expect_whole_copy(const fs::path& file) {
        RunResult probe =
            run_process({.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                  "-of", "csv=p=0", file.string()}},
                        30s);
        // The 90 seconds are the length of big.mp3, so this helper fits that file only. If ffprobe
        // prints nothing, "0" stands in, which gives a failed comparison instead of an exception
        // from stod.
        EXPECT_NEAR(std::stod(probe.out.empty() ? "0" : probe.out), 90.0, 0.5) << file;
    }
    // Each job has a folder of its own, named after its id, where the partial files lie until the
    // result moves to the output folder.
    static fs::path work_folder(ServerProcess& s, const std::string& id) {
        return s.data_dir() / "work" / id;
    }
    /// Processes whose command line names `path` (the engine's output template, its ffmpeg).
    static std::vector<pid_t> programs_naming(const fs::path& path) {
        std::vector<pid_t> pids;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            // The arguments in cmdline are separated by zero bytes, which a path cannot contain,
            // so a search through the raw text works. A process that ends during the scan gives no
            // value and is skipped.
            auto cmdline = read_file(entry.path() / "cmdline");
            if (cmdline && cmdline->find(path.string()) != std::string::npos &&
                process_alive(std::stoi(pid))) {
                pids.push_back(std::stoi(pid));
            }
        }
        return pids;
    }
    // A folder that is missing gives an empty list, because the error goes into `ec`. The names
    // are sorted, since a directory scan has no fixed order and callers compare whole lists.
    static std::vector<std::string> files_in(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file()) names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Static because SetUpTestSuite() runs before a test object exists. Files that a test adds
    // stay until the suite ends and are seen by the cases that follow.
    static TempDir* media_;
    std::unique_ptr<FakePlatform> platform_;
};
TempDir* DownloadTest::media_ = nullptr;

TEST_P(DownloadTest, AudioAndVideoDownloadEndToEnd) {
    ServerProcess s(engine());
    json added = post(s, "/api/downloads",
                      {{"urls", {platform_->media_url("song.mp3")}},
                       {"kind", "audio"},
                       {"fmt", "mp3"},
                       {"quality", "192"},
                       {"auto_meta", false}});
    ASSERT_EQ(added.size(), 1u);
    // The answer comes before the link has been looked at: title, site and file name are filled in
    // later, so the test polls for them.
    EXPECT_EQ(added[0]["status"], "resolving");
    EXPECT_EQ(added[0]["quality"], "192");
    std::string audio = added[0]["id"];

    json video_added =
        post(s, "/api/downloads",
             {{"urls", {platform_->media_url("clip.mp4")}}, {"kind", "video"}, {"fmt", "mp4"}});
    std::string video = video_added[0]["id"];

    // Both downloads are under way at once, and each is waited for by its own id, so it does not
    // matter which ends first.
    json a = wait_status(s, audio, "done");
    EXPECT_EQ(a["filename"], "song.mp3");
    EXPECT_EQ(a["title"], "song");
    EXPECT_EQ(a["site"], "Generic");
    EXPECT_EQ(a["progress"], 100.0);
    EXPECT_EQ(a["phase"], "");
    EXPECT_FALSE(a["missing"]);
    EXPECT_TRUE(fs::exists(s.output_dir() / "song.mp3"));
    // The work folder goes once the file has reached the output folder.
    EXPECT_FALSE(fs::exists(work_folder(s, audio)));

    json v = wait_status(s, video, "done");
    EXPECT_EQ(v["filename"], "clip.mp4");
    RunResult probe =
        run_process({.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                              "csv=p=0", (s.output_dir() / "clip.mp4").string()}},
                    30s);
    // Each stream gives one line, so both words together show that picture and sound ended up in
    // one file.
    EXPECT_THAT(probe.out, HasSubstr("video"));
    EXPECT_THAT(probe.out, HasSubstr("audio"));

    // The file by its plain link; another client's id does not reach it.
    auto file = s.client().Get("/api/downloads/" + audio + "/file?c=" + CLIENT);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body.size(), fs::file_size(s.output_dir() / "song.mp3"));
    EXPECT_EQ(s.client().Get("/api/downloads/" + audio + "/file?c=" + OTHER)->status, 404);
    // The plain link takes the id from its query only. The right id in the header leaves the
    // parameter missing, which is an invalid request (422) and not an unknown job (404).
    EXPECT_EQ(
        s.client().Get("/api/downloads/" + audio + "/file", {{"X-Client-Id", CLIENT}})->status,
        422);
    EXPECT_EQ(list(s, OTHER).size(), 0u);

    // A second download of the same item gets a free name.
    json again = post(s, "/api/downloads",
                      {{"urls", {platform_->media_url("song.mp3")}}, {"auto_meta", false}});
    // song.mp3 already lies in the output folder, and the new file must not overwrite it.
    EXPECT_EQ(wait_status(s, again[0]["id"], "done")["filename"], "song (2).mp3");

    // The file deleted by the user: listed as missing, and resume fetches it anew.
    fs::remove(s.output_dir() / "song.mp3");
    EXPECT_TRUE(job(s, audio)["missing"]);
    post(s, "/api/downloads/" + audio + "/resume", json::object());
    EXPECT_EQ(
        wait_for(s, audio,
                 [](const json& j) { return j["status"] == "done" && !j["missing"]; })["filename"],
        "song.mp3");

    // "Datei löschen" moves the file into the trash with its record; the job stays and
    // shows the file as gone. Another client's id reaches nothing.
    std::string second = again[0]["id"];
    auto trash = [&](const std::string& id, const char* client, const std::string& query = "") {
        return s.client().Post("/api/downloads/" + id + "/trash" + query, {{"X-Client-Id", client}},
                               "", "application/json");
    };
    EXPECT_EQ(trash(second, OTHER)->status, 404);
    ASSERT_EQ(trash(second, CLIENT)->status, 200);
    // The trash folder of the freedesktop standard below the home folder of this server: the file
    // goes to files/, and a record of the same name plus ".trashinfo" to info/.
    fs::path bin = s.root() / "home" / ".local" / "share" / "Trash";
    EXPECT_TRUE(fs::exists(bin / "files" / "song (2).mp3"));
    EXPECT_TRUE(fs::exists(bin / "info" / "song (2).mp3.trashinfo"));
    EXPECT_FALSE(fs::exists(s.output_dir() / "song (2).mp3"));
    EXPECT_TRUE(job(s, second)["missing"]);
    // The job still exists, but its file is gone, so a second request finds nothing to move.
    EXPECT_EQ(trash(second, CLIENT)->status, 404);
    // Deleted for good only when asked so.
    ASSERT_EQ(trash(audio, CLIENT, "?delete=true")->status, 200);
    // Gone from the output folder and, as the next line checks, not in the trash either.
    EXPECT_FALSE(fs::exists(s.output_dir() / "song.mp3"));
    EXPECT_FALSE(fs::exists(bin / "files" / "song.mp3"));
}

TEST_P(DownloadTest, PauseKeepsPartialFilesAndResumeContinuesThem) {
    // Slowed down so that the download is still under way when the pause arrives.
    platform_->throttle(150000);
    ServerProcess s(engine());
    std::string id =
        post(s, "/api/downloads",
             {{"urls", {platform_->media_url("big.mp3")}}, {"auto_meta", false}})[0]["id"];
    // Waits for more than 5 percent, so that a good piece of the file is on disk before the pause.
    json running = wait_for(
        s, id, [](const json& j) { return j["status"] == "running" && j["progress"] > 5.0; });
    EXPECT_EQ(running["phase"], "Lade");
    EXPECT_GT(running["total"].get<long long>(), 2000000);
    EXPECT_FALSE(running["speed"].is_null());

    post(s, "/api/downloads/" + id + "/pause", json::object());
    json paused = wait_status(s, id, "paused");
    // The progress survives the pause, while the phase is cleared because nothing works on the job
    // any more.
    EXPECT_GT(paused["progress"].get<double>(), 5.0);
    EXPECT_EQ(paused["phase"], "");
    bool part = false;
    // The .part file is what a resume builds on; without it the download would have to start from
    // the beginning.
    for (const auto& e : fs::directory_iterator(work_folder(s, id))) {
        if (e.path().extension() == ".part") part = true;
    }
    EXPECT_TRUE(part);

    platform_->throttle(0);
    post(s, "/api/downloads/" + id + "/resume", json::object());
    json done = wait_status(s, id, "done");
    expect_whole_copy(s.output_dir() / done["filename"].get<std::string>());
    // "bytes=0-" asks for the file from its start. Another range, such as "bytes=900000-", shows
    // that the engine asked only for what was missing. The length check above cannot tell the two
    // apart.
    auto ranges = platform_->ranges_seen();
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [](const std::string& r) {
        return r != "bytes=0-";
    })) << ::testing::PrintToString(ranges);
}

TEST_P(DownloadTest, APauseDuringConversionLeavesNoHalfFileBehind) {
    // Long enough that the conversion is still running when the pause arrives.
    make_tone(*media_ / "long.mp3", 1500, {"-ac", "1", "-b:a", "24k"});
    ServerProcess s(engine());
    std::string id = post(s, "/api/downloads",
                          {{"urls", {platform_->media_url("long.mp3")}},
                           {"fmt", "opus"},
                           {"auto_meta", false}})[0]["id"];
    // "done" also ends the wait, so a conversion that was too quick fails at once at the next line
    // with a clear message instead of running into the time limit.
    json converting = wait_for(
        s, id, [](const json& j) { return j["phase"] == "Konvertiere" || j["status"] == "done"; });
    ASSERT_EQ(converting["status"], "processing")
        << "the conversion ended before the test could pause it";
    // The phase changes before the converter has created its file. Pausing in between would leave
    // nothing half-written to look for, and the test would prove nothing.
    auto output_started = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(work_folder(s, id), ec)) {
            if (e.path().extension() == ".opus") return true;
        }
        return false;
    };
    // 1500 rounds of 20 ms give the file 30 seconds to appear.
    for (int i = 0; i < 1500 && !output_started(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(output_started());
    post(s, "/api/downloads/" + id + "/pause", json::object());
    wait_status(s, id, "paused");
    // The work folder itself stays after a pause. Only the unfinished output has to go, because a
    // resume could take it for a finished one.
    for (const auto& e : fs::directory_iterator(work_folder(s, id))) {
        EXPECT_NE(e.path().extension(), ".opus") << "a half-written output stayed: " << e.path();
    }
    post(s, "/api/downloads/" + id + "/resume", json::object());
    json done = wait_status(s, id, "done");
    RunResult probe = run_process(
        {.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                  (s.output_dir() / done["filename"].get<std::string>()).string()}},
        30s);
    // The full 1500 seconds, give or take one, show that the conversion was done afresh and that
    // no cut-off file was kept.
    EXPECT_NEAR(std::stod(probe.out.empty() ? "0" : probe.out), 1500.0, 1.0);
}

TEST_P(DownloadTest, CancelOfARunningDownloadLeavesNoWorkFolder) {
    platform_->throttle(100000);
    ServerProcess s(engine());
    std::string id =
        post(s, "/api/downloads",
             {{"urls", {platform_->media_url("big.mp3")}}, {"auto_meta", false}})[0]["id"];
    wait_for(s, id, [](const json& j) { return j["status"] == "running" && j["progress"] > 1.0; });
    post(s, "/api/downloads/" + id + "/cancel", json::object());
    json cancelled = wait_status(s, id, "cancelled");
    // Unlike a pause, a cancel gives up what was loaded: the progress returns to 0 and the partial
    // files go with their folder.
    EXPECT_EQ(cancelled["progress"], 0.0);
    EXPECT_FALSE(fs::exists(work_folder(s, id)));
    // Cancelled jobs stay listed until cleared, but are never saved.
    s.stop();
    // Read after the stop, when the server has made its last save. If there is no file at all, "?"
    // stands in for it, which does not hold the id either.
    EXPECT_THAT(read_file(s.data_dir() / "jobs.json").value_or("?"), ::testing::Not(HasSubstr(id)));
}

TEST_P(DownloadTest, PlaylistReplacesItsJobInPlace) {
    platform_->feed("/feed.xml",
                    {{"Erstes", "song.mp3"}, {"Zweites", "other.mp3"}, {"Drittes", "song.mp3"}});
    ServerProcess s(engine());
    // One element with two links and a comma, then one with a feed and a link on two lines.
    json added = post(s, "/api/downloads",
                      {{"urls",
                        {platform_->media_url("other.mp3") + ", " + platform_->url("/feed.xml"),
                         "  \n" + platform_->media_url("song.mp3") + "\n"}},
                       {"hold", true}});
    ASSERT_EQ(added.size(), 3u);
    std::string first = added[0]["id"], playlist = added[1]["id"], last = added[2]["id"];
    // Five jobs are expected: the two plain links, plus three entries in place of the feed. The
    // count alone would not do, since the plain links may still be resolving when the entries
    // appear.
    auto settled = [&] {
        json l = list(s);
        for (const auto& j : l) {
            if (j["status"] == "resolving") return false;
        }
        return l.size() == 5;
    };
    // Up to 30 seconds. The list is fetched again afterwards, so the ASSERT shows its contents if
    // it did not settle.
    for (int i = 0; i < 300 && !settled(); ++i) std::this_thread::sleep_for(100ms);
    json l = list(s);
    ASSERT_EQ(l.size(), 5u) << l.dump();
    EXPECT_EQ(l[0]["id"], first);
    EXPECT_EQ(l[4]["id"], last);
    std::vector<std::string> titles;
    // Places 1 to 3 are where the feed stood, between the first and the last link. The entries
    // have new ids, and the id of the playlist job is no longer used.
    for (int i = 1; i <= 3; ++i) {
        titles.push_back(l[i]["title"]);
        EXPECT_EQ(l[i]["status"], "ready");
        EXPECT_NE(l[i]["id"], playlist);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Erstes", "Zweites", "Drittes"}));
    EXPECT_EQ(l[0]["status"], "ready");

    // Held jobs start together; the entries download their files.
    post(s, "/api/downloads/bulk/start?auto_meta=false", json::object());
    for (const auto& j : l) wait_status(s, j["id"], "done");
    post(s, "/api/downloads/bulk/clear", json::object());
    EXPECT_EQ(list(s).size(), 0u);
}

TEST_P(DownloadTest, FailedLinkEndsInErrorWithACleanedText) {
    ServerProcess s(engine());
    std::string id =
        post(s, "/api/downloads", {{"urls", {platform_->url("/media/missing.mp3")}}})[0]["id"];
    json failed = wait_status(s, id, "error");
    std::string error = failed["error"];
    EXPECT_THAT(error, HasSubstr("HTTP Error 404"));
    EXPECT_THAT(error, ::testing::Not(HasSubstr("ERROR: ")));
    EXPECT_THAT(error, ::testing::Not(HasSubstr("\x1b[")));
    // size() counts bytes, and a character in UTF-8 takes up to four of them, so a text of 400
    // characters may reach 1600 bytes.
    EXPECT_LE(error.size(), 400u * 4);
    EXPECT_EQ(failed["hint"],
              "Unter diesem Link ist nichts (mehr) zu finden – bitte die Adresse prüfen.");
    EXPECT_TRUE(fs::exists(s.data_dir() / "jobs.json"));
    // Retry queues it again exactly like resume; it fails the same way.
    post(s, "/api/downloads/" + id + "/retry", json::object());
    // The status was "error" before the retry as well, so waiting for it alone would return at
    // once. The emptied hint shows that the retry has begun; only then does the wait for the new
    // error mean something.
    wait_for(s, id, [](const json& j) { return j["hint"] == ""; });
    wait_status(s, id, "error");

    // Nobody listens on the port: the connection is refused.
    std::string refused =
        post(s, "/api/downloads", {{"urls", {"http://127.0.0.1:9/clip.mp4"}}})[0]["id"];
    json unreachable = wait_status(s, refused, "error");
    EXPECT_THAT(unreachable["error"].get<std::string>(), HasSubstr("Connection refused"));
    EXPECT_EQ(unreachable["hint"],
              "Die Plattform war nicht erreichbar – bitte die "
              "Internetverbindung prüfen und später erneut versuchen.");

    // The hint is told again after a restart; it is not stored.
    EXPECT_EQ(s.stop(), 0);
    // The hint is worked out from the error text when a job is listed, so the saved queue holds
    // the error only.
    EXPECT_EQ(read_file(s.data_dir() / "jobs.json")->find("\"hint\""), std::string::npos);
    // The same root folder, hence the same saved queue. The first server has been stopped before,
    // so the two do not work on it at the same time.
    ServerProcess again(engine({.root = s.root()}));
    EXPECT_EQ(job(again, id)["hint"],
              "Unter diesem Link ist nichts (mehr) zu finden – bitte die Adresse prüfen.");

    // Once the cause is mended, the bulk retry fetches every failed link again;
    // a cancelled one stays as it was left.
    post(again, "/api/downloads/" + refused + "/cancel", json::object());
    // Puts a real file where the platform answered 404, so the same link now works.
    fs::copy_file(*media_ / "song.mp3", *media_ / "missing.mp3");
    post(again, "/api/downloads/bulk/retry", json::object());
    json fetched = wait_status(again, id, "done");
    // The media folder is shared with the other engine kind, whose run of this test needs the file
    // to be missing again at its start.
    fs::remove(*media_ / "missing.mp3");
    EXPECT_EQ(job(again, refused)["status"], "cancelled");
    EXPECT_EQ(fetched["hint"], "");
}

TEST_P(DownloadTest, ADiskThatFillsDuringADownloadIsToldWithoutTheServersFolders) {
    // Server mode turns away hosts and engine modules that are not listed, so the fake platform on
    // loopback has to be allowed by name.
    std::string settings = R"({"allowed_hosts": ["127.0.0.1"], "allowed_extractors": ["generic"]})";
    ServerProcess s(engine({.env = {{"KORVANT_MODE", "server"}}, .settings_json = settings}));
    // A file-size limit on the server, which its programs inherit, stands in for a
    // disk that fills: the queue file fits, the 2 MB download does not.
    rlimit limit{};
    // Reads the present limits first, so that the hard limit goes back unchanged and only the soft
    // one is lowered.
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    // 262144 bytes, against about 2.16 million for big.mp3: the write breaks off in the middle of
    // the download.
    limit.rlim_cur = 256 * 1024;
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    std::string id =
        post(s, "/api/downloads",
             {{"urls", {platform_->media_url("big.mp3")}}, {"auto_meta", false}})[0]["id"];
    json failed = wait_status(s, id, "error");
    std::string error = failed["error"], hint = failed["hint"];
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(hint, "Auf dem Server ist gerade kein Platz frei – bitte später erneut versuchen.")
        << error;
    // Both texts reach visitors of a public server, so neither may show where its files lie.
    // "/work/" is looked for separately, in case only a part of the path is left.
    for (const std::string& text : {error, hint}) {
        EXPECT_EQ(text.find(s.data_dir().string()), std::string::npos) << text;
        EXPECT_EQ(text.find("/work/"), std::string::npos) << text;
    }
}

TEST_P(DownloadTest, ARestartBringsRunningJobsBackAndTheyFinish) {
    platform_->throttle(100000);
    TempDir root;
    std::string id;
    {
        ServerProcess first(engine({.root = root.path()}));
        id = post(first, "/api/downloads",
                  {{"urls", {platform_->media_url("big.mp3")}}, {"auto_meta", false}})[0]["id"];
        wait_for(first, id,
                 [](const json& j) { return j["status"] == "running" && j["progress"] > 1.0; });
        EXPECT_EQ(first.stop(), 0);
    }
    // Looks at the file between the two servers: the stop must leave the job as "running", which
    // tells the next start to take it up again. A saved "paused" would leave it waiting for the
    // user.
    json saved = json::parse(read_file(root / "data" / "jobs.json").value());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["status"], "running");
    // Lifted only now, so that the first server could not finish the file before it was stopped.
    platform_->throttle(0);
    ServerProcess second(engine({.root = root.path()}));
    json done = wait_status(second, id, "done");
    expect_whole_copy(second.output_dir() / done["filename"].get<std::string>());
}

TEST_P(DownloadTest, EndpointShapesAndMessages) {
    ServerProcess s(engine());
    // An empty `error` means that only the status is checked, as for the 422 cases, where a field
    // is missing or has the wrong type. 400 stands for well-formed input without usable content,
    // 404 for an unknown job.
    struct Case {
        std::string path;
        json body;
        int status;
        std::string error;
    } cases[] = {
        {"/api/downloads", {{"urls", {" ,, ", "\n"}}}, 400, "Keine gültigen Links"},
        {"/api/downloads", {{"urls", "http://x"}}, 422, ""},
        {"/api/downloads", {{"kind", "audio"}}, 422, ""},
        {"/api/downloads", {{"urls", {"a"}}, {"hold", "ja"}}, 422, ""},
        {"/api/downloads/reorder", {{"ids", 1}}, 422, ""},
        {"/api/downloads/bulk/remove", json::object(), 400, "Unbekannte Aktion"},
        {"/api/downloads/nojob/explode", json::object(), 404, "Download nicht gefunden"},
        {"/api/downloads/nojob/options",
         {{"kind", "audio"}, {"fmt", "mp3"}, {"quality", "320"}},
         404,
         "Download nicht gefunden"},
    };
    for (const auto& k : cases) {
        // Names the case in each failure message, since the cases share the same lines.
        SCOPED_TRACE(k.path + " " + k.body.dump());
        json answer = post(s, k.path, k.body, k.status);
        if (!k.error.empty()) {
            EXPECT_EQ(answer["error"], k.error);
        }
    }
    // Links that are no web links are dropped without a message.
    EXPECT_EQ(post(s, "/api/downloads", {{"urls", {"ftp://x/y", "HTTP://X/Y", "www.example.org"}}}),
              json::array());
    // The header alone counts for adding, even with a valid c.
    auto r = s.client().Post("/api/downloads?c=abcdefgh", R"({"urls": ["http://x/y"]})",
                             "application/json");
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(json::parse(r->body)["error"], "Client-ID fehlt");

    // Options, moves and reorder on held jobs that stay put.
    json added = post(s, "/api/downloads",
                      {{"urls",
                        {platform_->media_url("song.mp3"), platform_->media_url("other.mp3"),
                         platform_->media_url("clip.mp4")}},
                       {"hold", true}});
    std::vector<std::string> ids;
    for (const auto& j : added) ids.push_back(j["id"]);
    // Options and moves are tried on resolved jobs, so that a resolution ending late cannot change
    // them in between.
    for (const auto& id : ids) wait_status(s, id, "ready");
    // "avi" is not accepted as a video format here and turns into "mp4", while the kind and the
    // quality are taken as sent.
    json changed = post(s, "/api/downloads/" + ids[0] + "/options",
                        {{"kind", "video"}, {"fmt", "avi"}, {"quality", "720"}});
    EXPECT_EQ(changed["kind"], "video");
    EXPECT_EQ(changed["fmt"], "mp4");
    EXPECT_EQ(changed["quality"], "720");
    // From 0, 1, 2 the move to the top gives 2, 0, 1, and moving job 0 down by one gives 2, 1, 0.
    post(s, "/api/downloads/" + ids[2] + "/top", json::object());
    post(s, "/api/downloads/" + ids[0] + "/down", json::object());
    auto order = [&] {
        std::vector<std::string> out;
        for (const auto& j : list(s)) out.push_back(j["id"]);
        return out;
    };
    EXPECT_EQ(order(), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
    // The list is deliberately faulty. The unknown id and the repeated one are ignored, job 0 goes
    // to the front, and the jobs that are not named follow in their old order: from 2, 1, 0 this
    // would be read as 0, 2, 1.
    post(s, "/api/downloads/reorder", {{"ids", {ids[0], "unknown", ids[0]}}});
    EXPECT_EQ(order(), (std::vector<std::string>{ids[0], ids[2], ids[1]}));
    // Another client cannot touch them, and cancel of a held job changes nothing.
    post(s, "/api/downloads/" + ids[0] + "/cancel", json::object(), 404, OTHER);
    post(s, "/api/downloads/bulk/cancel", json::object());
    EXPECT_EQ(job(s, ids[0])["status"], "ready");
    // Reveal is for the local machine; a job without a file shows the output folder.
    EXPECT_EQ(post(s, "/api/downloads/" + ids[0] + "/remove", json::object()),
              json({{"ok", true}}));
    // Three held jobs less the removed one. The dropped links and the refused request from above
    // have left nothing in the list.
    EXPECT_EQ(list(s).size(), 2u);
}

TEST_P(DownloadTest, ServerModeKeepsToAllowedPlatformsAndClientFolders) {
    std::string settings = R"({"allowed_hosts": ["127.0.0.1"], "allowed_extractors": ["generic"]})";
    ServerProcess s(engine({.env = {{"KORVANT_MODE", "server"}}, .settings_json = settings}));
    // One allowed link and one foreign one in the same request: the whole request is refused, and
    // the empty list below shows that the allowed link was not taken either.
    json refused =
        post(s, "/api/downloads",
             {{"urls", {platform_->media_url("song.mp3"), "https://elsewhere.example/x"}}}, 400);
    EXPECT_EQ(refused["error"],
              "Auf der Website gehen nur Links von YouTube, SoundCloud, Instagram und TikTok. Für "
              "andere Seiten gibt "
              "es das Programm zum Download.");
    EXPECT_EQ(list(s).size(), 0u);

    std::string id =
        post(s, "/api/downloads",
             {{"urls", {platform_->media_url("song.mp3")}}, {"auto_meta", false}})[0]["id"];
    json done = wait_status(s, id, "done");
    // In server mode the files go into a folder per visitor below the data folder, not into the
    // common output folder.
    EXPECT_TRUE(fs::exists(s.data_dir() / "out" / CLIENT / "song.mp3")) << done.dump();
    // Revealing a file and moving it to the trash act on the machine the server runs on, so a
    // visitor gets 403 for both, even for a job of their own. The file must still be there
    // afterwards.
    auto reveal = s.client().Post("/api/downloads/" + id + "/reveal", {{"X-Client-Id", CLIENT}}, "",
                                  "application/json");
    EXPECT_EQ(reveal->status, 403);
    auto trash = s.client().Post("/api/downloads/" + id + "/trash", {{"X-Client-Id", CLIENT}}, "",
                                 "application/json");
    EXPECT_EQ(trash->status, 403);
    EXPECT_TRUE(fs::exists(s.data_dir() / "out" / CLIENT / "song.mp3"));

    // With 24 open (held) jobs of this visitor, two more pass the cap of 25, one does not.
    // The finished job does not count.
    std::vector<std::string> many(24, platform_->media_url("song.mp3"));
    post(s, "/api/downloads", {{"urls", many}, {"hold", true}});
    // The request comes under the other id, yet the 24 jobs of CLIENT count against it, so a fresh
    // id does not get round the cap. 24 + 2 = 26 is over 25 and the request is refused as a whole;
    // 24 + 1 = 25 passes below.
    json over =
        post(s, "/api/downloads",
             {{"urls", {platform_->media_url("song.mp3"), platform_->media_url("other.mp3")}},
              {"hold", true}},
             400, OTHER);
    EXPECT_EQ(
        over["error"],
        "Auf der Website sind höchstens 25 offene Downloads gleichzeitig möglich. Erst laden oder "
        "entfernen – oder das Programm nutzen.");
    post(s, "/api/downloads", {{"urls", {platform_->media_url("other.mp3")}}, {"hold", true}}, 200,
         OTHER);
}

TEST_P(DownloadTest, AFullDiskRefusesTheChangeAndKeepsTheSavedQueue) {
    TempDir root;
    std::string first;
    {
        ServerProcess s(engine({.root = root.path()}));
        first = post(s, "/api/downloads",
                     {{"urls", {platform_->media_url("song.mp3")}}, {"hold", true}})[0]["id"];
        wait_status(s, first, "ready");
        // The list shows the resolved job a moment before the resolution's save.
        const fs::path state = root / "data" / "jobs.json";
        // Up to 5 seconds. Without this wait `saved` could be an older state, and the comparison
        // further down would fail although nothing was lost.
        for (int i = 0;
             i < 500 && read_file(state).value_or("").find("\"ready\"") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        const std::string saved = read_file(state).value();
        ASSERT_NE(saved.find("\"ready\""), std::string::npos);
        // A file-size limit on the server stands in for a full data folder.
        rlimit limit{};
        ASSERT_EQ(::prlimit(s.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
        // Half of the present size: even writing the old queue again would go over the limit, so a
        // save with two more jobs is sure to fail.
        limit.rlim_cur = saved.size() / 2;
        ASSERT_EQ(::prlimit(s.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

        json refused =
            post(s, "/api/downloads",
                 {{"urls", {platform_->media_url("other.mp3"), platform_->media_url("clip.mp4")}},
                  {"hold", true}},
                 507);
        EXPECT_EQ(refused["error"],
                  "Die Änderung konnte nicht gespeichert werden – der Datenträger ist voll oder "
                  "nicht beschreibbar.");
        // The change must be undone in memory as well. Otherwise the list would show jobs that a
        // restart loses.
        EXPECT_EQ(list(s).size(), 1u);
        // Compared as a whole, so a save that cut the file short before it failed would show up
        // here.
        EXPECT_EQ(read_file(root / "data" / "jobs.json"), saved);
        EXPECT_TRUE(s.wait_log("Warteschlange nicht gespeichert")) << s.log();
        EXPECT_EQ(s.stop(), 0);
    }
    // The limit belonged to the first process, so this server can write again. It loads the queue
    // as it was before the refused change.
    ServerProcess again(engine({.root = root.path()}));
    json l = list(again);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["id"], first);
}

TEST_P(DownloadTest, AServerKilledDuringConversionLeavesNoOrphanAndNoBrokenFile) {
    // Forty minutes of sound, so that the conversion to FLAC is under way when the kill comes.
    make_tone(*media_ / "forty.mp3", 2400, {"-ac", "1", "-b:a", "24k"});
    TempDir root;
    std::string id;
    std::vector<pid_t> left;
    {
        ServerProcess first(engine({.root = root.path()}));
        id = post(first, "/api/downloads",
                  {{"urls", {platform_->media_url("forty.mp3")}},
                   {"fmt", "flac"},
                   {"auto_meta", false}})[0]["id"];
        // Kept in a variable because it is needed for the search through the running programs as
        // well as for the output check.
        fs::path work = work_folder(first, id);
        // As in the pause test, "done" ends the wait too, so a conversion that was too quick fails
        // at once.
        json converting = wait_for(first, id, [](const json& j) {
            return j["phase"] == "Konvertiere" || j["status"] == "done";
        });
        ASSERT_EQ(converting["status"], "processing")
            << "the conversion ended before the test could kill";
        auto output_started = [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(work, ec)) {
                if (e.path().extension() == ".flac") return true;
            }
            return false;
        };
        for (int i = 0; i < 1500 && !output_started(); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(output_started());
        // Noted before the kill: the programs are recognised by the work folder in their command
        // line, and this is the last moment at which they are certain to be running.
        left = programs_naming(work);
        ASSERT_FALSE(left.empty());
        // SIGKILL cannot be caught, so the server gets no chance to end its programs or tidy up.
        // That work falls to the next start.
        ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
        first.stop();
    }
    ServerProcess second(engine({.root = root.path()}));
    // Before anything resumes, what the killed server left running is gone.
    for (pid_t pid : left)
        EXPECT_FALSE(process_alive(pid)) << "still running after the restart: " << pid;
    // Three minutes instead of the usual one, because the whole conversion of 2400 seconds of
    // sound starts again.
    json done = wait_for(
        second, id, [](const json& j) { return j["status"] == "done"; }, 180s);
    fs::path file = second.output_dir() / done["filename"].get<std::string>();
    // Decodes the file to its end and throws the result away. At this log level ffmpeg writes
    // errors only, so an empty error output means that it met no damaged frame.
    RunResult decode = run_process(
        {.argv = {"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}}, 120s);
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.err, "");
    RunResult probe = run_process({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                            "format=duration", "-of", "csv=p=0", file.string()}},
                                  30s);
    // A file that was cut off at a frame boundary could decode without complaint, so the length is
    // checked as well.
    EXPECT_NEAR(std::stod(probe.out.empty() ? "0" : probe.out), 2400.0, 1.0);
}

TEST_P(DownloadTest, APlaylistDownloadingAsOneItemStopsBeforeItsEntriesReplaceIt) {
    platform_->feed("/slow.xml", {{"Erstes", "song.mp3"}, {"Zweites", "other.mp3"}});
    // The delay holds the listing back, which leaves time for the pause and the resume below.
    platform_->delay("/slow.xml", 4s);
    ServerProcess s(engine());
    std::string id = post(s, "/api/downloads",
                          {{"urls", {platform_->url("/slow.xml")}}, {"auto_meta", false}})[0]["id"];
    // Paused and resumed before the listing arrives: a worker takes the feed as one item.
    post(s, "/api/downloads/" + id + "/pause", json::object());
    post(s, "/api/downloads/" + id + "/resume", json::object());
    // Only ten seconds: if the job does not reach a worker soon, the case this test is about has
    // not come up.
    wait_for(
        s, id, [](const json& j) { return j["status"] == "running"; }, 10s);

    // Done means two finished jobs, neither with the id of the feed. A feed that was downloaded as
    // a single item would leave one job under the old id.
    auto entries_done = [&] {
        json l = list(s);
        if (l.size() != 2) return false;
        for (const auto& j : l) {
            if (j["status"] != "done" || j["id"] == id) return false;
        }
        return true;
    };
    // Up to two minutes for the listing and both downloads.
    for (int i = 0; i < 1200 && !entries_done(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(entries_done()) << list(s).dump();
    // Nothing of the first download runs on or stays behind.
    fs::path work = work_folder(s, id);
    // The programs of the first download get up to 30 seconds to end, as their stop runs alongside
    // the downloads of the entries.
    for (int i = 0; i < 300 && !programs_naming(work).empty(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(programs_naming(work).empty());
    // A program that is just ending could still create the folder anew, so the check comes a
    // moment later.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(work));
    std::vector<std::string> expected;
    for (const auto& j : list(s)) expected.push_back(j["filename"]);
    std::sort(expected.begin(), expected.end());
    // The names must agree exactly: an additional file in the output folder would come from the
    // download that was given up.
    EXPECT_EQ(files_in(s.output_dir()), expected);
}

/// Processes whose parent is `parent` and whose command line holds `text`.
std::vector<pid_t> children_of(pid_t parent, std::string_view text) {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = read_file(entry.path() / "stat");
        auto cmdline = read_file(entry.path() / "cmdline");
        // Either file can be unreadable when the process ends during the scan; such a process is
        // skipped.
        if (!stat || !cmdline || stat->rfind(')') == std::string::npos) continue;
        // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
        std::istringstream rest(stat->substr(stat->rfind(')') + 1));
        std::string state;
        pid_t ppid = 0;
        // The numbers follow the state letter, and >> skips the blank after the bracket, so "S
        // 812" gives the parent 812.
        rest >> state >> ppid;
        if (ppid == parent && cmdline->find(text) != std::string::npos &&
            process_alive(std::stoi(pid)))
            pids.push_back(std::stoi(pid));
    }
    return pids;
}

TEST_P(DownloadTest, TheWarmHostStartsWithTheServerAndTakesTheFirstLink) {
    if (std::string(GetParam()) == "cold") GTEST_SKIP() << "every call starts its own engine";
    ServerProcess s(engine());
    // The host runs the engine host's script; its comment names it.
    auto hosts = [&] { return children_of(s.pid(), "The warm engine host"); };
    std::vector<pid_t> started;
    auto until = std::chrono::steady_clock::now() + 60s;
    // Nothing has been sent to the server yet, so a host that shows up here was started with the
    // server and not by a request.
    while ((started = hosts()).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(started.size(), 1u) << "no warm host without a call";
    // Zero jobs confirm that the host was not brought up by work left in the queue.
    EXPECT_EQ(json::parse(s.client().Get("/healthz")->body)["jobs"], 0);

    json added = post(s, "/api/downloads",
                      {{"urls", {platform_->media_url("song.mp3")}},
                       {"kind", "audio"},
                       {"fmt", "mp3"},
                       {"quality", "192"},
                       {"auto_meta", false},
                       {"hold", true}});
    ASSERT_EQ(added.size(), 1u);
    // The job is held, so nothing is downloaded; the title alone shows that the engine has
    // answered.
    json j = wait_for(s, added[0]["id"], [](const json& j) { return j["title"] == "song"; });
    EXPECT_EQ(j["site"], "Generic");
    // The link was resolved by a worker of the host that the start brought up.
    EXPECT_EQ(hosts(), started);
    // The workers are children of the host and carry the same text in their command line, so the
    // same search finds them one level down.
    EXPECT_FALSE(children_of(started[0], "The warm engine host").empty());
}

INSTANTIATE_TEST_SUITE_P(Engine, DownloadTest, ::testing::Values("warm", "cold"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace velunor::testing
