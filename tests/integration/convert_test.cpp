// File conversion through the real velunor-server: uploads with targets per file,
// polling, cancel and remove, results fetched by plain link and checked with
// ffprobe and pdftotext, the upload limit, server-mode caps and a missing LibreOffice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "support/media.h"
#include "support/processes.h"
#include "support/server_process.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Two ids the server accepts. Tasks belong to the id they were uploaded with, so requests with the
// second one play the stranger who must not see them.
const char* CLIENT = "client-aaaa";
const char* OTHER = "client-bbbb";

std::string error_of(const httplib::Result& r) {
    // Gives a readable text in each case, so a failed comparison shows what came back: a marker
    // when there was no answer, the raw body when it is not an object with an `error`.
    if (!r) return "<no answer>";
    json body = json::parse(r->body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : r->body;
}

// The source media are made once for the whole suite and then just read. The servers are not
// shared: each test starts its own, so tasks, request counts and output folders do not carry over,
// and the helpers take the server as an argument.
class ConvertTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media_ = new TempDir;
        make_tone(*media_ / "tone.wav", 1.0, {"-ac", "2"});
        make_tone(*media_ / "tone.flac", 1.0);
        // The one input is a test picture, so the file has no audio stream. Converting it to an
        // audio format makes ffmpeg fail, which one of the tests needs.
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p", (*media_ / "silent.mp4").string()});
    }
    static void TearDownTestSuite() { delete media_; }

    // Dereferences the result without a check, so the name must be one of the files made in
    // SetUpTestSuite.
    static std::string bytes(const std::string& name) { return *read_file(*media_ / name); }

    /// POST /api/convert with the form items in the order given.
    static httplib::Result upload(ServerProcess& s, const httplib::MultipartFormDataItems& items,
                                  const char* client = CLIENT) {
        httplib::Headers headers;
        // A null client sends no header at all, which is a different case from an empty or
        // malformed id.
        if (client) headers.emplace("X-Client-Id", client);
        return s.client().Post("/api/convert", headers, items);
    }
    static httplib::MultipartFormData file(const std::string& sent_name,
                                           const std::string& content) {
        // Every uploaded file travels under the form name `files`; the server tells them apart by
        // their order and their sent names.
        return {"files", content, sent_name, "application/octet-stream"};
    }
    static httplib::MultipartFormData field(const std::string& name, const std::string& value) {
        // With an empty file name httplib sends no filename attribute, and the item arrives as a
        // plain form field instead of a file.
        return {name, value, "", ""};
    }

    static json list(ServerProcess& s, const char* client = CLIENT) {
        auto r = s.client().Get("/api/convert", {{"X-Client-Id", client}});
        // A bad status is recorded without ending the test. Without an answer the list is empty,
        // so callers can still loop over it.
        EXPECT_TRUE(r && r->status == 200);
        return r ? json::parse(r->body) : json::array();
    }
    // Looks through the list of CLIENT and gives null when the id is not in it. The tests use that
    // null as the proof that a task was removed.
    static json task(ServerProcess& s, const std::string& id) {
        for (const auto& t : list(s)) {
            if (t["id"] == id) return t;
        }
        return nullptr;
    }
    template <typename Pred>
    static json wait_for(ServerProcess& s, const std::string& id, Pred done,
                         std::chrono::seconds limit = 90s) {
        // The steady clock keeps the limit right even when the system time is changed during the
        // wait.
        auto until = std::chrono::steady_clock::now() + limit;
        json t;
        while (std::chrono::steady_clock::now() < until) {
            t = task(s, id);
            // A task that is not in the list never reaches the predicate. The predicate runs once
            // per poll, so it may also collect what it sees, as the progress test does.
            if (!t.is_null() && done(t)) return t;
            std::this_thread::sleep_for(50ms);
        }
        // Running out of time records a failure but still returns the last state seen, which is
        // null if the task was not listed. Checks after the call therefore work on a task that may
        // not have finished.
        ADD_FAILURE() << "timed out waiting; last: " << t.dump();
        return t;
    }
    // Ended means neither queued nor running, so "done", "error" and "cancelled" all stop the
    // wait. Callers must check which of them it was.
    static json wait_ended(ServerProcess& s, const std::string& id,
                           std::chrono::seconds limit = 90s) {
        return wait_for(
            s, id,
            [](const json& t) { return t["status"] != "queued" && t["status"] != "running"; },
            limit);
    }
    static httplib::Result action(ServerProcess& s, const std::string& id, const std::string& what,
                                  const char* client = CLIENT) {
        return s.client().Post("/api/convert/" + id + "/" + what, {{"X-Client-Id", client}}, "",
                               "text/plain");
    }
    static httplib::Result fetch(ServerProcess& s, const std::string& id,
                                 const char* client = CLIENT) {
        // The client id goes into the query instead of the header, because a plain link followed
        // by a browser cannot set a header.
        return s.client().Get("/api/convert/" + id + "/file?c=" + client);
    }
    /// ffprobe's first stream of a fetched result.
    static json probe_body(const std::string& body, const std::string& suffix) {
        TempDir dir;
        fs::path f = dir / ("result" + suffix);
        // ffprobe is given a file, so the body is written out first, with the suffix of the
        // expected format.
        write_text(f, body);
        // Asks for the codec of the streams and the duration of the container. In its JSON ffprobe
        // gives the duration as text, such as "1.000000", which is why the callers convert it with
        // std::stod.
        RunResult r = run_process(
            {.argv = {"ffprobe", "-v", "error", "-show_entries",
                      "stream=codec_type,codec_name:format=duration", "-of", "json", f.string()}},
            30s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    }
    static std::size_t upload_folders(const ServerProcess& s) {
        // With the error code a folder that does not exist counts as zero instead of throwing, so
        // this also works before the first upload has been stored. An entry here stands for the
        // kept upload of one task.
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(s.data_dir() / "work" / "conv", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            ++n;
        }
        return n;
    }
    /// Processes whose command line names a file of this server's data folder.
    static int programs_of(const ServerProcess& s) {
        int count = 0;
        // The slash at the end keeps a neighbour out: the mark "/tmp/a/" is not found in
        // "/tmp/ab/file", while "/tmp/a" would be.
        std::string mark = s.data_dir().string() + "/";
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string pid = entry.path().filename().string();
            // Processes are the entries of /proc whose names are digits throughout; others, such
            // as "meminfo", are skipped.
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            auto cmdline = read_file(entry.path() / "cmdline");
            // A process can end between the listing and this read, and then there is no command
            // line to search. The arguments in it are separated by zero bytes, which do not
            // disturb a search for a path inside one argument.
            if (cmdline && cmdline->find(mark) != std::string::npos) ++count;
        }
        return count;
    }

    /// Process ids of `programs_of`.
    static std::vector<pid_t> program_pids(const ServerProcess& s) {
        // The same scan as for the count, but the ids are kept, so a test can go on asking about
        // one certain process after the server that started it has ended.
        std::vector<pid_t> pids;
        std::string mark = s.data_dir().string() + "/";
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            auto cmdline = read_file(entry.path() / "cmdline");
            if (cmdline && cmdline->find(mark) != std::string::npos) pids.push_back(std::stoi(pid));
        }
        return pids;
    }
    // A pointer, because the folder is to be made in SetUpTestSuite and removed in
    // TearDownTestSuite, not at program start and exit.
    static TempDir* media_;
};
TempDir* ConvertTest::media_ = nullptr;

TEST_F(ConvertTest, TargetsByPositionQualityAndResultsByPlainLink) {
    ServerProcess s;
    // `targets` goes by position and `target` fills the gaps. The first file gets mp3, the second
    // has an empty entry and falls back to m4a, the third gets wav, and the fourth has no entry,
    // so m4a again. Targets are stored in lower case, and the unknown quality "ultra" is stored as
    // "high".
    auto r = upload(s, {field("target", "M4A"), field("quality", "ultra"),
                        field("targets", R"(["mp3", "", "WAV"])"),
                        file("eins.wav", bytes("tone.wav")), file("zwei.wav", bytes("tone.wav")),
                        file("drei.flac", bytes("tone.flac")), file("notes.xyz", "plain text")});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json answer = json::parse(r->body);
    // A file whose format cannot become the target yields one line here, with its name and both
    // formats, and does not spoil the request: the other three still become tasks.
    EXPECT_EQ(answer["errors"], json::array({"notes.xyz: .xyz → m4a wird nicht unterstützt"}));
    ASSERT_EQ(answer["tasks"].size(), 3u);
    std::vector<std::string> keys;
    // Parsed again with ordered_json, since the plain type would sort the keys and hide the order
    // in which they were sent.
    nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(r->body);
    for (const auto& item : in_order["tasks"][0].items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("id", "src_name", "target", "quality", "status", "progress",
                                  "filename", "error", "created", "actions"));

    struct Expected {
        std::string src, target, codec, filename;
    } expected[] = {{"eins.wav", "mp3", "mp3", "eins.mp3"},
                    {"zwei.wav", "m4a", "aac", "zwei.m4a"},
                    {"drei.flac", "wav", "pcm_s16le", "drei.wav"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const json& t = answer["tasks"][i];
        SCOPED_TRACE(expected[i].src);
        EXPECT_EQ(t["src_name"], expected[i].src);
        EXPECT_EQ(t["target"], expected[i].target);
        EXPECT_EQ(t["quality"], "high");
        // The upload's answer describes the tasks as they were when accepted; the outcome has to
        // be polled for.
        json done = wait_ended(s, t["id"]);
        ASSERT_EQ(done["status"], "done") << done.dump();
        EXPECT_EQ(done["progress"], 100.0);
        EXPECT_EQ(done["filename"], expected[i].filename);
        auto f = fetch(s, t["id"]);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->status, 200) << f->body;
        // The type is the generic one for mp3, m4a and wav alike; the file's name comes with the
        // Content-Disposition header.
        EXPECT_EQ(f->get_header_value("Content-Type"), "application/octet-stream");
        EXPECT_THAT(f->get_header_value("Content-Disposition"), HasSubstr(expected[i].filename));
        json p = probe_body(f->body, "." + expected[i].target);
        EXPECT_EQ(p["streams"][0]["codec_name"], expected[i].codec);
        // Lossy codecs work in whole frames, so the result is rarely exactly as long as its
        // source; a tenth of a second is allowed.
        EXPECT_NEAR(std::stod(p["format"]["duration"].get<std::string>()), 1.0, 0.1);
    }
    json all = list(s);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["src_name"], "eins.wav");  // oldest first
    EXPECT_EQ(all[2]["src_name"], "drei.flac");
    EXPECT_EQ(upload_folders(s), 0u);  // the refused file's folder too
    EXPECT_TRUE(list(s, OTHER).empty());

    // Another client's task is no task, whatever the action; its file is not found.
    std::string id = answer["tasks"][0]["id"];
    auto foreign = fetch(s, id, OTHER);
    EXPECT_EQ(foreign->status, 404);
    EXPECT_EQ(error_of(foreign), "Datei nicht gefunden");
    // Even "bogus" gets 404 here, while the owner gets 400 for it below: the task is looked up for
    // the client first and the action's name is judged after that, so a stranger learns nothing
    // about the id.
    for (const char* what : {"cancel", "remove", "reveal", "bogus"}) {
        auto a = action(s, id, what, OTHER);
        EXPECT_EQ(a->status, 404) << what;
        EXPECT_EQ(error_of(a), "Auftrag nicht gefunden");
    }
    auto bogus = action(s, id, "bogus");
    EXPECT_EQ(bogus->status, 400);
    EXPECT_EQ(error_of(bogus), "Unbekannte Aktion");

    // Cancelling or removing a finished task keeps its result for the user.
    EXPECT_EQ(action(s, id, "cancel")->body, R"({"ok":true})");
    EXPECT_EQ(task(s, id)["status"], "done");
    // Deletes the second result behind the server's back. The task is still listed as done, so
    // fetching it gives a text of its own, different from the one for a task that has no file to
    // give.
    fs::remove(s.output_dir() / "Konvertiert" / "zwei.m4a");
    auto gone = fetch(s, answer["tasks"][1]["id"]);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(error_of(gone), "Datei nicht mehr vorhanden");
    EXPECT_EQ(action(s, id, "remove")->status, 200);
    // Removing takes the task out of the list; the file in the output folder is a separate matter
    // and is checked next.
    EXPECT_TRUE(task(s, id).is_null());
    EXPECT_TRUE(fs::exists(s.output_dir() / "Konvertiert" / "eins.mp3"));
}

TEST_F(ConvertTest, RequestShapesAndClientIds) {
    ServerProcess s;
    auto no_client = upload(s, {field("target", "mp3"), file("a.wav", bytes("tone.wav"))}, nullptr);
    EXPECT_EQ(no_client->status, 400);
    EXPECT_EQ(error_of(no_client), "Client-ID fehlt");
    EXPECT_EQ(s.client().Get("/api/convert")->status, 400);
    // An id that is present but malformed is refused with the same status as a missing one.
    EXPECT_EQ(s.client().Get("/api/convert", {{"X-Client-Id", "short"}})->status, 400);
    // An empty header value counts as missing. The task "abc" does not exist either, so the answer
    // also shows that the client id is checked before the task is looked up.
    EXPECT_EQ(error_of(action(s, "abc", "cancel", "")), "Client-ID fehlt");
    EXPECT_EQ(s.client().Get("/api/convert/abc/file")->status, 422);  // no `c`
    // A parameter that is present but malformed gives 400, whereas the absent one above gives 422.
    EXPECT_EQ(s.client().Get("/api/convert/abc/file?c=bad_id!")->status, 400);

    EXPECT_EQ(upload(s, {file("a.wav", bytes("tone.wav"))})->status, 422);  // no target
    EXPECT_EQ(upload(s, {field("target", "mp3")})->status, 422);            // no files
    // `targets` must be a JSON array. An object is refused even though `target` alone would have
    // been enough for the file.
    EXPECT_EQ(
        upload(s, {field("target", "mp3"), field("targets", "{\"a\": 1}"), file("a.wav", "x")})
            ->status,
        422);
    // Some of the refused requests carried files. Neither a task nor an upload folder may remain
    // from them.
    EXPECT_TRUE(list(s).empty());
    EXPECT_EQ(upload_folders(s), 0u);
}

TEST_F(ConvertTest, TargetAfterTheFilesSameStemAndAVideoWithoutSound) {
    ServerProcess s;
    // The target arrives after the files: they wait for it, then run.
    auto r = upload(s, {file("song.wav", bytes("tone.wav")), file("song.flac", bytes("tone.flac")),
                        file("silent.mp4", bytes("silent.mp4")), field("target", "MP3")});
    ASSERT_EQ(r->status, 200) << r->body;
    json answer = json::parse(r->body);
    ASSERT_EQ(answer["tasks"].size(), 3u);
    EXPECT_TRUE(answer["errors"].empty());
    std::set<std::string> names;
    // Two sources with the stem "song" both become mp3, so one result has to take the name with
    // "(2)". The names are gathered in a set because the conversions may finish in either order.
    for (int i = 0; i < 2; ++i) {
        json t = wait_ended(s, answer["tasks"][i]["id"]);
        EXPECT_EQ(t["status"], "done") << t.dump();
        EXPECT_EQ(t["target"], "mp3");
        names.insert(t["filename"]);
    }
    EXPECT_EQ(names, (std::set<std::string>{"song.mp3", "song (2).mp3"}));
    json silent = wait_ended(s, answer["tasks"][2]["id"]);
    // The video has no sound to convert, so ffmpeg itself fails. Its message goes into `error`,
    // and `hint` explains the cause to the user.
    EXPECT_EQ(silent["status"], "error");
    EXPECT_THAT(silent["error"].get<std::string>(), StartsWith("ffmpeg-Fehler: "));
    EXPECT_EQ(silent["hint"],
              "Die Datei hat keine Tonspur – bitte ein Video- oder Bildformat als "
              "Ziel wählen.");
    EXPECT_FALSE(answer["tasks"][0].contains("hint"));  // only a failure is explained
    // A failed task is still listed, but it has no result, and asking for one is answered like an
    // unknown file.
    EXPECT_EQ(error_of(fetch(s, silent["id"])), "Datei nicht gefunden");
    EXPECT_FALSE(fs::exists(s.output_dir() / "Konvertiert" / "silent.mp3"));
}

TEST_F(ConvertTest, ProgressMovesAndCancelAndRemoveLeaveNothing) {
    TempDir media;
    // Ten seconds of video, so that the conversion to webm lasts long enough to show several
    // progress values and to be cancelled while it is running.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=10", "-f", "lavfi", "-i",
            "sine=duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
            "-shortest", (media / "long.mp4").string()});
    // With a single slot the first task runs and the two behind it must wait, which makes the
    // states below predictable.
    ServerProcess s({.env = {{"KORVANT_PARALLEL_CONVERT", "1"}}});
    auto r =
        upload(s, {field("target", "webm"), field("targets", R"([null, "mp3", "mp3"])"),
                   file("long.mp4", *read_file(media / "long.mp4")),
                   file("queued.wav", bytes("tone.wav")), file("removed.wav", bytes("tone.wav"))});
    ASSERT_EQ(r->status, 200) << r->body;
    // By position the null entry leaves the first file with webm, the slow target; the other two
    // are to become mp3.
    json answer = json::parse(r->body);
    ASSERT_EQ(answer["tasks"].size(), 3u);
    std::string running = answer["tasks"][0]["id"], queued = answer["tasks"][1]["id"],
                removed = answer["tasks"][2]["id"];

    std::vector<double> seen;
    // The predicate doubles as a recorder: it keeps a value only when it is above the last one
    // kept, so three entries prove that progress moved forward. For polls of 0, 4, 4, 9 and 15 it
    // stores 4, 9 and 15 and then ends the wait.
    wait_for(s, running, [&seen](const json& t) {
        double p = t["progress"];
        if (t["status"] == "running" && p > 0 && (seen.empty() || p > seen.back()))
            seen.push_back(p);
        return seen.size() >= 3;
    });
    // A running task stays at 99 or below; 100 is what a finished one shows.
    EXPECT_LE(seen.back(), 99.0);
    EXPECT_EQ(error_of(fetch(s, running)), "Datei nicht gefunden");
    // One slot means one ffmpeg. It is recognised by its command line, which names the upload in
    // the data folder.
    EXPECT_EQ(programs_of(s), 1);
    // Only a failure runs again: neither a running nor a waiting task.
    for (const std::string& id : {running, queued}) {
        auto again = action(s, id, "retry");
        EXPECT_EQ(again->status, 409) << id;
        EXPECT_EQ(error_of(again),
                  "Nur eine fehlgeschlagene Umwandlung kann erneut versucht werden.");
    }

    // This task is still waiting behind the first, so removing it involves no program. It must
    // disappear from the list together with its upload.
    EXPECT_EQ(action(s, removed, "remove")->status, 200);
    EXPECT_TRUE(task(s, removed).is_null());
    EXPECT_EQ(upload_folders(s), 2u);  // the removed task's folder went at once
    // Unlike removing, cancelling leaves the task in the list, with its new status.
    EXPECT_EQ(action(s, queued, "cancel")->status, 200);
    EXPECT_EQ(task(s, queued)["status"], "cancelled");
    EXPECT_EQ(action(s, running, "cancel")->status, 200);
    // The status changes with the answer to the request, before the program has necessarily ended;
    // that is waited for further down.
    EXPECT_EQ(task(s, running)["status"], "cancelled");
    // A cancelled task has not failed, so it cannot be retried either.
    EXPECT_EQ(action(s, queued, "retry")->status, 409);

    auto until = std::chrono::steady_clock::now() + 30s;
    // Ending ffmpeg and deleting the uploads happen in the background after the cancel, so both
    // get up to 30 seconds before the counts are checked.
    while ((programs_of(s) > 0 || upload_folders(s) > 0) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(programs_of(s), 0);
    EXPECT_EQ(upload_folders(s), 0u);
    std::error_code ec;
    // is_empty sets the error code when the folder does not exist. A folder that was never made
    // holds no partial output either, so both cases pass.
    EXPECT_TRUE(fs::is_empty(s.output_dir() / "Konvertiert", ec) || ec);  // no partial output
    // Cancelling is the user's choice, not a failure: the killed program must not show up as an
    // error text.
    EXPECT_EQ(task(s, running)["error"], "");
}

TEST_F(ConvertTest, AFailedConversionRunsAgainOnceItsCauseIsFixed) {
    ServerProcess s;
    // A file where the results go: the output folder cannot be made until it is gone.
    fs::path results = s.output_dir() / "Konvertiert";
    // The folder may exist already, and a file of the same name could not be written then, so it
    // is removed first.
    fs::remove_all(results);
    write_text(results, "in the way");
    auto r =
        upload(s, {field("target", "mp3"), file("lied.wav", bytes("tone.wav")),
                   file("weg.wav", bytes("tone.wav")), file("verloren.flac", bytes("tone.flac"))});
    ASSERT_EQ(r->status, 200) << r->body;
    json answer = json::parse(r->body);
    ASSERT_EQ(answer["tasks"].size(), 3u);
    std::string fixed = answer["tasks"][0]["id"], removed = answer["tasks"][1]["id"],
                lost = answer["tasks"][2]["id"];
    for (const std::string& id : {fixed, removed, lost}) {
        // The three uploads are fine; each task fails on the same obstacle, the file that stands
        // where the folder should be.
        json failed = wait_ended(s, id);
        ASSERT_EQ(failed["status"], "error") << failed.dump();
        EXPECT_EQ(failed["error"], "Ausgabeordner kann nicht angelegt werden");
        // The task itself names the actions that are open to it, and a failed one offers a retry
        // and its removal.
        EXPECT_EQ(failed["actions"], json::array({"retry", "remove"}));
    }
    // A failure keeps its upload, since a retry has nothing else to read from: three failed tasks,
    // three folders.
    EXPECT_EQ(upload_folders(s), 3u);

    // Someone else's task and one that does not exist are not found.
    for (const auto& [id, client] :
         {std::pair{fixed, OTHER}, {std::string("000000000000"), CLIENT}}) {
        // The first pair is a real task with the wrong client, the second an unknown id with the
        // right one. Both get the same answer, so it does not reveal whether an id exists.
        auto refused = action(s, id, "retry", client);
        EXPECT_EQ(refused->status, 404) << id;
        EXPECT_EQ(error_of(refused), "Auftrag nicht gefunden");
    }
    // The stranger's attempt must not have started the task again.
    EXPECT_EQ(task(s, fixed)["status"], "error");

    EXPECT_EQ(action(s, removed, "remove")->status, 200);
    // Removing a failed task ends the need for its upload, so the folder goes with it.
    EXPECT_EQ(upload_folders(s), 2u);
    EXPECT_EQ(action(s, removed, "retry")->status, 404);

    // With the file gone the output folder can be made, and a retry now has a chance to succeed.
    fs::remove(results);
    ASSERT_EQ(action(s, fixed, "retry")->status, 200);
    json again = task(s, fixed);
    // By this poll the task may be queued, running or even done, so the check is merely that the
    // failure is gone, along with its text and hint.
    EXPECT_NE(again["status"], "error");
    EXPECT_EQ(again["error"], "");
    EXPECT_EQ(again.contains("hint"), false);
    json done = wait_ended(s, fixed);
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["filename"], "lied.mp3");
    // The retried task ends like one that worked the first time: same naming, full progress, and a
    // result that can be fetched.
    EXPECT_EQ(done["progress"], 100.0);
    auto f = fetch(s, fixed);
    ASSERT_EQ(f->status, 200) << f->body;
    json p = probe_body(f->body, ".mp3");
    EXPECT_EQ(p["streams"][0]["codec_name"], "mp3");
    EXPECT_NEAR(std::stod(p["format"]["duration"].get<std::string>()), 1.0, 0.1);
    EXPECT_EQ(action(s, fixed, "retry")->status, 409);  // done now
    EXPECT_EQ(upload_folders(s), 1u);                   // a success leaves no upload

    // The upload left behind by the last failure vanishes from under the task.
    for (const auto& entry : fs::directory_iterator(s.data_dir() / "work" / "conv"))
        fs::remove_all(entry.path());
    auto gone = action(s, lost, "retry");
    // The task is still listed, so this is not a 404: it exists but cannot run again without its
    // upload. It stays failed, as the last check shows.
    EXPECT_EQ(gone->status, 409);
    EXPECT_EQ(error_of(gone),
              "Die hochgeladene Datei ist nicht mehr vorhanden – bitte erneut hochladen.");
    EXPECT_EQ(task(s, lost)["status"], "error");
}

TEST_F(ConvertTest, AStopOfTheServerEndsItsProgramsAndLeavesNoResult) {
    TempDir media;
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=30", "-c:v", "libx264",
            "-preset", "ultrafast", (media / "long.mp4").string()});
    // The test owns this folder, so the output can be searched after the server has ended. It is
    // declared before the server and therefore destroyed after it.
    TempDir root;
    ServerProcess s({.root = root.path()});
    auto r = upload(s, {field("target", "webm"), file("long.mp4", *read_file(media / "long.mp4"))});
    ASSERT_EQ(r->status, 200) << r->body;
    std::string id = json::parse(r->body)["tasks"][0]["id"];
    // Progress above zero proves that ffmpeg is at work, so the stop hits a conversion in the
    // middle.
    wait_for(s, id, [](const json& t) { return t["status"] == "running" && t["progress"] > 0; });
    // The id has to be taken now: after the stop there is no way to tell which process belonged to
    // the server.
    std::vector<pid_t> programs = program_pids(s);
    ASSERT_EQ(programs.size(), 1u);

    // The server must end normally, with exit code 0, although a conversion is still running.
    EXPECT_EQ(s.stop(), 0);
    // The server has ended: its ffmpeg must not go on writing.
    auto until = std::chrono::steady_clock::now() + 5s;
    // The end of the program may be noticed slightly later than that of the server, so it gets up
    // to 5 seconds.
    while (process_alive(programs[0]) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(process_alive(programs[0])) << "ffmpeg outlived the server";
    std::error_code ec;
    // If the output folder was never made, the error code is set and the loop has no rounds, which
    // is right too. Folders may remain; a regular file would be a partial result.
    for (const auto& entry : fs::recursive_directory_iterator(root / "out", ec)) {
        if (entry.is_regular_file()) ADD_FAILURE() << "left in the output folder: " << entry.path();
    }
}

TEST_F(ConvertTest, OverTheUploadLimitKeepsTheTasksOfEarlierFilesWhereverTheFieldsStand) {
    // One megabyte is 1,048,576 bytes here, and big.wav below has 1,048,577, one byte too many.
    ServerProcess s({.env = {{"KORVANT_MAX_UPLOAD_MB", "1"}}});
    // The form is read whole before tasks are made: fields before or after the files
    // (browsers send them after) give the same tasks, targets and quality.
    for (bool fields_first : {true, false}) {
        SCOPED_TRACE(fields_first ? "fields first" : "fields last");
        // `targets` has an entry for the first file alone, so first.wav must become m4a. If the
        // position were lost when the fields come last, it would become mp3.
        std::vector<httplib::MultipartFormData> fields = {
            field("target", "mp3"), field("targets", R"(["m4a"])"), field("quality", "small")};
        std::vector<httplib::MultipartFormData> files = {file("first.wav", bytes("tone.wav")),
                                                         file("big.wav", std::string(1048577, 'x')),
                                                         file("third.wav", bytes("tone.wav"))};
        // A copy of the group that goes first; the other group is appended to it, so both rounds
        // send the same parts in a different order.
        auto form = fields_first ? fields : files;
        auto& rest = fields_first ? files : fields;
        form.insert(form.end(), rest.begin(), rest.end());
        auto r = upload(s, form);
        ASSERT_TRUE(r);
        // The request as a whole is answered with 413, yet the file ahead of the large one has
        // become a task. The third file, behind it, has not.
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, R"({"error":"Datei größer als 1 MB"})");
        json all = list(s);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]["src_name"], "first.wav");
        EXPECT_EQ(all[0]["target"], "m4a");
        EXPECT_EQ(all[0]["quality"], "small");
        EXPECT_EQ(wait_ended(s, all[0]["id"])["status"], "done");
        // Neither the finished task nor the refused large file may leave an upload behind.
        EXPECT_EQ(upload_folders(s), 0u);
        // Both rounds use the same server, so the task is removed here; otherwise the next round
        // would find two tasks where it expects one.
        s.client().Post("/api/convert/" + all[0]["id"].get<std::string>() + "/remove",
                        {{"X-Client-Id", CLIENT}}, "", "application/json");
    }
}

TEST_F(ConvertTest, NamesFileSystemsRefuseAreStoredAndConverted) {
    ServerProcess s;
    std::string long_name;
    for (int i = 0; i < 130; ++i) long_name += "ä";  // 260 bytes, 130 characters
    // With the extension the two long names come to 264 and 257 bytes, above the 255 that common
    // Linux file systems allow for a name. "." and ".." stand for folders and cannot name a file
    // at all.
    auto r = upload(
        s, {file(long_name + ".wav", bytes("tone.wav")), file("..", bytes("tone.wav")),
            file(".", bytes("tone.wav")), file(std::string(253, 'n') + ".wav", bytes("tone.wav")),
            field("target", "mp3")});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json answer = json::parse(r->body);
    ASSERT_EQ(answer["tasks"].size(), 2u) << r->body;
    // Names without an extension have no format: refused as such, not as a failure.
    EXPECT_EQ(answer["errors"], json::array({"..: Datei → mp3 wird nicht unterstützt",
                                             ".: Datei → mp3 wird nicht unterstützt"}));
    for (const auto& t : answer["tasks"]) {
        json done = wait_ended(s, t["id"]);
        EXPECT_EQ(done["status"], "done") << done.dump();
        // The result's name is derived from the long one, so it has to be shortened as well,
        // extension included.
        EXPECT_LE(done["filename"].get<std::string>().size(), 255u);
        EXPECT_EQ(fetch(s, t["id"])->status, 200);
    }
    EXPECT_EQ(upload_folders(s), 0u);
}

TEST_F(ConvertTest, ServerModeErrorTextsShowNoServerFolders) {
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}}});
    std::string noise(20000, '\0');
    // Noise that is the same in every run: byte 0 is 0, byte 1 is 7919 % 251 = 138, byte 2 is 25,
    // and the pattern repeats after 251 bytes.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
    auto r = upload(s, {file("kaputt.wav", "this is no audio at all"), file("kaputt.mp4", noise),
                        field("target", "mp3")});
    ASSERT_EQ(r->status, 200) << r->body;
    // One upload is plain text with an audio name, the other noise with a video name. Both must
    // end with the same kind of error and the same hint.
    for (const json& task : json::parse(r->body)["tasks"]) {
        json done = wait_ended(s, task["id"]);
        ASSERT_EQ(done["status"], "error");
        std::string error = done["error"], hint = done["hint"];
        EXPECT_THAT(error, StartsWith("ffmpeg-Fehler: "));
        EXPECT_EQ(hint,
                  "Die Datei ist beschädigt, leer oder unvollständig – bitte die "
                  "Originaldatei prüfen und erneut hochladen.");
        for (const std::string& text : {error, hint}) {
            // The uploads are stored below the data folder, and ffmpeg's messages usually name the
            // file they are about. Neither the folder's full path nor its inner part may reach a
            // user of the website.
            EXPECT_EQ(text.find(s.data_dir().string()), std::string::npos) << text;
            EXPECT_EQ(text.find("/work/"), std::string::npos) << text;
        }
    }
}

TEST_F(ConvertTest, ServerModeCapsLimitsAndReveal) {
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}}});
    httplib::MultipartFormDataItems items = {field("target", "mp3")};
    // A long first task keeps the one pool thread busy while the rest wait.
    TempDir media;
    make_tone(media / "long.wav", 120);
    items.push_back(file("long.wav", *read_file(media / "long.wav")));
    // Together with long.wav this makes six files, one above the limit of five that the error text
    // names.
    for (int i = 2; i <= 6; ++i)
        items.push_back(file("t" + std::to_string(i) + ".wav", bytes("tone.wav")));
    auto r = upload(s, items);
    ASSERT_EQ(r->status, 200) << r->body;
    json answer = json::parse(r->body);
    // The limit hits just the file that exceeds it. The five before it are accepted, though most
    // of them are still waiting.
    EXPECT_EQ(answer["tasks"].size(), 5u);
    EXPECT_EQ(
        answer["errors"],
        json::array({"t6.wav: Auf der Website laufen höchstens 5 Konvertierungen gleichzeitig – "
                     "bitte warten, bis eine fertig ist."}));
    std::string id = answer["tasks"][0]["id"];
    auto reveal = action(s, id, "reveal");
    // The task belongs to this client and exists, so the refusal is due to the mode alone.
    EXPECT_EQ(reveal->status, 403);
    EXPECT_EQ(error_of(reveal), "Nur in der lokalen Version verfügbar");
    for (const auto& t : answer["tasks"]) action(s, t["id"], "remove");

    // `upload` allows 40 requests per 10 minutes (one is spent), counted before the body.
    for (int i = 0; i < 39; ++i) ASSERT_EQ(upload(s, {field("target", "mp3")})->status, 422) << i;
    // The first upload and the 39 refused ones make 40, so this is the 41st. Requests that end in
    // 422 count as well.
    auto refused = upload(s, {field("target", "mp3")});
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(error_of(refused), "Zu viele Anfragen – bitte kurz warten und erneut versuchen.");
    // `download` allows 200, charged before the client id is looked at.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(fetch(s, "nothing")->status, 404) << i;
    // This request has no `c` and would get 422 otherwise. After 200 fetches the limit answers
    // first, which shows the order of the two checks.
    EXPECT_EQ(s.client().Get("/api/convert/nothing/file")->status, 429);
}

TEST_F(ConvertTest, WithoutLibreOfficeDocumentsAreRefused) {
    TempDir bin;
    // The server's PATH will hold just these two links, so it finds the ffmpeg tools but no
    // soffice, whether or not LibreOffice is installed on the machine.
    fs::create_symlink("/usr/bin/ffmpeg", bin / "ffmpeg");
    fs::create_symlink("/usr/bin/ffprobe", bin / "ffprobe");
    ServerProcess s({.env = {{"PATH", bin.path().string()}}});
    json config = json::parse(s.client().Get("/api/config")->body);
    // No targets are offered for documents, and the offers for images end with ico; the png below
    // is refused as pdf, too.
    EXPECT_EQ(config["convert"]["document"], json::array());
    EXPECT_EQ(config["convert"]["image"].back(), "ico");

    // The two null entries fall back to pdf, and the third file asks for mp3. The refused contents
    // need not be real, because the refusal goes by the extension and the target.
    auto r = upload(s, {field("target", "pdf"), field("targets", R"([null, null, "mp3"])"),
                        file("report.docx", "PK not really"), file("scan.png", "png"),
                        file("tone.wav", bytes("tone.wav"))});
    ASSERT_EQ(r->status, 200) << r->body;
    json answer = json::parse(r->body);
    EXPECT_EQ(answer["errors"], json::array({"report.docx: .docx → pdf wird nicht unterstützt",
                                             "scan.png: .png → pdf wird nicht unterstützt"}));
    ASSERT_EQ(answer["tasks"].size(), 1u);
    EXPECT_EQ(wait_ended(s, answer["tasks"][0]["id"])["status"], "done");  // ffmpeg is still found
}

TEST_F(ConvertTest, DocumentThroughLibreOffice) {
    if (!which("soffice")) GTEST_SKIP() << "LibreOffice is not installed";
    TempDir made;
    write_text(made / "bericht.html",
               "<html><head><meta charset=\"utf-8\"></head><body><h1>Jahresbericht</h1>"
               "<p>Größter Gewinn</p></body></html>");
    // The source document is made with LibreOffice, too. The profile of its own keeps this run
    // apart from any LibreOffice already open, since two instances cannot share a profile.
    RunResult maker = run_process(
        {.argv = {"soffice", "-env:UserInstallation=file://" + (made / "profile").string(),
                  "--headless", "--norestore", "--convert-to", "docx:MS Word 2007 XML", "--outdir",
                  made.path().string(), (made / "bericht.html").string()}},
        120s);
    ASSERT_EQ(maker.exit_code, 0) << maker.err;

    ServerProcess s;
    auto r = upload(
        s, {field("target", "pdf"), file("bericht.docx", *read_file(made / "bericht.docx"))});
    ASSERT_EQ(r->status, 200) << r->body;
    std::string id = json::parse(r->body)["tasks"][0]["id"];
    // Starting LibreOffice can take long, so the limit is well above the default of 90 seconds.
    json t = wait_ended(s, id, 240s);
    ASSERT_EQ(t["status"], "done") << t.dump();
    EXPECT_EQ(t["filename"], "bericht.pdf");
    auto f = fetch(s, id);
    ASSERT_EQ(f->status, 200);
    write_text(made / "result.pdf", f->body);
    RunResult text = run_process({.argv = {"pdftotext", (made / "result.pdf").string(), "-"}}, 30s);
    // Reading the text back shows that a real page was made and that "ö" and "ß" survived both
    // conversions.
    EXPECT_THAT(text.out, HasSubstr("Größter Gewinn"));

    // An empty document package: LibreOffice cannot load it and writes nothing.
    RunResult zip = run_process(
        {.argv = {"python3", "-c",
                  "import sys, zipfile\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                  "    z.writestr('[Content_Types].xml', '<Types xmlns=\"http://schemas."
                  "openxmlformats.org/package/2006/content-types\"/>')",
                  (made / "leer.docx").string()}},
        30s);
    ASSERT_EQ(zip.exit_code, 0) << zip.err;
    // The package is a valid zip with the right extension but holds only the list of content
    // types, so it is accepted as an upload and fails in the conversion itself.
    r = upload(s, {field("target", "pdf"), file("leer.docx", *read_file(made / "leer.docx"))});
    ASSERT_EQ(r->status, 200) << r->body;
    json empty = wait_ended(s, json::parse(r->body)["tasks"][0]["id"], 240s);
    ASSERT_EQ(empty["status"], "error") << empty.dump();
    // This failure does not come from ffmpeg and starts with another text, yet the hint is the
    // same as for damaged media.
    EXPECT_THAT(empty["error"].get<std::string>(), StartsWith("Konvertierung fehlgeschlagen"));
    EXPECT_EQ(empty["hint"],
              "Die Datei ist beschädigt, leer oder unvollständig – bitte die "
              "Originaldatei prüfen und erneut hochladen.");
    EXPECT_EQ(upload_folders(s), 1u);  // kept for a retry until the task goes
    EXPECT_EQ(action(s, empty["id"], "remove")->status, 200);
    EXPECT_EQ(upload_folders(s), 0u);

    // With python3-uno the documents went to a warm LibreOffice on a profile in the
    // data folder; it must not outlive the server.
    if (run_process({.argv = {"/usr/bin/python3", "-c", "import uno"}}, 30s).exit_code == 0) {
        // At least two, because soffice may appear as more than one process.
        EXPECT_GE(programs_of(s), 2) << "no warm worker (Python host and soffice)";
    }
    EXPECT_EQ(s.stop(), 0);
    auto until = std::chrono::steady_clock::now() + 10s;
    // The scan goes by the path in the command lines, so it still works after the server has
    // ended. The programs get up to 10 seconds to follow it.
    while (programs_of(s) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(programs_of(s), 0) << "LibreOffice outlived the server";
}

TEST_F(ConvertTest, FinishedResultsAsOneArchive) {
    ServerProcess s;
    auto zip_of = [&](const std::string& query, const char* client = CLIENT) {
        // The query is appended behind the client id, so it is either empty or starts with "&".
        return s.client().Get("/api/convert/zip?c=" + std::string(client) + query);
    };
    auto none = zip_of("");
    // Nothing has been converted yet. An empty archive would be no use, so this is a 404 with a
    // text of its own.
    EXPECT_EQ(none->status, 404);
    EXPECT_EQ(error_of(none), "Keine fertigen Konvertierungen vorhanden.");

    auto r = upload(s, {field("target", "mp3"), field("targets", R"(["mp3", "wav", "m4a"])"),
                        file("eins.wav", bytes("tone.wav")), file("zwei.flac", bytes("tone.flac")),
                        file("drei.wav", bytes("tone.wav"))});
    ASSERT_EQ(r->status, 200) << r->body;
    std::vector<std::string> ids, names;
    std::map<std::string, std::string> single;  // name -> bytes of the plain download
    json started = json::parse(r->body);
    ASSERT_EQ(started["tasks"].size(), 3u) << r->body;
    for (const auto& t : started["tasks"]) {
        json done = wait_ended(s, t["id"]);
        ASSERT_EQ(done["status"], "done") << done.dump();
        ids.push_back(done["id"]);
        // The tasks come back in upload order, and `names` keeps that order for the comparison
        // with the archive's list.
        names.push_back(done["filename"]);
        auto f = fetch(s, done["id"]);
        ASSERT_EQ(f->status, 200);
        // Keeps the bytes of the single download, so each file from the archive can be compared
        // with what the plain link delivers.
        single[done["filename"]] = f->body;
    }

    TempDir dir;
    // The archive's entries as Python's zipfile unpacks them, in their order.
    auto unpack = [&](const httplib::Result& answer, const std::string& tag) {
        std::vector<std::string> listed;
        EXPECT_EQ(answer->status, 200) << answer->body;
        // An error answer has no archive to unpack. The empty list then fails the caller's
        // comparison as well.
        if (answer->status != 200) return listed;
        fs::path zip = dir / (tag + ".zip"), into = dir / tag;
        write_text(zip, answer->body);
        // The script checks the checksums, requires that the entries are stored without
        // compression, unpacks them, and prints their names in the archive's order.
        RunResult u = run_process(
            {.argv = {"/usr/bin/python3", "-c",
                      "import sys, zipfile\n"
                      "z = zipfile.ZipFile(sys.argv[1])\n"
                      "assert z.testzip() is None\n"
                      "assert all(i.compress_type == zipfile.ZIP_STORED for i in z.infolist())\n"
                      "z.extractall(sys.argv[2])\n"
                      "print('\\n'.join(z.namelist()))",
                      zip.string(), into.string()}},
            60s);
        EXPECT_EQ(u.exit_code, 0) << u.err;
        // Splits the output into lines. For "a\nb\n" it takes "a" at 0 and "b" at 2, then stops at
        // 4, so the last line break adds no empty name; a last line without one is taken up to the
        // end.
        for (std::size_t at = 0; at < u.out.size();) {
            std::size_t end = u.out.find('\n', at);
            if (end == std::string::npos) end = u.out.size();
            std::string name = u.out.substr(at, end - at);
            listed.push_back(name);
            // EXPECT_EQ would print the bytes of both files on a difference, so the comparison is
            // made first and the name reported.
            EXPECT_TRUE(read_file(into / name) == single[name]) << name << " differs";
            at = end + 1;
        }
        return listed;
    };

    auto all = zip_of("");
    EXPECT_EQ(all->get_header_value("Content-Type"), "application/zip");
    EXPECT_THAT(all->get_header_value("Content-Disposition"),
                HasSubstr("Velunor-Konvertierungen.zip"));
    // The archive is sent in chunks, so its total size is not announced beforehand.
    EXPECT_EQ(all->get_header_value("Transfer-Encoding"), "chunked");
    // Without `ids` the archive holds the client's finished results in the order of the list.
    EXPECT_EQ(unpack(all, "all"), names);
    // Chosen ones, in the order asked, each once.
    EXPECT_THAT(unpack(zip_of("&ids=" + ids[2] + "," + ids[0] + "," + ids[2]), "chosen"),
                ElementsAre(names[2], names[0]));

    // Another client's ids, unknown ids and a finished one beside them: nothing is sent.
    const std::pair<const char*, std::string> refusals[] = {
        {OTHER, "&ids=" + ids[0]}, {CLIENT, "&ids=nope"}, {CLIENT, "&ids=" + ids[0] + ",nope"}};
    for (const auto& [client, query] : refusals) {
        auto refused = zip_of(query, client);
        // The third query also names a finished task of this client. One unknown id refuses the
        // whole request, rather than quietly leaving a file out.
        EXPECT_EQ(refused->status, 404) << query;
        EXPECT_EQ(error_of(refused), "Datei nicht gefunden") << query;
    }
    // The other client has no finished conversions, so asking for everything gives it nothing of
    // this client's.
    EXPECT_EQ(zip_of("", OTHER)->status, 404);
    EXPECT_EQ(s.client().Get("/api/convert/zip")->status, 422);
    // A result that is gone from disk refuses the archive before its first byte.
    fs::remove(s.output_dir() / "Konvertiert" / names[1]);
    auto gone = zip_of("");
    // A status can be chosen only before the body starts, so a missing file has to be noticed
    // before sending; later the user would get a broken archive marked as 200.
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(error_of(gone), "Datei nicht mehr vorhanden");
}

}  // namespace
}  // namespace velunor::testing
