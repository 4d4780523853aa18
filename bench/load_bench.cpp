// Many visitors polling their download list through the shipped nginx site in front
// of two server-mode instances on loopback. Each visitor has its own source address
// (127.1.x.y) and client id and a few finished jobs; it asks for its list once per
// period for the whole run. Prints the count of requests, failures, 5xx answers and
// the latency percentiles.
//
//   load_bench [visitors] [seconds] [jobs per visitor] [period ms]
//
// Needs VELUNOR_SOURCE_DIR (the site and the interface) and nginx; see bench/load.sh.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "core/ids.h"
#include "support/nginx_process.h"
#include "support/server_process.h"
#include "support/visitor.h"

using namespace velunor::testing;
using namespace std::chrono;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string client_of(int n) {
    return "load-visitor-" + std::to_string(100000 + n);
}

/// A queue as the instance would have saved it: `jobs` finished downloads per visitor.
/// Every instance gets every visitor's jobs, so whichever instance the hash picks
/// holds the visitor's list; each instance then scans twice the jobs a real one would.
std::string saved_queue(int visitors, int jobs, const fs::path& file) {
    json all = json::array();
    double now = duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
    for (int v = 0; v < visitors; ++v) {
        for (int j = 0; j < jobs; ++j) {
            all.push_back(
                {{"url", "https://www.youtube.com/watch?v=load" + std::to_string(v * 100 + j)},
                 {"client", client_of(v)},
                 {"kind", "audio"},
                 {"fmt", "mp3"},
                 {"quality", "320"},
                 {"auto_meta", true},
                 {"hold", false},
                 {"ip", visitor_address(v)},
                 {"id", velunor::new_id(12)},
                 {"status", "done"},
                 {"phase", ""},
                 {"progress", 100.0},
                 {"downloaded", 4000000},
                 {"total", 4000000},
                 {"title", "Künstler " + std::to_string(v) + " - Titel " + std::to_string(j)},
                 {"uploader", "Kanal " + std::to_string(v)},
                 {"thumbnail", "https://i.ytimg.com/vi/x/hqdefault.jpg"},
                 {"duration", 215.0},
                 {"site", "Youtube"},
                 {"filename", file.filename().string()},
                 {"filepath", file.string()},
                 {"error", ""},
                 {"meta", json::object()},
                 {"created", now - 600},
                 {"finished", now - 300}});
        }
    }
    return all.dump();
}

}  // namespace

int main(int argc, char** argv) {
    const int visitors = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int jobs = argc > 3 ? std::atoi(argv[3]) : 3;
    const int period_ms = argc > 4 ? std::atoi(argv[4]) : 1000;
    if (nginx_binary().empty()) {
        std::cerr << "load_bench: nginx is not installed\n";
        return 2;
    }

    TempDir roots[2];
    const json settings = {{"package_index", "http://127.0.0.1:9/pypi"}};
    std::unique_ptr<ServerProcess> instances[2];
    for (int i = 0; i < 2; ++i) {
        fs::path data = roots[i] / "data";
        fs::create_directories(data / "out");
        write_text(data / "out" / "song.mp3", std::string(1000, 'x'));
        write_text(data / "jobs.json", saved_queue(visitors, jobs, data / "out" / "song.mp3"));
        // The unit's thread count.
        instances[i] =
            std::make_unique<ServerProcess>(ServerSetup{.env = {{"KORVANT_MODE", "server"}},
                                                        .settings_json = settings.dump(),
                                                        .args = {"--threads", "128"},
                                                        .root = roots[i].path()});
    }
    int port = free_port();
    NginxProcess nginx(
        site_for_loopback(port, free_port(), {instances[0]->port(), instances[1]->port()}));
    nginx.start(port);
    std::cout << "load: " << visitors << " visitors, " << jobs << " jobs each, one list every "
              << period_ms << " ms for " << seconds << " s, nginx on port " << port
              << " before two instances" << std::endl;

    std::atomic<long> requests{0}, failures{0}, server_errors{0}, wrong_lists{0};
    std::mutex mutex;
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(visitors) * seconds * 1000 / period_ms + 1000);
    std::string first_failure;

    auto start = steady_clock::now() + milliseconds(500);
    auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    threads.reserve(visitors);
    for (int v = 0; v < visitors; ++v) {
        threads.emplace_back([&, v] {
            Visitor visitor(visitor_address(v), port, std::chrono::seconds(10));
            std::vector<double> mine;
            std::string client = client_of(v);
            // Visitors spread over the period, as browsers that opened the page at
            // different moments.
            auto next = start + milliseconds(period_ms * v / visitors);
            while (next < end) {
                std::this_thread::sleep_until(next);
                auto t0 = steady_clock::now();
                VisitorAnswer a = visitor.get("/api/downloads", {{"X-Client-Id", client}});
                double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
                ++requests;
                mine.push_back(ms);
                if (a.status == 0 || a.status >= 400) {
                    ++failures;
                    if (a.status >= 500) ++server_errors;
                    std::lock_guard lock(mutex);
                    if (first_failure.empty())
                        first_failure = std::to_string(a.status) + " " + a.error + " " + a.body;
                } else if (std::count(a.body.begin(), a.body.end(), '{') < jobs) {
                    ++wrong_lists;
                }
                next += milliseconds(period_ms);
            }
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    double took = duration<double>(steady_clock::now() - start).count();

    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        if (latencies.empty()) return 0.0;
        return latencies[std::min(latencies.size() - 1,
                                  static_cast<std::size_t>(q * latencies.size()))];
    };
    std::printf("requests %ld in %.1f s (%.0f/s), failed %ld, 5xx %ld, short lists %ld\n",
                requests.load(), took, requests.load() / took, failures.load(),
                server_errors.load(), wrong_lists.load());
    std::printf("latency ms: p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f\n", at(0.50),
                at(0.90), at(0.99), at(0.999), latencies.empty() ? 0.0 : latencies.back());
    if (!first_failure.empty()) std::printf("first failure: %s\n", first_failure.c_str());
    bool met = failures == 0 && server_errors == 0 && at(0.99) < 50.0;
    std::printf("goal (no failure, no 5xx, p99 < 50 ms): %s\n", met ? "met" : "missed");
    return met ? 0 : 1;
}
