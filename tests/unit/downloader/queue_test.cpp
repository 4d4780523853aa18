// Queue rules and operations without the engine: jobs are put into the table directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/files.h"
#include "core/user_error.h"
#include "downloader/engine.h"
#include "downloader/manager.h"
#include "downloader/rules.h"
#include "support/temp_dir.h"

namespace velunor::downloader {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

TEST(DownloaderRules, StripIdTable) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"Song [abc_D-1].mp4", "Song.mp4"},
        {"Song [a b].mp4", "Song [a b].mp4"},
        {"Song [x].tar.gz", "Song [x].tar.gz"},
        {"Lied über [Ωmega_1].mp3", "Lied über.mp3"},
        {"Song[abc].mp3", "Song[abc].mp3"},
        {"Song [abc]", "Song [abc]"},
    };
    for (const auto& k : cases) EXPECT_EQ(strip_id(k.in), k.out) << k.in;
}

TEST(DownloaderRules, UniquePathCountsUp) {
    TempDir dir;
    EXPECT_EQ(unique_path(dir / "a.mp3"), dir / "a.mp3");
    write_text(dir / "a.mp3", "");
    EXPECT_EQ(unique_path(dir / "a.mp3"), dir / "a (2).mp3");
    write_text(dir / "a (2).mp3", "");
    EXPECT_EQ(unique_path(dir / "a.mp3"), dir / "a (3).mp3");
    EXPECT_EQ(unique_path(dir / "noext"), dir / "noext");
}

TEST(DownloaderRules, ProgressMapping) {
    struct Case {
        std::string kind;
        Progress p;
        double progress;
        std::string phase;
    } cases[] = {
        {"audio", {.status = "downloading", .downloaded_bytes = 500, .total_bytes = 500}, 99.9, "Lade"},
        {"audio", {.status = "downloading", .downloaded_bytes = 1, .total_bytes_estimate = 3}, 33.3, "Lade"},
        {"audio", {.status = "downloading", .fragment_index = 3, .fragment_count = 12}, 25.0, "Lade"},
        {"video", {.status = "downloading", .downloaded_bytes = 1, .total_bytes = 4, .vcodec = "avc1", .acodec = "none"},
         25.0, "Video"},
        {"video", {.status = "downloading", .downloaded_bytes = 1, .total_bytes = 4, .vcodec = "none", .acodec = "mp4a"},
         25.0, "Audio"},
        {"video", {.status = "downloading", .downloaded_bytes = 1, .total_bytes = 4, .vcodec = "avc1", .acodec = "mp4a"},
         25.0, "Lade"},
        {"audio", {.status = "downloading"}, 42.0, "Lade"},  // no sizes: progress stays
        {"audio", {.status = "finished"}, 42.0, "Verarbeite"},
    };
    for (const auto& k : cases) {
        Job job;
        job.kind = k.kind;
        job.progress = 42.0;
        apply_progress(job, k.p);
        EXPECT_DOUBLE_EQ(job.progress, k.progress) << k.phase;
        EXPECT_EQ(job.phase, k.phase);
    }
    Job job;
    apply_progress(job, {.status = "downloading", .downloaded_bytes = 10.7, .total_bytes = 20.9, .speed = 5.5, .eta = 3});
    EXPECT_EQ(job.downloaded, 10);
    EXPECT_EQ(job.total, 20);
    EXPECT_EQ(job.speed, 5.5);
    EXPECT_EQ(job.eta, 3);
    EXPECT_EQ(postprocess_phase("ExtractAudio"), "Konvertiere");
    EXPECT_EQ(postprocess_phase("FFmpegExtractAudio"), "Konvertiere");
    EXPECT_EQ(postprocess_phase("Merger"), "Füge zusammen");
    EXPECT_EQ(postprocess_phase("EmbedThumbnail"), "Cover");
    EXPECT_EQ(postprocess_phase("Metadata"), "Metadaten");
    EXPECT_EQ(postprocess_phase("MoveFiles"), "Verarbeite");
}

TEST(DownloaderRules, CleanErrorTable) {
    std::string login = "Beitrag ist privat oder die Plattform verlangt eine Anmeldung. Im Browser (Firefox, Chrome, "
                        "Brave, Edge oder Safari) bei der Plattform einloggen und erneut versuchen.";
    std::string no_audio = "Dieses Video hat keine Tonspur – bitte als „Video“ herunterladen.";
    struct Case {
        std::string in;
        bool pending;
        std::string out;
    } cases[] = {
        {"\x1b[0;31mERROR:\x1b[0m ERROR: [generic] Unable to download  ", false, "[generic] Unable to download"},
        {"ERROR: Sign In to confirm you're not a bot", false, login},
        {"ERROR: video is PRIVATE", false, login},
        {"ERROR: The file does not contain any audio", false, no_audio},
        {"ERROR: No Audio stream", false, no_audio},
        {"ERROR: boom", true, "boom – Ein Update ist bereits geladen: Programm neu starten und erneut versuchen."},
    };
    for (const auto& k : cases) EXPECT_EQ(clean_error(k.in, k.pending), k.out) << k.in;
    std::string long_text(500, 'x');
    std::string cleaned = clean_error(long_text, true);
    EXPECT_EQ(cleaned.substr(0, 300), std::string(300, 'x'));
    EXPECT_EQ(cleaned.size(), 300 + std::string(" – Ein Update ist bereits geladen: Programm neu starten und erneut versuchen.").size());
    EXPECT_EQ(clean_error(std::string(1000, 'y'), false).size(), 400u);
    EXPECT_EQ(duration_filter(18001), "Auf der Website gehen höchstens 5 Stunden Länge – dafür das Programm nutzen.");
    EXPECT_EQ(duration_filter(18000), std::nullopt);
    EXPECT_EQ(duration_filter(0), std::nullopt);
    EXPECT_EQ(watch_url("https://www.youtube.com/", "ab_c-1"), "https://www.youtube.com/watch?v=ab_c-1");
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

TEST(DownloaderRules, OptionSetBecomesTheEngineCommandLine) {
    EngineOptions base;
    base.ffmpeg_location = "/usr/bin/ffmpeg";
    base.deno = "/opt/deno";
    Job audio;
    audio.fmt = "m4a";
    audio.quality = "256";
    EngineOptions a = base;
    add_kind_options(a, audio, false);
    std::string line = joined(engine_arguments(a, true));
    EXPECT_THAT(line, ::testing::HasSubstr("--ffmpeg-location /usr/bin/ffmpeg --js-runtimes deno:/opt/deno"));
    EXPECT_THAT(line, ::testing::HasSubstr("-f bestaudio[ext=m4a]/bestaudio/best -x --audio-format m4a --audio-quality 256"));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("--embed-thumbnail")));

    Job wav;
    wav.fmt = "wav";
    wav.quality = "best";
    EngineOptions w = base;
    add_kind_options(w, wav, true);
    line = joined(engine_arguments(w, true));
    EXPECT_THAT(line, ::testing::HasSubstr("--audio-format wav --audio-quality 0 --embed-metadata"));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("thumbnail")));

    Job video;
    video.kind = "video";
    video.fmt = "mp4";
    video.quality = "1080";
    EngineOptions v = base;
    v.allowed_extractors = {"youtube.*", "tiktok.*"};
    v.max_filesize = 3221225472;
    v.playlistend = 25;
    v.max_duration_s = 18000;
    add_kind_options(v, video, false);
    line = joined(engine_arguments(v, true));
    EXPECT_THAT(line, ::testing::HasSubstr("--use-extractors youtube.*,tiktok.* --max-filesize 3221225472 "
                                           "--playlist-end 25 --match-filters duration<=?18000"));
    EXPECT_THAT(line, ::testing::HasSubstr("-f bv*+ba/b -S res:1080,vcodec:h264,acodec:aac --merge-output-format mp4 "
                                           "--write-thumbnail --embed-metadata --embed-thumbnail"));
    video.fmt = "webm";
    video.quality = "best";
    EngineOptions wb;
    add_kind_options(wb, video, false);
    EXPECT_EQ(wb.format_sort, std::vector<std::string>{"res"});
    EXPECT_FALSE(wb.embed_thumbnail);
    EXPECT_FALSE(wb.write_thumbnail);

    EngineOptions r = base;
    r.flat_playlist = true;
    r.cookies_from_browser = "firefox";
    line = joined(engine_arguments(r, false));
    EXPECT_THAT(line, ::testing::HasSubstr("--cookies-from-browser firefox --skip-download --flat-playlist"));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("--progress")));
}

TEST(DownloaderRules, ProgressLinesAreRead) {
    auto p = parse_progress_line(R"([dl] {"status": "downloading", "downloaded_bytes": 10, "total_bytes": 40, )"
                                 R"("filename": "/w/a [x].webm"} {"vcodec": "none", "acodec": "opus"})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, "downloading");
    EXPECT_EQ(p->downloaded_bytes, 10);
    EXPECT_EQ(p->filename, "/w/a [x].webm");
    EXPECT_EQ(p->acodec, "opus");
    EXPECT_FALSE(p->speed);
    auto pp = parse_postprocess_line(R"([pp] {"status": "started", "postprocessor": "Merger"})");
    ASSERT_TRUE(pp);
    EXPECT_EQ(pp->postprocessor, "Merger");
    EXPECT_FALSE(parse_progress_line("[download] 50%"));
    EXPECT_FALSE(parse_postprocess_line("[pp] {broken"));
}

TEST(DownloaderRules, UnfinishedOutputsGoButPartialAndFinishedDownloadsStay) {
    TempDir work;
    for (const char* name : {"a [x].webm.part", "a [x].webm.ytdl", "a [x].f1.mp4.part-Frag3.part", "a [x].webm",
                             "a [x].mp3", "a [x].temp.mp4"}) {
        write_text(work / name, "x");
    }
    remove_unfinished_outputs(work.path(), {(work / "a [x].webm").string()});
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a [x].f1.mp4.part-Frag3.part", "a [x].webm", "a [x].webm.part",
                                              "a [x].webm.ytdl"}));
}

class DownloaderQueue : public ::testing::Test {
protected:
    Manager& make(bool server = false) {
        QueueSettings s;
        s.work_dir = dir_ / "work";
        s.output_dir = dir_ / "out";
        s.server = server;
        s.allowed_hosts = {"allowed.test"};
        s.engine.python = "/bin/false";  // resolutions fail at once, without touching the network
        manager_ = std::make_unique<Manager>(dir_ / "jobs.json", s);
        return *manager_;
    }
    Manager::JobPtr put(const std::string& client, const std::string& status, const std::string& ip = "") {
        auto job = std::make_shared<Job>();
        job->url = "http://allowed.test/" + job->id;
        job->client = client;
        job->status = status;
        job->ip = ip;
        std::lock_guard held(manager_->cond);
        manager_->jobs[job->id] = job;
        manager_->order.push_back(job->id);
        return job;
    }
    std::vector<std::string> order() {
        std::lock_guard held(manager_->cond);
        return manager_->order;
    }

    TempDir dir_;
    std::unique_ptr<Manager> manager_;
};

TEST_F(DownloaderQueue, NextPrefersTheVisitorWithFewestRunning) {
    Manager& m = make();
    put("x", "running", "1.1.1.1");
    put("x", "processing", "1.1.1.1");
    auto x3 = put("x", "queued", "1.1.1.1");
    put("x", "queued", "1.1.1.1");
    auto y1 = put("y", "queued", "2.2.2.2");
    auto first = m.next();
    EXPECT_EQ(first, y1);
    EXPECT_EQ(first->status, "running");
    EXPECT_EQ(first->phase, "Starte");
    // Now X has 2 and Y 1 running: Y is still ahead, but has nothing queued.
    EXPECT_EQ(m.next(), x3);
    // Equal counts: the earlier job wins.
    auto a = put("a", "queued");
    put("b", "queued");
    EXPECT_EQ(m.next(), a);
}

TEST_F(DownloaderQueue, ServerModeHoldsAVisitorAtThreeRunning) {
    Manager& m = make(true);
    std::vector<Manager::JobPtr> running;
    for (int i = 0; i < 3; ++i) running.push_back(put("x", "running", "1.1.1.1"));
    auto waiting = put("x", "queued", "1.1.1.1");
    auto picked = std::async(std::launch::async, [&] { return m.next(); });
    EXPECT_EQ(picked.wait_for(300ms), std::future_status::timeout);
    {
        std::lock_guard held(m.cond);
        running[0]->status = "done";
        m.cond.notify_all();
    }
    ASSERT_EQ(picked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(picked.get(), waiting);
}

TEST_F(DownloaderQueue, OrderChangesKeepOtherClientsPositions) {
    Manager& m = make();
    auto a1 = put("A", "ready"), b1 = put("B", "ready"), a2 = put("A", "ready"), b2 = put("B", "ready");
    m.reorder("A", {a2->id, a1->id});
    EXPECT_EQ(order(), (std::vector<std::string>{a2->id, b1->id, a1->id, b2->id}));
    m.move(a2, "up");  // already first of its own
    EXPECT_EQ(order(), (std::vector<std::string>{a2->id, b1->id, a1->id, b2->id}));
    m.move(a2, "bottom");
    EXPECT_EQ(order(), (std::vector<std::string>{a1->id, b1->id, a2->id, b2->id}));
    auto a3 = put("A", "ready");
    m.reorder("A", {a3->id, b1->id, "nothing"});
    EXPECT_EQ(order(), (std::vector<std::string>{a3->id, b1->id, a1->id, b2->id, a2->id}));
}

TEST_F(DownloaderQueue, StatusRulesOfTheOperations) {
    Manager& m = make();
    // Options: refused for a finished job; a paused job loses its partial files only
    // when kind or format change.
    auto done = put("c", "done");
    EXPECT_THROW(m.set_options(done, "audio", "mp3", "320"), UserError);
    auto paused = put("c", "paused");
    paused->progress = 40;
    write_text(dir_ / "work" / paused->id / "x.part", "x");
    m.set_options(paused, "audio", "mp3", "128");
    EXPECT_EQ(paused->progress, 40);
    EXPECT_TRUE(fs::exists(dir_ / "work" / paused->id));
    m.set_options(paused, "audio", "flac", "128");
    EXPECT_EQ(paused->progress, 0);
    EXPECT_EQ(paused->quality, "128");
    EXPECT_FALSE(fs::exists(dir_ / "work" / paused->id));

    // Cancel: held jobs stay; running jobs only get the request.
    auto ready = put("c", "ready");
    m.cancel(ready);
    EXPECT_EQ(ready->status, "ready");
    auto running = put("c", "running");
    m.cancel(running);
    EXPECT_EQ(running->status, "running");
    EXPECT_EQ(running->stop, "cancel");

    // Resume of a done job: only when its file is gone.
    write_text(dir_ / "out" / "f.mp3", "x");
    done->filepath = (dir_ / "out" / "f.mp3").string();
    done->filename = "f.mp3";
    m.resume(done);
    EXPECT_EQ(done->status, "done");
    fs::remove(dir_ / "out" / "f.mp3");
    EXPECT_TRUE(done->public_view()["missing"]);
    m.resume(done);
    EXPECT_EQ(done->status, "queued");
    EXPECT_EQ(done->filepath, "");
    EXPECT_EQ(done->progress, 0);

    // Bulk: resume leaves failures, cancel leaves held jobs, start frees held resolving jobs.
    auto failed = put("d", "error");
    auto held_paused = put("d", "paused");
    auto held_ready = put("d", "ready");
    auto held_resolving = put("d", "resolving");
    held_resolving->hold = true;
    m.bulk("d", "resume");
    EXPECT_EQ(failed->status, "error");
    EXPECT_EQ(held_paused->status, "queued");
    m.bulk("d", "start", false);
    EXPECT_EQ(held_ready->status, "queued");
    EXPECT_FALSE(held_resolving->hold);
    EXPECT_FALSE(held_ready->auto_meta);
    m.bulk("d", "cancel");
    EXPECT_EQ(failed->status, "cancelled");
    EXPECT_EQ(held_ready->status, "cancelled");  // queued by the start before

    // Clearing keeps failures and files; removing a done job keeps its file.
    auto finished = put("e", "done");
    write_text(dir_ / "out" / "keep.mp3", "x");
    finished->filepath = (dir_ / "out" / "keep.mp3").string();
    auto broken = put("e", "error");
    m.clear_finished("e");
    EXPECT_FALSE(m.get("e", finished->id));
    EXPECT_TRUE(m.get("e", broken->id));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "keep.mp3"));
    EXPECT_FALSE(m.get("other", broken->id));  // a foreign job is not found
}

TEST_F(DownloaderQueue, CleanupExpiresOldJobsButNeverRunningOnes) {
    Manager& m = make(true);
    auto old_done = put("c", "done");
    old_done->finished = Job::now_seconds() - 7200;
    write_text(dir_ / "out" / "old.mp3", "x");
    old_done->filepath = (dir_ / "out" / "old.mp3").string();
    auto old_running = put("c", "running");
    old_running->created = 0;
    auto old_queued = put("c", "queued");
    old_queued->created = 0;
    auto fresh = put("c", "done");
    m.cleanup(3600);
    EXPECT_EQ(order(), (std::vector<std::string>{old_running->id, fresh->id}));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "old.mp3"));
}

TEST_F(DownloaderQueue, AddKeepsWebLinksAndAppliesTheServerCaps) {
    Manager& m = make(true);
    auto none = m.add("c", {"HTTP://allowed.test/a", "allowed.test/b", "ftp://allowed.test/c"}, "x", "y", "z", true);
    EXPECT_EQ(none.size(), 0u);
    try {
        m.add("c", {"https://allowed.test/a", "https://other.test/b"}, "audio", "mp3", "320", true);
        ADD_FAILURE();
    } catch (const UserError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Auf der Website gehen nur Links von YouTube"));
    }
    for (int i = 0; i < 24; ++i) put("someone", "ready", "9.9.9.9");
    put("someone", "error", "9.9.9.9");
    put("someone", "done", "9.9.9.9");
    EXPECT_THROW(m.add("c", {"https://allowed.test/1", "https://allowed.test/2"}, "audio", "mp3", "320", true,
                       false, "9.9.9.9"),
                 UserError);
    auto added = m.add("c", {" https://sub.allowed.test/1 "}, "video", "avi", "999", true, false, "9.9.9.9");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]["url"], "https://sub.allowed.test/1");
    EXPECT_EQ(added[0]["fmt"], "mp4");
    EXPECT_EQ(added[0]["quality"], "1080");
    EXPECT_EQ(added[0]["status"], "resolving");
}

}  // namespace
}  // namespace velunor::downloader
