// Queue rules and operations without the engine: jobs are put into the table directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/user_error.h"
#include "downloader/engine.h"
#include "downloader/manager.h"
#include "downloader/rules.h"
#include "manager_access.h"
#include "support/temp_dir.h"

namespace velunor::downloader {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;
using testing::write_text;
using namespace std::chrono_literals;

// The bracketed group goes, together with the blank before it, when it sits directly before the
// last extension. A blank inside the group, no blank in front of it, or no extension after it
// leaves the name alone. "[Ωmega_1]" shows that letters beyond ASCII count as part of an id.
TEST(DownloaderRules, StripIdTable) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"Song [abc_D-1].mp4", "Song.mp4"},     {"Song [a b].mp4", "Song [a b].mp4"},
        {"Song [x].tar.gz", "Song [x].tar.gz"}, {"Lied über [Ωmega_1].mp3", "Lied über.mp3"},
        {"Song[abc].mp3", "Song[abc].mp3"},     {"Song [abc]", "Song [abc]"},
    };
    for (const auto& k : cases) EXPECT_EQ(strip_id(k.in), k.out) << k.in;
}

TEST(DownloaderRules, UniquePathCountsUp) {
    TempDir dir;
    EXPECT_EQ(unique_path(dir / "a.mp3"), dir / "a.mp3");
    // An empty file is enough to occupy the name, since existence counts and not content.
    write_text(dir / "a.mp3", "");
    EXPECT_EQ(unique_path(dir / "a.mp3"), dir / "a (2).mp3");
    write_text(dir / "a (2).mp3", "");
    // The argument is still the plain name: the search itself steps over "a.mp3" and "a (2).mp3"
    // and puts the number before the extension.
    EXPECT_EQ(unique_path(dir / "a.mp3"), dir / "a (3).mp3");
    EXPECT_EQ(unique_path(dir / "noext"), dir / "noext");
}

// Percentages are rounded to one decimal (1 of 3 gives 33.3) and stop at 99.9 while the state is
// Downloading, even at 500 of 500 bytes. An estimated total stands in for a missing one, and
// fragments (3 of 12 gives 25.0) stand in for missing sizes. A codec of "none" tells which stream
// of a video is being loaded; with both codecs present the phase is the general "Lade".
TEST(DownloaderRules, ProgressMapping) {
    struct Case {
        std::string kind;
        Progress p;
        double progress;
        std::string phase;
    } cases[] = {
        {"audio",
         {.status = ProgressState::Downloading, .downloaded_bytes = 500, .total_bytes = 500},
         99.9,
         "Lade"},
        {"audio",
         {.status = ProgressState::Downloading, .downloaded_bytes = 1, .total_bytes_estimate = 3},
         33.3,
         "Lade"},
        {"audio",
         {.status = ProgressState::Downloading, .fragment_index = 3, .fragment_count = 12},
         25.0,
         "Lade"},
        {"video",
         {.status = ProgressState::Downloading,
          .downloaded_bytes = 1,
          .total_bytes = 4,
          .vcodec = "avc1",
          .acodec = "none"},
         25.0,
         "Video"},
        {"video",
         {.status = ProgressState::Downloading,
          .downloaded_bytes = 1,
          .total_bytes = 4,
          .vcodec = "none",
          .acodec = "mp4a"},
         25.0,
         "Audio"},
        {"video",
         {.status = ProgressState::Downloading,
          .downloaded_bytes = 1,
          .total_bytes = 4,
          .vcodec = "avc1",
          .acodec = "mp4a"},
         25.0,
         "Lade"},
        {"audio",
         {.status = ProgressState::Downloading},
         42.0,
         "Lade"},  // no sizes: progress stays
        {"audio", {.status = ProgressState::Finished}, 42.0, "Verarbeite"},
    };
    for (const auto& k : cases) {
        Job job;
        job.kind = parse_kind(k.kind);
        // A start value that no calculated case produces, so an unchanged 42.0 proves that the
        // progress was left alone.
        job.progress = 42.0;
        apply_progress(job, k.p);
        EXPECT_DOUBLE_EQ(job.progress, k.progress) << k.phase;
        EXPECT_EQ(job.phase, k.phase);
    }
    Job job;
    // Fractional byte counts are cut, not rounded: 10.7 becomes 10 and 20.9 becomes 20. Speed
    // keeps its fraction.
    apply_progress(job, {.status = ProgressState::Downloading,
                         .downloaded_bytes = 10.7,
                         .total_bytes = 20.9,
                         .speed = 5.5,
                         .eta = 3});
    EXPECT_EQ(job.downloaded, 10);
    EXPECT_EQ(job.total, 20);
    EXPECT_EQ(job.speed, 5.5);
    EXPECT_EQ(job.eta, 3);
    // Step names are accepted with and without the "FFmpeg" prefix.
    EXPECT_EQ(postprocess_phase("ExtractAudio"), "Konvertiere");
    EXPECT_EQ(postprocess_phase("FFmpegExtractAudio"), "Konvertiere");
    EXPECT_EQ(postprocess_phase("Merger"), "Füge zusammen");
    EXPECT_EQ(postprocess_phase("EmbedThumbnail"), "Cover");
    EXPECT_EQ(postprocess_phase("Metadata"), "Metadaten");
    // A step without a phase text of its own shows the general "Verarbeite".
    EXPECT_EQ(postprocess_phase("MoveFiles"), "Verarbeite");
}

// Covers the path from raw engine output to the text a user reads: colour codes, repeated "ERROR:"
// prefixes and outer blanks go, and known causes are matched regardless of case and replaced by a
// whole sentence. A pending engine update adds its hint after the cleaned message.
TEST(DownloaderRules, CleanErrorTable) {
    std::string login =
        "Beitrag ist privat oder die Plattform verlangt eine Anmeldung. Im Browser (Firefox, "
        "Chrome, "
        "Brave, Edge oder Safari) bei der Plattform einloggen und erneut versuchen.";
    std::string no_audio = "Dieses Video hat keine Tonspur – bitte als „Video“ herunterladen.";
    struct Case {
        std::string in;
        bool pending;
        std::string out;
    } cases[] = {
        {"\x1b[0;31mERROR:\x1b[0m ERROR: [generic] Unable to download  ", false,
         "[generic] Unable to download"},
        {"ERROR: Sign In to confirm you're not a bot", false, login},
        {"ERROR: video is PRIVATE", false, login},
        {"ERROR: The file does not contain any audio", false, no_audio},
        {"ERROR: No Audio stream", false, no_audio},
        {"ERROR: boom", true,
         "boom – Ein Update ist bereits geladen: Programm neu starten und erneut versuchen."},
    };
    for (const auto& k : cases)
        EXPECT_EQ(clean_error(k.in, k.pending ? EngineUpdate::Pending : EngineUpdate::None), k.out)
            << k.in;
    std::string long_text(500, 'x');
    // With a pending update the message is cut to 300 characters before the hint is added, so a
    // long error can't push the hint out. Without one the limit is 400, as checked below.
    std::string cleaned = clean_error(long_text, EngineUpdate::Pending);
    EXPECT_EQ(cleaned.substr(0, 300), std::string(300, 'x'));
    // Both sides count bytes, so the dash and the umlaut-free rest of the hint compare correctly
    // although the dash takes several bytes in UTF-8.
    EXPECT_EQ(
        cleaned.size(),
        300 + std::string(
                  " – Ein Update ist bereits geladen: Programm neu starten und erneut versuchen.")
                  .size());
    EXPECT_EQ(clean_error(std::string(1000, 'y'), EngineUpdate::None).size(), 400u);
    // The limit is inclusive: 5 hours are 18000 seconds, which pass, while 18001 is refused. A
    // length of 0 passes too.
    EXPECT_EQ(duration_filter(18001),
              "Auf der Website gehen höchstens 5 Stunden Länge – dafür das Programm nutzen.");
    EXPECT_EQ(duration_filter(18000), std::nullopt);
    EXPECT_EQ(duration_filter(0), std::nullopt);
    // The host setting ends in a slash here, and the result must not contain a double one.
    EXPECT_EQ(watch_url("https://www.youtube.com/", "ab_c-1"),
              "https://www.youtube.com/watch?v=ab_c-1");
}

// Joins with single blanks so that a substring check covers both the arguments and their order.
// Borders between arguments are lost, so a value containing a blank looks like two arguments.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// Builds options as a download would, first the shared base, then add_kind_options for the job,
// then engine_arguments for the call, and compares pieces of the resulting line. The checks rely
// on neighbouring flags keeping their order, so moving a flag in engine_arguments can break them
// without changing its meaning.
TEST(DownloaderRules, OptionSetBecomesTheEngineCommandLine) {
    EngineOptions base;
    base.ffmpeg_location = "/usr/bin/ffmpeg";
    base.deno = "/opt/deno";
    // No kind is set here or for the wav job below: both rely on a new Job being audio.
    Job audio;
    audio.fmt = "m4a";
    audio.quality = "256";
    // Each job kind that needs the base paths works on its own copy, because add_kind_options
    // writes into the options it is given.
    EngineOptions a = base;
    add_kind_options(a, audio, Tagging::ByLookup);
    std::string line = joined(engine_arguments(a, EngineCall::Download));
    EXPECT_THAT(line, ::testing::HasSubstr(
                          "--ffmpeg-location /usr/bin/ffmpeg --js-runtimes deno:/opt/deno"));
    EXPECT_THAT(
        line,
        ::testing::HasSubstr(
            "-f bestaudio[ext=m4a]/bestaudio/best -x --audio-format m4a --audio-quality 256"));
    // With tagging by lookup an audio job leaves the cover to the later tagging step, so the
    // engine must not embed one.
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("--embed-thumbnail")));

    Job wav;
    wav.fmt = "wav";
    // "best" is turned into the engine's audio quality 0, as the expected line shows.
    wav.quality = "best";
    EngineOptions w = base;
    add_kind_options(w, wav, Tagging::ByEngine);
    line = joined(engine_arguments(w, EngineCall::Download));
    EXPECT_THAT(line,
                ::testing::HasSubstr("--audio-format wav --audio-quality 0 --embed-metadata"));
    // Even when the engine does the tagging, wav gets metadata but no cover flag at all.
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("thumbnail")));

    Job video;
    video.kind = MediaKind::Video;
    video.fmt = "mp4";
    video.quality = "1080";
    EngineOptions v = base;
    v.allowed_extractors = {"youtube.*", "tiktok.*"};
    // 3 GiB, that is 3 * 1024 * 1024 * 1024 bytes. It doesn't fit into 32 bits, so the field must
    // be wider.
    v.max_filesize = 3221225472;
    v.playlistend = 25;
    // Becomes a match filter. In the engine's filter syntax the question mark in "<=?" lets an
    // entry of unknown length pass.
    v.max_duration_s = 18000;
    add_kind_options(v, video, Tagging::ByLookup);
    line = joined(engine_arguments(v, EngineCall::Download));
    EXPECT_THAT(
        line, ::testing::HasSubstr("--use-extractors youtube.*,tiktok.* --max-filesize 3221225472 "
                                   "--playlist-end 25 --match-filters duration<=?18000"));
    // For mp4 the sort asks for the resolution first and then prefers h264 and aac. Unlike audio,
    // a video has the engine embed metadata and cover even with tagging by lookup.
    EXPECT_THAT(line,
                ::testing::HasSubstr(
                    "-f bv*+ba/b -S res:1080,vcodec:h264,acodec:aac --merge-output-format mp4 "
                    "--write-thumbnail --embed-metadata --embed-thumbnail"));
    video.fmt = "webm";
    video.quality = "best";
    EngineOptions wb;
    add_kind_options(wb, video, Tagging::ByLookup);
    // "best" leaves "res" without a number, and webm brings no codec preference, so the resolution
    // is the sole sort key.
    EXPECT_EQ(wb.format_sort, std::vector<std::string>{"res"});
    // For webm neither the embedding nor the writing of a thumbnail is asked for; writing one
    // without embedding it would leave a stray image in the work folder.
    EXPECT_FALSE(wb.embed_thumbnail);
    EXPECT_FALSE(wb.write_thumbnail);

    EngineOptions r = base;
    r.flat_playlist = true;
    r.cookies_from_browser = "firefox";
    // Resolving reads information without loading media, hence the skip flag and no progress
    // output.
    line = joined(engine_arguments(r, EngineCall::Resolve));
    EXPECT_THAT(line, ::testing::HasSubstr(
                          "--cookies-from-browser firefox --skip-download --flat-playlist"));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("--progress")));
}

// A result means the link names both a video and a playlist, and carries the link to the video
// alone. The playlist's parameters "list" and "index" are dropped while scheme, host, port, "t"
// and the fragment stay: "watch?list=PL1&v=abc&index=3&t=20#x" becomes "watch?v=abc&t=20#x". The
// path has to be exactly "/watch" and the scheme http or https.
TEST(DownloaderRules, AVideoLinkThatCarriesAPlaylistIsToldApart) {
    // The setting names "www", yet links with "m." or without a subdomain match as well.
    const std::string host = "https://www.youtube.com";
    struct Case {
        const char* link;
        std::optional<std::string> video;
    } cases[] = {
        {"https://www.youtube.com/watch?v=abc&list=PL1", "https://www.youtube.com/watch?v=abc"},
        {"https://m.youtube.com/watch?list=PL1&v=abc&index=3&t=20#x",
         "https://m.youtube.com/watch?v=abc&t=20#x"},
        {"http://youtube.com/watch?v=abc&list=RDabc", "http://youtube.com/watch?v=abc"},
        // Only one of the two, or one of them empty: the link is what it says.
        {"https://www.youtube.com/watch?v=abc", std::nullopt},
        {"https://www.youtube.com/watch?list=PL1", std::nullopt},
        {"https://www.youtube.com/watch?v=&list=PL1", std::nullopt},
        {"https://www.youtube.com/playlist?v=abc&list=PL1", std::nullopt},
        {"https://www.youtube.com/watch/x?v=abc&list=PL1", std::nullopt},
        // Another site, or one that only ends in the platform's letters.
        {"https://example.com/watch?v=abc&list=PL1", std::nullopt},
        {"https://notyoutube.com/watch?v=abc&list=PL1", std::nullopt},
        {"ftp://www.youtube.com/watch?v=abc&list=PL1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(video_without_playlist(c.link, host), c.video) << c.link;
    // A bare host as the setting, with a port on the link.
    EXPECT_EQ(video_without_playlist("http://127.0.0.1:8080/watch?v=a&list=b", "127.0.0.1"),
              "http://127.0.0.1:8080/watch?v=a");

    // The whole playlist is asked for after the queue's own "--no-playlist".
    EngineOptions whole;
    // The flag adds "--yes-playlist" without removing "--no-playlist". The later of the two
    // decides, which is why their order is checked.
    whole.whole_playlist = true;
    std::string line = joined(engine_arguments(whole, EngineCall::Resolve));
    auto no = line.find("--no-playlist"), yes = line.find("--yes-playlist");
    // Must stop the test: npos is the largest value, so a missing "--yes-playlist" would satisfy
    // the order check below.
    ASSERT_NE(yes, std::string::npos);
    EXPECT_LT(no, yes);
    EXPECT_EQ(joined(engine_arguments(EngineOptions{}, EngineCall::Resolve)).find("--yes-playlist"),
              std::string::npos);
}

TEST(DownloaderRules, ProgressLinesAreRead) {
    // The line holds two JSON objects after its tag, one with the state and one with the codecs,
    // and both end up in the same Progress. The file name contains brackets and a blank, so the
    // line can't be split at those.
    auto p = parse_progress_line(
        R"([dl] {"status": "downloading", "downloaded_bytes": 10, "total_bytes": 40, )"
        R"("filename": "/w/a [x].webm"} {"vcodec": "none", "acodec": "opus"})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, ProgressState::Downloading);
    EXPECT_EQ(p->downloaded_bytes, 10);
    EXPECT_EQ(p->filename, "/w/a [x].webm");
    EXPECT_EQ(p->acodec, "opus");
    // A field the line doesn't carry stays absent instead of turning into 0.
    EXPECT_FALSE(p->speed);
    auto pp = parse_postprocess_line(R"([pp] {"status": "started", "postprocessor": "Merger"})");
    ASSERT_TRUE(pp);
    EXPECT_EQ(pp->postprocessor, "Merger");
    EXPECT_EQ(pp->status, StepState::Started);
    // Lines with another tag, and tagged lines with broken JSON, give an empty result and don't
    // throw, so unrelated engine output can be fed through the same parser.
    EXPECT_FALSE(parse_progress_line("[download] 50%"));
    EXPECT_FALSE(parse_postprocess_line("[pp] {broken"));
}

TEST(DownloaderRules, UnfinishedOutputsGoButPartialAndFinishedDownloadsStay) {
    TempDir work;
    // Three partial states, including a single fragment, next to one complete download and two
    // files that later steps would write.
    for (const char* name : {"a [x].webm.part", "a [x].webm.ytdl", "a [x].f1.mp4.part-Frag3.part",
                             "a [x].webm", "a [x].mp3", "a [x].temp.mp4"}) {
        write_text(work / name, "x");
    }
    // The list names downloads known to be finished. "a [x].webm" survives because it is listed;
    // "a [x].mp3" and "a [x].temp.mp4" are neither listed nor partial and are removed. The partial
    // files stay so that a download can be continued.
    remove_unfinished_outputs(work.path(), {(work / "a [x].webm").string()});
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work.path())) left.push_back(e.path().filename());
    // Directory iteration has no defined order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a [x].f1.mp4.part-Frag3.part", "a [x].webm",
                                              "a [x].webm.part", "a [x].webm.ytdl"}));
}

// Holds a Manager whose jobs are placed directly into a chosen status through ManagerAccess. A
// test calls make() before the other helpers, since they dereference manager_.
class DownloaderQueue : public ::testing::Test {
  protected:
    // Server mode switches on the limits per visitor and the host check that the tests below rely
    // on; local mode is the default.
    Manager& make(bool server = false) {
        QueueSettings s;
        s.work_dir = dir_ / "work";
        s.output_dir = dir_ / "out";
        s.mode = server ? Mode::Server : Mode::Local;
        s.allowed_hosts = {"allowed.test"};
        s.engine_setup.python =
            "/bin/false";  // resolutions fail at once, without touching the network
        manager_ = std::make_unique<Manager>(dir_ / "jobs.json", s);
        return *manager_;
    }
    // Returns the id, since the tests look jobs up afresh after every operation. A new Job already
    // has its id, which makes the link unique, and edit runs last so that it can override whatever
    // was set before.
    std::string put(const std::string& client, JobStatus status, const std::string& ip = "",
                    const std::function<void(Job&)>& edit = {}) {
        Job job;
        job.url = "http://allowed.test/" + job.id;
        job.client = client;
        job.status = status;
        job.ip = ip;
        if (edit) edit(job);
        return ManagerAccess::put(*manager_, job).id;
    }
    // Returns a copy: later changes in the queue don't show in it, and changing it doesn't change
    // the queue.
    Job job(const std::string& id) { return ManagerAccess::job(*manager_, id); }
    JobStatus status(const std::string& id) { return job(id).status; }
    std::vector<std::string> order() { return ManagerAccess::order(*manager_); }

    TempDir dir_;
    // Declared after dir_ and therefore destroyed first, while its folder still exists.
    std::unique_ptr<Manager> manager_;
};

// The count of busy jobs per visitor comes before the position in the queue. Processing counts
// like Running, so x starts with two busy jobs and y with none.
TEST_F(DownloaderQueue, NextPrefersTheVisitorWithFewestRunning) {
    Manager& m = make();
    put("x", JobStatus::Running, "1.1.1.1");
    put("x", JobStatus::Processing, "1.1.1.1");
    auto x3 = put("x", JobStatus::Queued, "1.1.1.1");
    put("x", JobStatus::Queued, "1.1.1.1");
    auto y1 = put("y", JobStatus::Queued, "2.2.2.2");
    // Taking a job is also what marks it as running, so each call changes the counts for the next
    // one.
    auto first = ManagerAccess::next(m);
    EXPECT_EQ(first, y1);
    EXPECT_EQ(status(y1), JobStatus::Running);
    EXPECT_EQ(job(y1).phase, "Starte");
    // Now X has 2 and Y 1 running: Y is still ahead, but has nothing queued.
    EXPECT_EQ(ManagerAccess::next(m), x3);
    // Equal counts: the earlier job wins.
    auto a = put("a", JobStatus::Queued);
    put("b", JobStatus::Queued);
    // The x job still queued is older than both, but x now has three running jobs while a and b
    // have none.
    EXPECT_EQ(ManagerAccess::next(m), a);
}

// The fourth job of a visitor stays queued in server mode although nothing else competes with it,
// and it is handed out as soon as one of the three ends.
TEST_F(DownloaderQueue, ServerModeHoldsAVisitorAtThreeRunning) {
    Manager& m = make(true);
    std::vector<std::string> running;
    for (int i = 0; i < 3; ++i) running.push_back(put("x", JobStatus::Running, "1.1.1.1"));
    auto waiting = put("x", JobStatus::Queued, "1.1.1.1");
    // Runs on its own thread because next() waits up to 10 seconds for a job it may hand out.
    auto picked = std::async(std::launch::async, [&] { return ManagerAccess::next(m, 10s); });
    // Still waiting after 300 ms shows that the job is held back, not merely picked late.
    EXPECT_EQ(picked.wait_for(300ms), std::future_status::timeout);
    // The change has to wake the waiting call. The 5 seconds allowed below are well under its own
    // 10, so a ready result isn't explained by that call timing out.
    ManagerAccess::change(m, running[0], [](Job& j) { j.status = JobStatus::Done; });
    ASSERT_EQ(picked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(picked.get(), waiting);
}

// A client's jobs move among the slots that client already holds. With the order a1, b1, a2, b2,
// client A owns the first and third slot, so its reordering leaves b1 and b2 where they are.
TEST_F(DownloaderQueue, OrderChangesKeepOtherClientsPositions) {
    Manager& m = make();
    auto a1 = put("A", JobStatus::Ready), b1 = put("B", JobStatus::Ready),
         a2 = put("A", JobStatus::Ready), b2 = put("B", JobStatus::Ready);
    m.reorder("A", {a2, a1});
    EXPECT_EQ(order(), (std::vector<std::string>{a2, b1, a1, b2}));
    m.move("A", a2, MoveTarget::Up);  // already first of its own
    EXPECT_EQ(order(), (std::vector<std::string>{a2, b1, a1, b2}));
    // The bottom is the last slot of A, the third one, not the end of the whole queue.
    m.move("A", a2, MoveTarget::Bottom);
    EXPECT_EQ(order(), (std::vector<std::string>{a1, b1, a2, b2}));
    auto a3 = put("A", JobStatus::Ready);
    // A now owns slots 1, 3 and 5. The foreign b1 and the unknown id are ignored without an error,
    // a3 goes first, and the unlisted a1 and a2 follow in their previous order.
    m.reorder("A", {a3, b1, "nothing"});
    EXPECT_EQ(order(), (std::vector<std::string>{a3, b1, a1, b2, a2}));
    EXPECT_THROW(m.move("B", a1, MoveTarget::Top), UserError);  // another client's job
}

// Walks through the operations in blocks. The clients "c", "d" and "e" keep the blocks apart,
// because a bulk action covers the jobs of one client.
TEST_F(DownloaderQueue, StatusRulesOfTheOperations) {
    Manager& m = make();
    // Options: refused for a finished job; a paused job loses its partial files only
    // when kind or format change.
    auto done = put("c", JobStatus::Done);
    EXPECT_THROW(m.set_options("c", done, "audio", "mp3", "320"), UserError);
    auto paused = put("c", JobStatus::Paused, "", [](Job& j) { j.progress = 40; });
    write_text(dir_ / "work" / paused / "x.part", "x");
    // A new quality alone keeps the progress and the work folder.
    m.set_options("c", paused, "audio", "mp3", "128");
    EXPECT_EQ(job(paused).progress, 40);
    EXPECT_TRUE(fs::exists(dir_ / "work" / paused));
    // A partial mp3 download is of no use for flac, so the progress returns to 0 and the folder
    // goes. The quality "128" is valid for flac and is kept.
    Job changed = m.set_options("c", paused, "audio", "flac", "128");
    EXPECT_EQ(changed.progress, 0);
    EXPECT_EQ(changed.quality, "128");
    EXPECT_FALSE(fs::exists(dir_ / "work" / paused));

    // Cancel: held jobs stay; running jobs only get the request.
    auto ready = put("c", JobStatus::Ready);
    m.cancel("c", ready);
    EXPECT_EQ(status(ready), JobStatus::Ready);
    auto running = put("c", JobStatus::Running);
    m.cancel("c", running);
    EXPECT_EQ(status(running), JobStatus::Running);
    // The status stays Running until whoever runs the job sees the request and ends it.
    EXPECT_EQ(job(running).stop, StopRequest::Cancel);

    // Resume of a done job: only when its file is gone.
    write_text(dir_ / "out" / "f.mp3", "x");
    ManagerAccess::change(m, done, [&](Job& j) {
        j.filepath = (dir_ / "out" / "f.mp3").string();
        j.filename = "f.mp3";
    });
    // Does nothing while the file exists, and doesn't throw either.
    m.resume("c", done);
    EXPECT_EQ(status(done), JobStatus::Done);
    fs::remove(dir_ / "out" / "f.mp3");
    // The flag follows the disk: the job itself wasn't changed between the two calls, its file
    // was.
    EXPECT_TRUE(job(done).public_view()["missing"]);
    m.resume("c", done);
    EXPECT_EQ(status(done), JobStatus::Queued);
    // The old path has to be cleared on requeuing, or the job would still point to a file that is
    // gone.
    EXPECT_EQ(job(done).filepath, "");
    EXPECT_EQ(job(done).progress, 0);

    // Bulk: resume leaves failures, cancel leaves held jobs, start frees held resolving jobs.
    auto failed = put("d", JobStatus::Error);
    auto held_paused = put("d", JobStatus::Paused);
    auto held_ready = put("d", JobStatus::Ready);
    // A held job that is still resolving has no result to queue yet, so starting it can do no more
    // than lift the hold.
    auto held_resolving = put("d", JobStatus::Resolving, "", [](Job& j) { j.hold = true; });
    m.bulk("d", BulkAction::Resume);
    EXPECT_EQ(status(failed), JobStatus::Error);
    EXPECT_EQ(status(held_paused), JobStatus::Queued);
    // The last argument reaches the started jobs as auto_meta, which is checked below.
    m.bulk("d", BulkAction::Start, false);
    EXPECT_EQ(status(held_ready), JobStatus::Queued);
    EXPECT_FALSE(job(held_resolving).hold);
    EXPECT_FALSE(job(held_ready).auto_meta);
    // A bulk cancel also turns failures into cancelled jobs, which takes them out of a later bulk
    // retry.
    m.bulk("d", BulkAction::Cancel);
    EXPECT_EQ(status(failed), JobStatus::Cancelled);
    EXPECT_EQ(status(held_ready), JobStatus::Cancelled);  // queued by the start before

    // Retry takes the failures only: a cancelled job stays as it was left.
    auto failed_again = put("d", JobStatus::Error);
    auto held_again = put("d", JobStatus::Paused);
    m.bulk("d", BulkAction::Retry);
    EXPECT_EQ(status(failed_again), JobStatus::Queued);
    EXPECT_EQ(status(failed), JobStatus::Cancelled);
    EXPECT_EQ(status(held_again), JobStatus::Paused);

    // Clearing keeps failures and files; removing a done job keeps its file.
    write_text(dir_ / "out" / "keep.mp3", "x");
    auto finished = put("e", JobStatus::Done, "",
                        [&](Job& j) { j.filepath = (dir_ / "out" / "keep.mp3").string(); });
    auto broken = put("e", JobStatus::Error);
    // Drops the finished entry from the queue but leaves its file in the output folder.
    m.bulk("e", BulkAction::Clear);
    EXPECT_FALSE(m.get("e", finished));
    EXPECT_TRUE(m.get("e", broken));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "keep.mp3"));
    EXPECT_FALSE(m.get("other", broken));  // a foreign job is not found
    // An operation on a foreign job throws, while get() merely returns nothing.
    EXPECT_THROW(m.pause("other", broken), UserError);
}

// With a limit of 3600 seconds the done job, finished 7200 seconds ago, is removed. A creation
// time of 0 makes the next two jobs as old as possible: the queued one goes, the running one
// stays.
TEST_F(DownloaderQueue, CleanupExpiresOldJobsButNeverRunningOnes) {
    Manager& m = make(true);
    write_text(dir_ / "out" / "old.mp3", "x");
    put("c", JobStatus::Done, "", [&](Job& j) {
        j.finished = now_seconds() - 7200;
        j.filepath = (dir_ / "out" / "old.mp3").string();
    });
    auto old_running = put("c", JobStatus::Running, "", [](Job& j) { j.created = 0; });
    put("c", JobStatus::Queued, "", [](Job& j) { j.created = 0; });
    auto fresh = put("c", JobStatus::Done);
    m.cleanup(3600);
    EXPECT_EQ(order(), (std::vector<std::string>{old_running, fresh}));
    // Expiry deletes the file along with the entry, unlike clearing the list.
    EXPECT_FALSE(fs::exists(dir_ / "out" / "old.mp3"));
}

TEST_F(DownloaderQueue, AddKeepsWebLinksAndAppliesTheServerCaps) {
    Manager& m = make(true);
    // None of the three is a web link by the queue's rule: a scheme in capitals, no scheme and
    // ftp. Such entries are dropped silently, so the result is an empty list and not an error,
    // even with invalid options beside them.
    auto none = m.add("c", {"HTTP://allowed.test/a", "allowed.test/b", "ftp://allowed.test/c"},
                      {.kind = "x", .fmt = "y", .quality = "z"});
    EXPECT_EQ(none.size(), 0u);
    try {
        // One link to a foreign host refuses the whole call, although the other link is allowed.
        m.add("c", {"https://allowed.test/a", "https://other.test/b"}, {});
        // Reached when add() didn't throw.
        ADD_FAILURE();
    } catch (const UserError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Auf der Website gehen nur Links von YouTube"));
    }
    // Fills the address to one below the cap of 25 open jobs. The failed and the done job that
    // follow don't count as open.
    for (int i = 0; i < 24; ++i) put("someone", JobStatus::Ready, "9.9.9.9");
    put("someone", JobStatus::Error, "9.9.9.9");
    put("someone", JobStatus::Done, "9.9.9.9");
    // Two links would make 26 and are refused together. The jobs belong to another client, so the
    // cap goes by address.
    EXPECT_THROW(
        m.add("c", {"https://allowed.test/1", "https://allowed.test/2"}, {.ip = "9.9.9.9"}),
        UserError);
    // One link makes exactly 25 and is accepted. It also shows that outer blanks are trimmed, that
    // a subdomain of an allowed host is allowed, and that avi with 999 is corrected to mp4 with
    // 1080.
    auto added = m.add("c", {" https://sub.allowed.test/1 "},
                       {.kind = "video", .fmt = "avi", .quality = "999", .ip = "9.9.9.9"});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]["url"], "https://sub.allowed.test/1");
    EXPECT_EQ(added[0]["fmt"], "mp4");
    EXPECT_EQ(added[0]["quality"], "1080");
    EXPECT_EQ(added[0]["status"], "resolving");
}

/// An engine that plays the platform: resolutions wait until the test releases them
/// and then answer what the test set; downloads write a file into the work folder,
/// or, for links in `slow`, run until they are told to stop.
class ScriptedEngine final : public Engine {
  public:
    // Runs on the manager's threads while the test steers it from its own. Resolve calls wait for
    // release() and return prepared information; download calls are recorded and then throw, run
    // until stopped, fail with 416 or write a finished file.
    EngineOutcome extract(const EngineOptions& options, const std::string& url, EngineCall call,
                          const EngineEvents& events) override {
        if (call == EngineCall::Resolve) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return released_ || events.stop(); });
            // The suffix keeps the two phases apart: the plain link makes the download throw, the
            // link with "#resolve" its resolution.
            if (throws_.count(url + "#resolve")) throw 42;
            EngineOutcome out;
            out.ok = true;
            // Without a prepared answer the link resolves as a single item titled with its own
            // address.
            out.info = answers_.count(url) ? answers_[url] : nlohmann::json{{"title", url}};
            return out;
        }
        bool throws = false;
        {
            std::lock_guard lock(mutex_);
            // Recorded before anything can go wrong, so that wait_download() also sees downloads
            // that throw.
            downloads_.push_back(url);
            throws = throws_.count(url) > 0;
        }
        changed_.notify_all();
        if (throws) throw 42;  // no exception class at all
        // The output template tells where the job's work folder is; its file name part is ignored
        // here.
        fs::path folder = fs::path(options.outtmpl).parent_path();
        if (slow_.count(url)) {
            // Left behind on stopping, which lets tests check whether the manager keeps or removes
            // partial files.
            write_text(folder / "item [x].mp3.part", "partial");
            while (!events.stop()) std::this_thread::sleep_for(10ms);
            std::lock_guard lock(mutex_);
            // Entered after the stop was seen, so stopped() lists downloads that really ended that
            // way.
            stopped_.push_back(url);
            EngineOutcome out;
            out.stopped = true;
            return out;
        }
        // Refuses as long as the partial file is there. Once the manager has removed it, the same
        // link downloads normally.
        if (fs::exists(folder / "item [x].mp3.part") && refuses_range_.count(url)) {
            EngineOutcome out;
            out.error =
                "ERROR: unable to download video data: HTTP Error 416: Requested Range Not "
                "Satisfiable";
            return out;
        }
        // The last part of the link names the file, so ".../ok" gives "song-ok [x].mp3". The tests
        // expect "song-ok.mp3" style names in the output folder, with the id stripped.
        fs::path file = folder / ("song-" + url.substr(url.rfind('/') + 1) + " [x].mp3");
        write_text(file, "sound");
        EngineOutcome out;
        out.ok = true;
        // The nested braces form a list holding one object, the shape in which the manager finds
        // the path of the finished file.
        out.info = {{"title", "song"}, {"requested_downloads", {{{"filepath", file.string()}}}}};
        return out;
    }
    void answer(const std::string& url, nlohmann::json info) {
        std::lock_guard lock(mutex_);
        answers_[url] = std::move(info);
    }
    /// The server of `url` answers 416 to a request that continues a partial file.
    void refuse_range(const std::string& url) {
        std::lock_guard lock(mutex_);
        refuses_range_.insert(url);
    }
    void slow(const std::string& url) {
        std::lock_guard lock(mutex_);
        slow_.insert(url);
    }
    /// A download of `url` throws something that is not even an exception class (its
    /// resolution, when `url` ends in "#resolve").
    void throws(const std::string& url) {
        std::lock_guard lock(mutex_);
        throws_.insert(url);
    }
    // Stays in force: later resolutions no longer wait either, so a test may call it before adding
    // jobs.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Checks the recorded links, so a download that began before this call counts too. Gives up
    // after 10 seconds and returns false.
    bool wait_download(const std::string& url) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return std::find(downloads_.begin(), downloads_.end(), url) != downloads_.end();
        });
    }
    // Copies under the lock because a worker may be adding to the list.
    std::vector<std::string> stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::map<std::string, nlohmann::json> answers_;
    std::set<std::string> slow_, refuses_range_, throws_;
    std::vector<std::string> downloads_, stopped_;
};

// Runs the real Manager with its worker threads against the scripted engine. Results arrive
// asynchronously, so tests wait with eventually() or wait_download() before they check.
class DownloaderRun : public ::testing::Test {
  protected:
    // The tag function replaces the lookup of metadata. Tests that pass none and let a download
    // finish add their jobs with auto_meta off.
    Manager& make(std::function<AutoTagResult(const nlohmann::json&, const fs::path&)> tag = {}) {
        QueueSettings s;
        s.work_dir = dir_ / "work";
        s.output_dir = dir_ / "out";
        // Two workers at once; the test with throwing jobs depends on this number.
        s.parallel = 2;
        s.engine = engine_;
        s.auto_tag = std::move(tag);
        manager_ = std::make_unique<Manager>(dir_ / "jobs.json", s);
        return *manager_;
    }
    // Polls every 10 ms, since the manager offers the tests no signal for a status change.
    template <typename Pred>
    bool eventually(Pred done, std::chrono::seconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look after the limit, in case the condition came true during the final sleep.
        return done();
    }
    std::vector<std::string> files(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code a missing folder gives an empty list instead of an exception.
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
             ++it) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
    std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
    // Declared last and destroyed first, so the manager goes before the test lets go of its engine
    // and folder.
    std::unique_ptr<Manager> manager_;
};

// A link is being downloaded as one item when its listing arrives and turns out to be a playlist.
// The running download has to stop and its folder has to go before the two entries take the job's
// place.
TEST_F(DownloaderRun, APlaylistAlreadyDownloadingStopsBeforeItsEntriesReplaceIt) {
    const std::string feed = "http://feed.test/list";
    // Keeps the download of the feed itself running until the manager tells it to stop.
    engine_->slow(feed);
    engine_->answer(feed, {{"_type", "playlist"},
                           {"entries",
                            {{{"url", "http://feed.test/1"}, {"title", "Eins"}},
                             {{"url", "http://feed.test/2"}, {"title", "Zwei"}}}}});
    Manager& m = make();
    std::string id = m.add("c", {feed}, {.auto_meta = false})[0]["id"];
    // Paused and resumed before the listing came: a worker takes the link as one item.
    m.pause("c", id);
    m.resume("c", id);
    ASSERT_TRUE(engine_->wait_download(feed));
    // The download is recorded before its partial file is written, so this second wait is needed.
    // Otherwise the check for a removed folder could pass without there ever having been one.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "work" / id / "item [x].mp3.part"); }));

    // Lets the waiting listing through while the same link is still downloading.
    engine_->release();
    ASSERT_TRUE(eventually([&] {
        auto l = m.list("c");
        return l.size() == 2 && l[0]["status"] == "done" && l[1]["status"] == "done";
    })) << m.list("c").dump();
    // The feed's own download ended by a stop, and neither of the entries was stopped.
    EXPECT_EQ(engine_->stopped(), std::vector<std::string>{feed});
    EXPECT_FALSE(m.get("c", id));
    EXPECT_FALSE(fs::exists(dir_ / "work" / id));
    EXPECT_EQ(files(dir_ / "out"), (std::vector<std::string>{"song-1.mp3", "song-2.mp3"}));
}

TEST_F(DownloaderRun, AJobThatThrowsFailsAndItsWorkerTakesTheNext) {
    // Resolutions answer at once here; this test is about the downloads.
    engine_->release();
    engine_->throws("http://site.test/bad1");
    engine_->throws("http://site.test/bad2");
    Manager& m = make();
    // Two workers, two jobs that throw first: a worker that died with its job would
    // leave the third one queued for ever.
    std::vector<std::string> ids;
    // With hold set a resolved job waits as ready, so the test decides when each download begins.
    for (const char* url :
         {"http://site.test/bad1", "http://site.test/bad2", "http://site.test/ok"})
        ids.push_back(m.add("c", {url}, {.auto_meta = false, .hold = true})[0]["id"]);
    ASSERT_TRUE(eventually([&] {
        auto l = m.list("c");
        return std::all_of(l.begin(), l.end(),
                           [](const auto& j) { return j["status"] == "ready"; });
    }));
    m.start("c", ids[0]);
    m.start("c", ids[1]);
    // Both failing downloads must have begun before the third job starts, so that each worker has
    // met a throwing job by then.
    ASSERT_TRUE(engine_->wait_download("http://site.test/bad1"));
    ASSERT_TRUE(engine_->wait_download("http://site.test/bad2"));
    m.start("c", ids[2]);
    ASSERT_TRUE(eventually([&] { return m.list("c")[2]["status"] == "done"; }))
        << m.list("c").dump();
    // The list keeps the order of adding, so the first two entries are the failing jobs. Their
    // error is a general sentence, since a thrown int carries no message.
    for (int i : {0, 1}) {
        auto j = m.list("c")[i];
        EXPECT_EQ(j["status"], "error");
        EXPECT_EQ(j["error"], "Interner Fehler – bitte erneut versuchen.");
    }
}

// The same guarantee for the resolving step: a thrown int ends as a failed job, and a link added
// afterwards still resolves.
TEST_F(DownloaderRun, AResolutionThatThrowsFailsItsJobAndTheNextResolves) {
    engine_->throws("http://site.test/odd#resolve");
    engine_->release();
    Manager& m = make();
    std::string bad =
        m.add("c", {"http://site.test/odd"}, {.auto_meta = false, .hold = true})[0]["id"];
    ASSERT_TRUE(eventually([&] { return m.get("c", bad)->status == JobStatus::Error; }));
    EXPECT_EQ(m.get("c", bad)->error, "Interner Fehler – bitte erneut versuchen.");
    std::string good =
        m.add("c", {"http://site.test/fine"}, {.auto_meta = false, .hold = true})[0]["id"];
    EXPECT_TRUE(eventually([&] { return m.get("c", good)->status == JobStatus::Ready; }));
}

// Numbers from the engine are taken when they are plausible and are otherwise absent. A duration
// of 0 is a value and stays; -1, 1e300 and the text "215" are not accepted.
TEST_F(DownloaderRun, NumbersTheEngineCannotMeanAreAbsent) {
    const std::string link = "http://site.test/numbers";
    struct Case {
        nlohmann::json duration;
        nlohmann::json expected;
    } cases[] = {
        {215.5, 215.5}, {0, 0.0}, {-1, nullptr}, {1e300, nullptr}, {"215", nullptr},
    };
    Manager& m = make();
    engine_->release();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A link per case keeps the prepared answers apart.
        std::string url = link + std::to_string(i);
        engine_->answer(url, {{"title", "t"}, {"duration", cases[i].duration}});
        std::string id = m.add("c", {url}, {.hold = true})[0]["id"];
        ASSERT_TRUE(eventually([&] { return m.get("c", id)->status == JobStatus::Ready; }));
        // Turns the optional into JSON, with null for an absent value, so that it compares with
        // the table directly.
        nlohmann::json shown = m.get("c", id)->duration ? nlohmann::json(*m.get("c", id)->duration)
                                                        : nlohmann::json(nullptr);
        EXPECT_EQ(shown, cases[i].expected) << cases[i].duration;
    }
    // Python's words for numbers that are none would otherwise sink the whole line.
    auto p = parse_progress_line(
        R"([dl] {"status": "downloading", "downloaded_bytes": NaN, "total_bytes": -5, )"
        R"("total_bytes_estimate": 1e300, "eta": Infinity, "speed": -Infinity, )"
        R"("fragment_index": 3, "filename": "NaN [x].mp3"} {"vcodec": "none"})");
    ASSERT_TRUE(p);
    // Tests for presence, not for value: a field holding 0 would fail here too.
    EXPECT_FALSE(p->downloaded_bytes || p->total_bytes || p->total_bytes_estimate || p->eta ||
                 p->speed);
    EXPECT_EQ(p->fragment_index, 3);
    // The "NaN" inside the quoted file name must survive whatever is done to the bare words.
    EXPECT_EQ(p->filename, "NaN [x].mp3");
    EXPECT_EQ(p->vcodec, "none");
}

// Both jobs start with a planted partial file, but the engine refuses to continue just one of
// them. That job can finish only if the manager removes the partial file and tries again.
TEST_F(DownloaderRun, APartialFileTheServerCannotContinueIsDownloadedAnew) {
    engine_->release();
    Manager& m = make();
    std::vector<std::string> ids;
    for (const char* url : {"http://site.test/complete", "http://site.test/broken"}) {
        std::string id = m.add("c", {url}, {.auto_meta = false, .hold = true})[0]["id"];
        ids.push_back(id);
        // Waits for ready before planting the files, so the resolution is over and the hold keeps
        // a worker from taking the job.
        ASSERT_TRUE(eventually([&] { return m.list("c").back()["status"] == "ready"; }));
        fs::create_directories(dir_ / "work" / id);
        write_text(dir_ / "work" / id / "item [x].mp3.part", "every byte");
        write_text(dir_ / "work" / id / "item [x].mp3.ytdl", "{}");
    }
    engine_->refuse_range("http://site.test/complete");
    for (const auto& id : ids) m.start("c", id);
    ASSERT_TRUE(eventually([&] {
        auto l = m.list("c");
        return l.size() == 2 && l[0]["status"] == "done" && l[1]["status"] == "done";
    })) << m.list("c").dump();
    // The planted files must not reach the output folder with the results.
    EXPECT_EQ(files(dir_ / "out"),
              (std::vector<std::string>{"song-broken.mp3", "song-complete.mp3"}));
}

TEST_F(DownloaderRun, AJobRemovedWhileItsFileMovesLeavesNoFileBehind) {
    // The callback is needed to build the manager, so it reaches the manager through this pointer,
    // which is set afterwards.
    Manager* queue = nullptr;
    std::string id;
    // The tagging step runs between the download and the move: the user removes the
    // job right then.
    Manager& m = make([&](const nlohmann::json&, const fs::path&) {
        queue->remove("c", id);
        // Gives the file its new name, "Künstler - Titel.mp3", which must not turn up in the
        // output folder since the job is gone by then.
        return AutoTagResult{"Künstler - Titel.mp3", nlohmann::ordered_json::object(),
                             std::nullopt};
    });
    queue = &m;
    engine_->release();
    // Default options leave auto_meta on, without which the callback wouldn't run.
    id = m.add("c", {"http://site.test/a"}, {})[0]["id"];
    ASSERT_TRUE(eventually([&] { return !m.get("c", id) && !fs::exists(dir_ / "work" / id); }));
    // Ends the workers before the folder is read, so a late move can't slip in after the check.
    m.shutdown();
    EXPECT_EQ(files(dir_ / "out"), std::vector<std::string>{});
}

TEST_F(DownloaderRun, ShutdownStopsRunningDownloadsAndKeepsThemRunningOnDisk) {
    engine_->slow("http://site.test/long");
    engine_->release();
    Manager& m = make();
    std::string id = m.add("c", {"http://site.test/long"}, {.auto_meta = false})[0]["id"];
    ASSERT_TRUE(engine_->wait_download("http://site.test/long"));
    m.shutdown();  // joins the workers, which see the stop
    EXPECT_EQ(engine_->stopped(), std::vector<std::string>{"http://site.test/long"});
    auto saved = nlohmann::json::parse(read_file(dir_ / "jobs.json").value());
    ASSERT_EQ(saved.size(), 1u);
    // Shutdown stops the download without recording a cancel, a pause or an error: the saved
    // status is still "running", and the partial file stays beside it.
    EXPECT_EQ(saved[0]["status"], "running");
    EXPECT_TRUE(fs::exists(dir_ / "work" / id / "item [x].mp3.part"));
    // After the shutdown no worker is left to take a job, so adding is refused with a message for
    // the user.
    EXPECT_THROW(m.add("c", {"http://site.test/b"}, {.auto_meta = false}), UserError);
}

}  // namespace
}  // namespace velunor::downloader
