// The server killed hard (SIGKILL) at random moments while a visitor adds, reorders,
// pauses, cancels and removes downloads from the fake platform, and started again each
// time. VELUNOR_CRASH_KILLS sets the number of kills (10 here; bench/crash.sh runs
// 100), VELUNOR_CRASH_SEED repeats a run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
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
using namespace std::chrono_literals;

const char* CLIENT = "crash-visitor";

int env_number(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

/// Live processes whose command line names `path` (the engine's output template and
/// its ffmpeg name the job's work folder).
std::set<pid_t> programs_naming(const fs::path& path) {
    std::set<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        auto cmdline = read_file(entry.path() / "cmdline");
        auto stat = read_file(entry.path() / "stat");
        if (!cmdline || !stat || cmdline->find(path.string()) == std::string::npos) continue;
        std::size_t close = stat->rfind(')');
        if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z') {
            pids.insert(std::stoi(pid));
        }
    }
    return pids;
}

bool any_alive(const std::set<pid_t>& pids) {
    for (pid_t p : pids) {
        auto stat = read_file("/proc/" + std::to_string(p) + "/stat");
        if (!stat) continue;
        std::size_t close = stat->rfind(')');
        if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z')
            return true;
    }
    return false;
}

double duration_of(const fs::path& file) {
    RunResult probe = run_process({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                            "format=duration", "-of", "csv=p=0", file.string()}},
                                  30s);
    return probe.out.empty() ? 0.0 : std::stod(probe.out);
}

class Visit {
  public:
    explicit Visit(ServerProcess& s) : client_(s.client()) { client_.set_read_timeout(10); }

    json list() {
        auto r = client_.Get("/api/downloads", {{"X-Client-Id", CLIENT}});
        if (!r || r->status != 200) return json::array();
        return json::parse(r->body, nullptr, false);
    }
    /// The answer's status, 0 when the server did not answer.
    int post(const std::string& path, const json& body, json* answer = nullptr) {
        auto r = client_.Post(path, {{"X-Client-Id", CLIENT}}, body.dump(), "application/json");
        if (!r) return 0;
        if (answer) *answer = json::parse(r->body, nullptr, false);
        return r->status;
    }

  private:
    httplib::Client client_;
};

TEST(CrashRun, KilledServerLosesNoJobAndContinuesItsDownloads) {
    const int kills = env_number("VELUNOR_CRASH_KILLS", 10);
    const unsigned seed =
        static_cast<unsigned>(env_number("VELUNOR_CRASH_SEED", std::random_device{}()));
    std::cout << "crash run: " << kills << " kills, VELUNOR_CRASH_SEED=" << seed << std::endl;
    std::mt19937 random(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(random) < p; };

    TempDir media;
    const std::map<std::string, double> lengths = {{"long.mp3", 60}, {"short.mp3", 20}};
    for (const auto& [name, seconds] : lengths)
        make_tone(media / name, static_cast<int>(seconds), {"-b:a", "192k"});
    FakePlatform platform(media.path());
    // About five seconds for the long file: kills land in the middle of downloads.
    platform.throttle(300000);

    TempDir root;
    const json settings = {{"allowed_hosts", {"127.0.0.1"}},
                           {"allowed_extractors", {"generic"}},
                           {"package_index", "http://127.0.0.1:9/pypi"}};
    const ServerSetup setup{
        .env = {{"KORVANT_MODE", "server"}}, .settings_json = settings.dump(), .root = root.path()};
    const fs::path jobs_file = root / "data" / "jobs.json";

    std::map<std::string, std::string>
        kept;  // job id -> file it downloads; cancelled or removed ones leave
    std::set<pid_t> left_by_last_kill;
    std::size_t ranges_before_round = 0;
    int parse_checks = 0, parts_at_kills = 0;
    // Downloads under way at the last kill, and the Range requests that continue their
    // .part files where the kill left them.
    std::vector<std::string> interrupted;
    std::set<std::string> continuations;
    std::set<std::string> watched;  // their jobs, kept from cancel and remove to see them continue
    // Sizes read once the restarted server has ended what the killed one left running
    // and before its engine has started again (that takes the engine a second at least).
    auto note_continuations = [&] {
        for (const auto& id : interrupted) {
            std::error_code ec;
            for (auto it = fs::directory_iterator(root / "data" / "work" / id, ec);
                 !ec && it != fs::directory_iterator(); it.increment(ec)) {
                if (it->path().extension() == ".part" && it->file_size(ec) > 0) {
                    continuations.insert("bytes=" + std::to_string(it->file_size(ec)) + "-");
                    watched.insert(id);
                }
            }
        }
    };
    long long lost_total = 0;

    for (int round = 0; round < kills; ++round) {
        ServerProcess s(setup);
        // What the killed server left running is gone once the new one listens.
        EXPECT_FALSE(any_alive(left_by_last_kill))
            << "round " << round << ": stray engine after restart";
        note_continuations();
        Visit v(s);

        // Nothing the last server answered for is missing after the restart.
        json listed = v.list();
        std::set<std::string> ids;
        for (const auto& j : listed) ids.insert(j["id"].get<std::string>());
        for (const auto& [id, file] : kept) {
            if (!ids.count(id)) {
                ++lost_total;
                ADD_FAILURE() << "round " << round << ": job " << id << " lost";
            }
        }

        // Random work for a random time, then the kill.
        // Mostly short rounds; now and then a long one, in which downloads get far.
        auto kill_at = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(
                           chance(0.2) ? std::uniform_int_distribution<>(5000, 15000)(random)
                                       : std::uniform_int_distribution<>(1000, 4000)(random));
        while (std::chrono::steady_clock::now() < kill_at) {
            json jobs = v.list();
            std::vector<json> open;
            for (const auto& j : jobs) {
                if (j["status"] != "done" && j["status"] != "cancelled") open.push_back(j);
            }
            int pick = std::uniform_int_distribution<>(0, 99)(random);
            auto any_of = [&](auto pred) -> std::string {
                std::vector<std::string> match;
                for (const auto& j : open) {
                    if (pred(j)) match.push_back(j["id"]);
                }
                if (match.empty()) return "";
                return match[std::uniform_int_distribution<std::size_t>(0,
                                                                        match.size() - 1)(random)];
            };
            if (pick < 30 && open.size() < 12) {
                std::string file = chance(0.6) ? "long.mp3" : "short.mp3";
                json added;
                if (v.post("/api/downloads",
                           {{"urls", {platform.media_url(file)}},
                            {"auto_meta", false},
                            {"hold", chance(0.15)}},
                           &added) == 200) {
                    for (const auto& j : added) kept[j["id"]] = file;
                }
            } else if (pick < 45 && jobs.size() > 1) {
                std::vector<std::string> order;
                for (const auto& j : jobs) order.push_back(j["id"]);
                std::shuffle(order.begin(), order.end(), random);
                v.post("/api/downloads/reorder", {{"ids", order}});
            } else if (pick < 52) {
                std::string id = any_of([](const json& j) { return j["status"] == "running"; });
                if (!id.empty()) v.post("/api/downloads/" + id + "/pause", json::object());
            } else if (pick < 58) {
                std::string id = any_of([](const json& j) { return j["status"] == "paused"; });
                if (!id.empty()) v.post("/api/downloads/" + id + "/resume", json::object());
            } else if (pick < 68) {
                std::string id = any_of([](const json& j) { return j["status"] == "ready"; });
                if (!id.empty()) v.post("/api/downloads/" + id + "/start", json::object());
            } else if (pick < 71) {
                std::string id = any_of([&](const json& j) { return !watched.count(j["id"]); });
                if (!id.empty() &&
                    v.post("/api/downloads/" + id + "/cancel", json::object()) == 200)
                    kept.erase(id);
            } else if (pick < 75) {
                std::string id = any_of([&](const json& j) {
                    return j["status"] != "running" && !watched.count(j["id"]);
                });
                if (!id.empty() &&
                    v.post("/api/downloads/" + id + "/remove", json::object()) == 200)
                    kept.erase(id);
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<>(20, 200)(random)));
        }
        // Halfway through, when no kill has yet met a download under way, this one
        // waits for one (the engine needs a moment to start on a busy machine), so the
        // continuation below is always put to the test.
        if (round == kills / 2 && continuations.empty()) {
            auto until = std::chrono::steady_clock::now() + 60s;
            auto under_way = [&] {
                for (const auto& j : v.list()) {
                    if (j["status"] == "running" && j["downloaded"].get<long long>() > 100000)
                        return true;
                }
                return false;
            };
            while (!under_way() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(100ms);
        }

        left_by_last_kill = programs_naming(root.path());
        std::map<std::string, int> statuses;
        interrupted.clear();
        for (const auto& j : v.list()) {
            ++statuses[j["status"].get<std::string>()];
            if (j["status"] == "running" || j["status"] == "processing")
                interrupted.push_back(j["id"]);
        }
        ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
        s.stop();

        // The saved queue parses whole after every kill and holds every kept job.
        std::optional<std::string> text = read_file(jobs_file);
        // A first round in which the dice never added a job leaves nothing to save.
        if (!text && kept.empty() && round == 0) text = "[]";
        ASSERT_TRUE(text) << "round " << round << ": jobs.json missing";
        json saved = json::parse(*text, nullptr, false);
        ASSERT_TRUE(saved.is_array())
            << "round " << round << ": jobs.json does not parse: " << *text;
        ++parse_checks;
        std::set<std::string> saved_ids;
        for (const auto& j : saved) saved_ids.insert(j["id"].get<std::string>());
        for (const auto& [id, file] : kept)
            EXPECT_TRUE(saved_ids.count(id)) << "round " << round << ": " << id;

        std::vector<std::string> ranges = platform.ranges_seen();
        // One line per round: what the kill interrupted and what the restart continued.
        std::cout << "round " << round << ":";
        for (const auto& [status, count] : statuses) std::cout << " " << status << "=" << count;
        std::cout << "; .part:";
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root / "data" / "work", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() != ".part") continue;
            std::cout << " " << it->file_size(ec);
            ++parts_at_kills;
        }
        std::cout << "; ranges:";
        for (std::size_t i = ranges_before_round; i < ranges.size(); ++i)
            std::cout << " " << ranges[i];
        std::cout << std::endl;
        ranges_before_round = ranges.size();
    }

    // The last start: everything held or paused is started, and every kept job
    // finishes with the whole file, none in error.
    {
        ServerProcess s(setup);
        EXPECT_FALSE(any_alive(left_by_last_kill)) << "stray engine after the last restart";
        note_continuations();
        Visit v(s);
        v.post("/api/downloads/bulk/start", json::object());
        v.post("/api/downloads/bulk/resume", json::object());
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120 + 4 * kept.size());
        std::map<std::string, json> last;
        for (;;) {
            last.clear();
            for (const auto& j : v.list()) last[j["id"]] = j;
            bool settled = true;
            for (const auto& [id, file] : kept) {
                if (last.count(id) && last[id]["status"] != "done" && last[id]["status"] != "error")
                    settled = false;
            }
            if (settled || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(500ms);
        }
        for (const auto& [id, file] : kept) {
            ASSERT_TRUE(last.count(id)) << id << " lost at the end";
            const json& j = last[id];
            EXPECT_EQ(j["status"], "done") << j.dump();
            if (j["status"] != "done") continue;
            fs::path path = root / "data" / "out" / CLIENT / j["filename"].get<std::string>();
            EXPECT_NEAR(duration_of(path), lengths.at(file), 0.5) << path;
        }
        EXPECT_EQ(s.stop(), 0);
    }

    // A clean stop ends every child, and nothing of any round is left running.
    EXPECT_TRUE(programs_naming(root.path()).empty());
    EXPECT_EQ(parse_checks, kills);
    EXPECT_EQ(lost_total, 0);
    ASSERT_FALSE(continuations.empty()) << "no kill met a download under way";
    std::vector<std::string> ranges = platform.ranges_seen();
    int continued = 0;
    for (const auto& range : continuations)
        continued += std::count(ranges.begin(), ranges.end(), range) > 0;
    EXPECT_GE(continued, 1) << "no interrupted download continued from its .part file";
    std::cout << "crash run: " << kills << " kills, " << kept.size() << " jobs kept, "
              << parts_at_kills << " .part files at the kills, " << continued << " of "
              << continuations.size()
              << " interrupted downloads seen continuing from their .part file" << std::endl;
}

}  // namespace
}  // namespace velunor::testing
