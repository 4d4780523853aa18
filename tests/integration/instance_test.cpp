// One server per data folder: a second start on a folder in use stops before it
// touches anything there, and the first one's work goes on whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/server_process.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Starts a server on a folder with leftovers, lets a slow download run, and tries a second server
// on the same folders while the first is busy. The second must exit with an error and the download
// must still end as a file that decodes without complaint; a later start on the freed folder then
// finds the finished job. `job_of` reads one job from the list, null if the server is silent or
// the id unknown, and `wait_job` polls it until a condition holds.
json job_of(ServerProcess& s, const std::string& id) {
    auto r = s.client().Get("/api/downloads?c=client-aaaa");
    if (!r) return nullptr;
    for (const auto& j : json::parse(r->body)) {
        if (j["id"] == id) return j;
    }
    return nullptr;
}

// Asks every 100 ms and passes only a found job to `done`, so the condition need not deal with
// null. On a timeout it records a failure and still returns the last state, which may be null;
// callers that need the end state must check it.
template <typename Pred>
json wait_job(ServerProcess& s, const std::string& id, Pred done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    json j;
    while (std::chrono::steady_clock::now() < until) {
        j = job_of(s, id);
        if (!j.is_null() && done(j)) return j;
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "timed out waiting; last: " << j.dump();
    return j;
}

TEST(OneProcessPerDataFolder, ASecondServerStopsAndTheFirstOnesDownloadEndsWhole) {
    TempDir media;
    make_tone(media / "big.mp3", 60, {"-b:a", "192k"});
    FakePlatform platform(media.path());
    // Slows the transfer so that the download is still under way when the second server starts.
    platform.throttle(150000);

    TempDir root;
    // What a server killed in the middle of its saves left behind.
    write_text(root / "data" / "jobs.json.tmp-0123abcd", "[{\"id\":");
    write_text(root / "data" / "work" / "meta" / "0123" / "upload.mp3", "half an upload");
    write_text(root / "out" / ".Song.mp3.part-89abcdef", "half a file");

    ServerProcess first({.root = root.path()});
    // Checked straight after the constructor, so the clean-up must be finished by the time the
    // server counts as started.
    EXPECT_FALSE(fs::exists(root / "data" / "jobs.json.tmp-0123abcd"));
    EXPECT_FALSE(fs::exists(root / "data" / "work" / "meta"));
    EXPECT_FALSE(fs::exists(root / "out" / ".Song.mp3.part-89abcdef"));

    auto added = first.client().Post(
        "/api/downloads", {{"X-Client-Id", "client-aaaa"}},
        json{{"urls", {platform.media_url("big.mp3")}}, {"auto_meta", false}}.dump(),
        "application/json");
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 200) << added->body;
    std::string id = json::parse(added->body)[0]["id"];
    // Progress above 1 means that data has already arrived, so the second start meets a download
    // with work on disk.
    wait_job(
        first, id, [](const json& j) { return j["status"] == "running" && j["progress"] > 1.0; },
        120s);

    RunResult second = run_server_once({{"KORVANT_DATA", first.data_dir().string()},
                                        {"KORVANT_OUTPUT", first.output_dir().string()},
                                        {"HOME", (root / "home").string()}});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_THAT(second.err, HasSubstr("Velunor läuft bereits mit dem Datenordner " +
                                      first.data_dir().string()));
    EXPECT_THAT(second.out, ::testing::Not(HasSubstr("läuft auf")));

    // The limit has done its part; without lifting it the rest would take needlessly long.
    platform.throttle(0);
    json done = wait_job(
        first, id, [](const json& j) { return j["status"] == "done"; }, 120s);
    ASSERT_EQ(done["status"], "done");
    fs::path file = first.output_dir() / done["filename"].get<std::string>();
    // Decodes the whole file and throws the result away. ffmpeg can report damaged data and still
    // exit with 0, so its error output must be empty too.
    RunResult decode = run_process(
        {.argv = {"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}}, 120s);
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.err, "") << file;
    // The first server must be gone before the next start, or that one would be refused as the
    // second was.
    EXPECT_EQ(first.stop(), 0);

    // The folder is free again once the first has gone.
    ServerProcess again({.root = root.path()});
    EXPECT_EQ(job_of(again, id)["status"], "done");
}

}  // namespace
}  // namespace velunor::testing
