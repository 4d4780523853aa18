// The engine updater in the real server against a fake package index: a newer
// release is fetched in the background and becomes the engine of the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "support/fake_index.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/server_process.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path SOURCE = VELUNOR_SOURCE_ROOT;
const char* CLIENT = "client-update";

json get(ServerProcess& s, const std::string& path) {
    auto r = s.client().Get(path);
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
}

TEST(UpdaterServer, NewerEngineIsStoredAndLoadedAtTheNextStart) {
    if (!fs::exists(SOURCE / "engine" / "yt_dlp" / "__init__.py"))
        GTEST_SKIP() << "no built-in engine";
    TempDir work;
    // The new engine leaves a mark whenever a process loads it.
    fs::path mark = work / "loaded";
    Wheel engine = make_engine_wheel(SOURCE / "engine", work / "wheels", "2099.1.1",
                                     "open(" + json(mark.string()).dump() + ", 'a').write('x\\n')");
    Wheel solver = make_solver_wheel(work / "wheels", "0.9.1");
    FakeIndex index;
    index.engine_release("yt-dlp", "2099.1.1", {"yt-dlp-ejs==0.9.1; extra == \"default\""}, engine);
    index.solver_release("yt-dlp-ejs", "0.9.1", solver);

    TempDir media;
    make_tone(media / "song.mp3", 2);
    FakePlatform platform(media.path());
    json settings = {{"package_index", index.base_url()},
                     {"allowed_hosts", {"127.0.0.1"}},
                     {"allowed_extractors", {"generic"}}};
    ServerSetup setup{.env = {{"KORVANT_MODE", "server"}},
                      .settings_json = settings.dump(),
                      .root = work / "root"};
    fs::path store = work / "root" / "data" / "ytdlp";
    {
        ServerProcess first(setup);
        json config;
        for (int i = 0; i < 900; ++i) {  // the first check comes 5 seconds after the start
            config = get(first, "/api/config");
            if (!config.is_null() && config["ytdlp"]["pending"] == "2099.1.1") break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(config["ytdlp"]["pending"], "2099.1.1") << config.dump() << first.log();
        EXPECT_EQ(config["ytdlp"]["active"], "2026.12.06");
        EXPECT_EQ(get(first, "/healthz")["ytdlp"], "2026.12.06");
        EXPECT_EQ(
            read_file(store / "current.json"),
            R"({"version": "2099.1.1", "files": ["2099.1.1/yt_dlp-2099.1.1-py3-none-any.whl", )"
            R"("2099.1.1/yt_dlp_ejs-0.9.1-py3-none-any.whl"]})");
        EXPECT_TRUE(
            fs::is_directory(store / "2099.1.1" / "yt_dlp-2099.1.1-py3-none-any" / "yt_dlp"));
    }

    fs::remove(mark);
    ServerProcess second(setup);
    json health = get(second, "/healthz");
    EXPECT_EQ(health["ytdlp"], "2099.1.1") << health.dump();
    EXPECT_TRUE(get(second, "/api/config")["ytdlp"]["pending"].is_null());

    // A download runs through the new engine.
    auto added = second.client().Post(
        "/api/downloads", {{"X-Client-Id", CLIENT}},
        json({{"urls", {platform.media_url("song.mp3")}}, {"auto_meta", false}}).dump(),
        "application/json");
    ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "");
    std::string id = json::parse(added->body)[0]["id"];
    json job;
    for (int i = 0; i < 600; ++i) {
        json list = get(second, std::string("/api/downloads?c=") + CLIENT);
        for (const json& j : list) {
            if (j["id"] == id) job = j;
        }
        if (job["status"] == "done" || job["status"] == "error") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(job["status"], "done") << job.dump();
    EXPECT_TRUE(fs::exists(mark));
}

TEST(UpdaterServer, BrokenStateFileKeepsTheBuiltInEngine) {
    if (!fs::exists(SOURCE / "engine" / "yt_dlp" / "__init__.py"))
        GTEST_SKIP() << "no built-in engine";
    TempDir work;
    write_text(work / "root" / "data" / "ytdlp" / "current.json",
               "{\"version\": \"2099.1.1\", \"files\": [");
    FakeIndex index;  // knows no release: the background check fails quietly
    json settings = {{"package_index", index.base_url()}};
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}},
                     .settings_json = settings.dump(),
                     .root = work / "root"});
    EXPECT_EQ(get(s, "/healthz")["ytdlp"], "2026.12.06");
    json config = get(s, "/api/config");
    EXPECT_EQ(config["ytdlp"]["active"], "2026.12.06");
    EXPECT_TRUE(config["ytdlp"]["pending"].is_null());
}

}  // namespace
}  // namespace velunor::testing
