// The engine updater in the real server against a fake package index: a newer
// release is fetched in the background and becomes the engine of the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "support/fake_index.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/processes.h"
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

/// The peak resident memory of a process in bytes (VmHWM), 0 when unreadable.
std::uint64_t peak_memory(pid_t pid) {
    std::optional<std::string> status = read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return 0;
    std::size_t at = status->find("VmHWM:");
    if (at == std::string::npos) return 0;
    return std::stoull(status->substr(at + 6)) * 1024;  // kB
}

TEST(UpdaterServer, LargeArchiveIsCheckedInBoundedMemory) {
    if (!fs::exists(SOURCE / "engine" / "yt_dlp" / "__init__.py"))
        GTEST_SKIP() << "no built-in engine";
    TempDir work;
    Wheel engine = make_engine_wheel(SOURCE / "engine", work / "wheels", "2099.1.1");
    FakeIndex index;
    // A wheel of 1.5 GB, made while it is sent.
    index.streamed_engine_release("yt-dlp", "2099.1.1", engine, 1536ull * 1048576);
    json settings = {{"package_index", index.base_url()}};
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}},
                     .settings_json = settings.dump(),
                     .root = work / "root"});
    json config;
    for (int i = 0; i < 2400; ++i) {  // 5 seconds to the first check, then 1.5 GB
        config = get(s, "/api/config");
        if (!config.is_null() && config["ytdlp"]["pending"] == "2099.1.1") break;
        std::this_thread::sleep_for(100ms);
    }
    // Size and digest were checked, the archive unpacked and its engine tried.
    ASSERT_EQ(config["ytdlp"]["pending"], "2099.1.1") << config.dump() << s.log();
    fs::path stored = work / "root" / "data" / "ytdlp" / "2099.1.1" / engine.filename;
    EXPECT_EQ(fs::file_size(stored), fs::file_size(engine.path) + 1536ull * 1048576 + 98);
    std::uint64_t peak = peak_memory(s.pid());
    RecordProperty("server_peak_rss_bytes", std::to_string(peak));
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, 300ull * 1048576) << "peak resident memory " << peak;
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

/// The process ids that the fake interpreter's unpack runs wrote into `folder`: the
/// run's own and that of a helper in its process group, once a new run has written them.
std::vector<pid_t> wait_for_unpack(const fs::path& folder, std::size_t runs_before) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        std::vector<fs::path> runs;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            if (e.path().extension() != ".tmp") runs.push_back(e.path());
        }
        if (runs.size() <= runs_before) continue;
        std::sort(runs.begin(), runs.end(), [](const fs::path& a, const fs::path& b) {
            return fs::last_write_time(a) < fs::last_write_time(b);
        });
        std::optional<std::string> text = read_file(runs.back());
        if (!text) continue;
        pid_t run = 0, helper = 0;
        if (std::sscanf(text->c_str(), "%d %d", &run, &helper) == 2) return {run, helper};
    }
    return {};
}

bool gone_within(pid_t pid, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         process_alive(pid) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
    }
    return !process_alive(pid);
}

TEST(UpdaterServer, ItsPythonEndsWithTheServerAndAfterAKillAtTheNextStart) {
    TempDir work;
    // Any pure wheel will do: the check goes no further than its unpack, which hangs in
    // the fake interpreter. Everything else (the queue's engine host) runs the real one.
    Wheel wheel = make_solver_wheel(work / "wheels", "0.9.1");
    FakeIndex index;
    index.engine_release("yt-dlp", "2099.1.1", {}, wheel);
    fs::path runs = work / "runs";
    fs::create_directories(runs);
    fs::path python = work / "python";
    // Stands in for the interpreter: an unpack writes its pid and that of a helper in
    // its process group into the runs folder and hangs; every other call runs the real one.
    write_text(python, R"(#!/bin/sh
if [ "$1 $2" = '-m zipfile' ]; then
  sleep 60 &
  echo "$$ $!" > "$TEST_RUNS/$$.tmp" && mv "$TEST_RUNS/$$.tmp" "$TEST_RUNS/$$"
  wait
fi
exec /usr/bin/python3 "$@"
)");
    fs::permissions(python, fs::perms::owner_all);
    json settings = {{"package_index", index.base_url()}, {"python", python.string()}};
    ServerSetup setup{.env = {{"KORVANT_MODE", "server"}, {"TEST_RUNS", runs.string()}},
                      .settings_json = settings.dump(),
                      .root = work / "root"};

    std::vector<pid_t> left;
    {
        ServerProcess killed(setup);
        left = wait_for_unpack(runs, 0);  // the first check comes 5 seconds after the start
        ASSERT_EQ(left.size(), 2u) << killed.log();
        ::kill(killed.pid(), SIGKILL);
        killed.stop();
        for (pid_t pid : left) EXPECT_TRUE(process_alive(pid)) << pid;
    }
    {
        // The next start on the same data ends them before it listens.
        ServerProcess next(setup);
        for (pid_t pid : left) EXPECT_FALSE(process_alive(pid)) << pid;

        std::vector<pid_t> own = wait_for_unpack(runs, 1);
        ASSERT_EQ(own.size(), 2u) << next.log();
        EXPECT_EQ(next.stop(), 0);
        for (pid_t pid : own) EXPECT_TRUE(gone_within(pid, 20s)) << pid;
    }
}

}  // namespace
}  // namespace velunor::testing
