// The deployment kit of deploy/: the nginx site in front of two real instances on
// loopback, nginx's own check of the site, and systemd's check of the instance unit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/nginx_process.h"
#include "support/server_process.h"
#include "support/visitor.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const char* TOO_MANY = "Zu viele Anfragen – bitte kurz warten und erneut versuchen.";
const char* UNAVAILABLE = "Der Dienst ist gerade nicht erreichbar – bitte gleich erneut versuchen.";

/// A self-signed certificate for the site's TLS server.
void make_certificate(const fs::path& dir) {
    RunResult r =
        run_process({.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(),
                              "-days", "1", "-subj", "/CN=velunor.test"}},
                    60s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(DeployKit, ShippedNginxSitePassesNginxCheck) {
    if (nginx_binary().empty())
        GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
    TempDir certs;
    make_certificate(certs.path());
    // Only the certificate paths change; everything else is checked as shipped.
    std::string site = site_with(
        read_file(shipped_site()).value(),
        {{"/etc/letsencrypt/live/velunor.example/fullchain.pem", (certs / "cert.pem").string()},
         {"/etc/letsencrypt/live/velunor.example/privkey.pem", (certs / "key.pem").string()}});
    NginxProcess nginx(site);
    RunResult r = nginx.check();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("test is successful"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[warn]"), std::string::npos) << r.err;
}

TEST(DeployKit, InstanceUnitPassesSystemdVerify) {
    RunResult probe;
    try {
        probe = run_process({.argv = {"systemd-analyze", "--version"}}, 30s);
    } catch (const std::exception&) {
        probe.exit_code = -1;
    }
    if (probe.exit_code != 0) GTEST_SKIP() << "systemd-analyze is not installed (Debian: systemd)";

    std::string unit = read_file(source_dir() / "deploy" / "velunor@.service").value();
    // The hardening and restart rules the deployment relies on.
    for (const char* line :
         {"User=velunor", "ProtectSystem=strict", "ReadWritePaths=/var/lib/velunor/%i",
          "StateDirectory=velunor/%i", "NoNewPrivileges=yes", "PrivateTmp=yes", "Restart=always",
          "Environment=KORVANT_MODE=server", "Environment=KORVANT_DATA=/var/lib/velunor/%i",
          "--host 127.0.0.1"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << "missing: " << line;
    }

    // systemd checks that the program exists: the installed layout, with the built
    // server in place of /opt/velunor/bin/velunor-server.
    TempDir dir;
    fs::create_directories(dir / "prefix" / "bin");
    fs::create_symlink(server_binary(), dir / "prefix" / "bin" / "velunor-server");
    std::string local = site_with(unit, {{"/opt/velunor", (dir / "prefix").string()}});
    for (const char* name : {"velunor@.service", "velunor@8765.service"}) {
        write_text(dir / name, local);
        RunResult r = run_process({.argv = {"systemd-analyze", "verify", (dir / name).string()},
                                   .env = {{"SYSTEMD_LOG_COLOR", "0"}}},
                                  60s);
        EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
        // Unknown or misspelt settings are only warned about: any message fails.
        EXPECT_EQ(r.out + r.err, "") << name;
    }
}

/// Two instances in server mode and the shipped site in front of them.
class TwoInstances : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media_ = new TempDir;
        make_tone(*media_ / "song.mp3", 2, {"-b:a", "128k"});
    }
    static void TearDownTestSuite() { delete media_; }

    void SetUp() override {
        if (nginx_binary().empty())
            GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
        platform_ = std::make_unique<FakePlatform>(media_->path());
        json settings = {{"allowed_hosts", {"127.0.0.1"}},
                         {"allowed_extractors", {"generic"}},
                         // The engine updater of server mode stays on the machine.
                         {"package_index", "http://127.0.0.1:9/pypi"}};
        for (auto& instance : instances_) {
            instance =
                std::make_unique<ServerProcess>(ServerSetup{.env = {{"KORVANT_MODE", "server"}},
                                                            .settings_json = settings.dump(),
                                                            .args = {"--threads", "64"}});
        }
        port_ = free_port();
        nginx_ = std::make_unique<NginxProcess>(
            site_for_loopback(port_, free_port(), {instances_[0]->port(), instances_[1]->port()}));
        nginx_->start(port_);
    }

    /// Which instance (0 or 1) served each client id, from nginx's access log; an
    /// id served by both is listed under 2.
    std::map<std::string, int> instance_of_clients(
        const std::vector<std::string>& expected = {}) const {
        // nginx writes a request's line after its answer has gone out: wait for the
        // lines of the clients the caller has just seen answered.
        auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            std::map<std::string, int> seen = read_access_log();
            bool all = std::all_of(expected.begin(), expected.end(),
                                   [&](const std::string& c) { return seen.count(c) > 0; });
            if (all || std::chrono::steady_clock::now() > until) return seen;
            std::this_thread::sleep_for(20ms);
        }
    }
    std::map<std::string, int> read_access_log() const {
        std::map<std::string, int> seen;
        std::ifstream log(nginx_->access_log());
        std::string header, c, upstream, status;
        while (log >> header >> c >> upstream >> status) {
            std::string client = header != "-" ? header : c;
            if (client == "-") continue;
            int which = upstream == "127.0.0.1:" + std::to_string(instances_[0]->port())   ? 0
                        : upstream == "127.0.0.1:" + std::to_string(instances_[1]->port()) ? 1
                                                                                           : 3;
            auto [it, fresh] = seen.emplace(client, which);
            if (!fresh && it->second != which) it->second = 2;
        }
        return seen;
    }

    static std::string multipart(const std::string& boundary, const std::string& name,
                                 const std::string& content) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
               boundary + "--\r\n";
    }

    static TempDir* media_;
    std::unique_ptr<FakePlatform> platform_;
    std::unique_ptr<ServerProcess> instances_[2];
    std::unique_ptr<NginxProcess> nginx_;
    int port_ = 0;
};
TempDir* TwoInstances::media_ = nullptr;

/// What one visitor went through, checked after all of them are done.
struct VisitorRun {
    std::string client;
    std::vector<std::string> jobs;
    std::vector<std::string> faults;
};

TEST_F(TwoInstances, EveryVisitorSeesOnlyItsJobsOnItsOneInstance) {
    constexpr int VISITORS = 200;
    // Every fiftieth visitor downloads for real and fetches the file; the others start
    // when those are through, and hold their jobs (only resolved, never downloaded).
    // Every visitor fetches a file of a tag-editor session, which lives in one
    // instance's memory. An engine run costs about a second of CPU: the run stays short
    // on two cores, and the servers end the resolutions still waiting when they stop.
    constexpr int DOWNLOADERS_EVERY = 50;
    std::latch downloaders_through(VISITORS / DOWNLOADERS_EVERY);
    const std::string song = read_file(*media_ / "song.mp3").value();
    std::vector<VisitorRun> runs(VISITORS);
    std::vector<std::thread> threads;
    for (int i = 0; i < VISITORS; ++i) {
        threads.emplace_back([&, i] {
            bool downloads = i % DOWNLOADERS_EVERY == 0;
            if (!downloads) downloaders_through.wait();
            struct Through {
                std::latch* latch;
                ~Through() {
                    if (latch) latch->count_down();
                }
            } through{downloads ? &downloaders_through : nullptr};
            VisitorRun& run = runs[i];
            run.client = "visitor-" + std::to_string(1000 + i);
            auto fault = [&](const std::string& what) { run.faults.push_back(what); };
            Visitor v(visitor_address(i), port_);
            std::map<std::string, std::string> id = {{"X-Client-Id", run.client},
                                                     {"Content-Type", "application/json"}};

            json body = {{"urls", {platform_->media_url("song.mp3")}},
                         {"auto_meta", false},
                         {"hold", !downloads}};
            VisitorAnswer added_answer = v.request("POST", "/api/downloads", id, body.dump());
            json added = json::parse(added_answer.body, nullptr, false);
            if (added_answer.status != 200 || !added.is_array() || added.size() != 1) {
                return fault("add " + std::to_string(added_answer.status) + " " +
                             added_answer.error + " " + added_answer.body);
            }
            run.jobs.push_back(added[0]["id"]);

            // The list holds exactly this visitor's jobs, every time it is asked.
            std::set<std::string> own(run.jobs.begin(), run.jobs.end());
            auto until = std::chrono::steady_clock::now() + 240s;
            for (;;) {
                VisitorAnswer a = v.get("/api/downloads", {{"X-Client-Id", run.client}});
                json list = json::parse(a.body, nullptr, false);
                if (a.status != 200 || !list.is_array())
                    return fault("list " + std::to_string(a.status) + a.error);
                std::set<std::string> listed;
                std::string first_status;
                for (const auto& j : list) {
                    listed.insert(j["id"].get<std::string>());
                    if (j["id"] == run.jobs[0]) first_status = j["status"];
                }
                if (listed != own) return fault("list shows other jobs: " + a.body);
                if (!downloads || first_status == "done") break;
                if (first_status == "error") return fault("download failed: " + a.body);
                if (std::chrono::steady_clock::now() > until)
                    return fault("download never finished");
                std::this_thread::sleep_for(300ms);
            }

            if (downloads) {
                // The finished file by its plain link, whole and then resumed in the middle.
                std::string target = "/api/downloads/" + run.jobs[0] + "/file?c=" + run.client;
                VisitorAnswer whole = v.get(target);
                if (whole.status != 200 || whole.body.size() < 10000) {
                    return fault("file " + std::to_string(whole.status) + " " + whole.error);
                }
                VisitorAnswer rest = v.get(target, {{"Range", "bytes=1000-"}});
                if (rest.status != 206 || rest.body != whole.body.substr(1000)) {
                    return fault("range " + std::to_string(rest.status));
                }
            }

            // A tag-editor session lives in one instance's memory: upload, then fetch.
            const std::string boundary = "velunorboundary" + std::to_string(i);
            VisitorAnswer up =
                v.request("POST", "/api/meta/upload",
                          {{"X-Client-Id", run.client},
                           {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                          multipart(boundary, "song.mp3", song));
            json session = json::parse(up.body, nullptr, false);
            if (up.status != 200 || !session.contains("id")) {
                return fault("upload " + std::to_string(up.status) + " " + up.body);
            }
            VisitorAnswer back =
                v.get("/api/meta/" + session["id"].get<std::string>() + "/file?c=" + run.client);
            if (back.status != 200 || back.body != song)
                fault("edited file " + std::to_string(back.status));
        });
    }
    for (auto& t : threads) t.join();

    for (const VisitorRun& run : runs) {
        EXPECT_TRUE(run.faults.empty()) << run.client << ": " << run.faults.front();
    }

    // Every visitor's requests went to one instance, and both instances had visitors.
    std::vector<std::string> clients;
    for (const VisitorRun& run : runs) clients.push_back(run.client);
    std::map<std::string, int> served = instance_of_clients(clients);
    int per_instance[2] = {0, 0};
    for (const VisitorRun& run : runs) {
        ASSERT_TRUE(served.count(run.client)) << run.client;
        int which = served[run.client];
        ASSERT_LT(which, 2) << run.client << " reached both instances";
        ++per_instance[which];
        // Asked directly, its instance holds its jobs and the other knows none of them.
        auto own = instances_[which]->client().Get("/api/downloads", {{"X-Client-Id", run.client}});
        auto other =
            instances_[1 - which]->client().Get("/api/downloads", {{"X-Client-Id", run.client}});
        ASSERT_TRUE(own && other);
        EXPECT_EQ(json::parse(own->body).size(), run.jobs.size()) << run.client;
        EXPECT_EQ(json::parse(other->body).size(), 0u) << run.client;
    }
    EXPECT_GT(per_instance[0], VISITORS / 4);
    EXPECT_GT(per_instance[1], VISITORS / 4);
}

TEST_F(TwoInstances, PerAddressLimitHoldsAcrossInstances) {
    // One address with a new client id on every request reaches both instances, yet
    // nginx counts the address once: 30 adds per 10 minutes in all, of which 20 at
    // once (the rest of the window's allowance comes one a minute).
    Visitor v(visitor_address(7), port_);
    int passed = 0, refused = 0;
    std::set<std::string> reached;
    for (int i = 0; i < 30; ++i) {
        std::string client = "one-address-" + std::to_string(100 + i);
        // A link from elsewhere is refused by the instance, but nginx counts it first.
        VisitorAnswer a = v.request("POST", "/api/downloads",
                                    {{"X-Client-Id", client}, {"Content-Type", "application/json"}},
                                    R"({"urls": ["https://elsewhere.example/x"]})");
        if (a.status == 429) {
            ++refused;
            EXPECT_EQ(json::parse(a.body, nullptr, false)["error"], TOO_MANY);
            EXPECT_EQ(a.headers["content-type"], "application/json");
        } else {
            EXPECT_EQ(a.status, 400) << a.body;
            ++passed;
            reached.insert(client);
        }
    }
    EXPECT_GE(passed, 20);
    EXPECT_LE(passed, 21);
    EXPECT_EQ(passed + refused, 30);
    std::map<std::string, int> served =
        instance_of_clients(std::vector<std::string>(reached.begin(), reached.end()));
    std::set<int> instances;
    for (const auto& client : reached) instances.insert(served[client]);
    EXPECT_EQ(instances, (std::set<int>{0, 1})) << "the passed adds went to both instances";

    // Listing is not an add: another visitor's polling is untouched, and so is this one's.
    VisitorAnswer list = v.get("/api/downloads", {{"X-Client-Id", "one-address-100"}});
    EXPECT_EQ(list.status, 200) << list.body;
}

// nginx passes a GET's body on over the connections it keeps to the instances. An
// instance that took that body for the next request would run it with the X-Real-IP
// written into it: a job under a made-up address, past nginx's limits.
TEST_F(TwoInstances, ARequestHiddenInAGetBodyRunsOnNoInstance) {
    std::string add = json{{"urls", {platform_->media_url("song.mp3")}}, {"hold", true}}.dump();
    const std::string client = "smuggled-client-1";
    std::string hidden =
        "POST /api/downloads HTTP/1.1\r\nHost: velunor.test\r\nX-Client-Id: " + client +
        "\r\nX-Real-IP: 198.51.100.7\r\nContent-Type: application/json" +
        "\r\nContent-Length: " + std::to_string(add.size()) + "\r\n\r\n" + add;
    Visitor v(visitor_address(20), port_);
    VisitorAnswer refused = v.request("GET", "/api/ads", {}, hidden);
    EXPECT_EQ(refused.status, 400) << refused.error << refused.body;
    // The next answer on the visitor's connection is its own, not the hidden one's.
    VisitorAnswer next = v.get("/healthz");
    EXPECT_EQ(next.status, 200) << next.error;
    json health = json::parse(next.body, nullptr, false);
    EXPECT_TRUE(health.is_object() && health.value("ok", false)) << next.body;

    // The same request as nginx would pass it on, sent to each instance directly, adds
    // its job and its address to jobs.json: the checks below would see the hidden one.
    for (int i = 0; i < 2; ++i) {
        auto control = instances_[i]->client().Post(
            "/api/downloads",
            {{"X-Client-Id", "control-client-" + std::to_string(i)}, {"X-Real-IP", "198.51.100.8"}},
            add, "application/json");
        ASSERT_TRUE(control);
        EXPECT_EQ(control->status, 200) << control->body;
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("instance " + std::to_string(i));
        auto listed = instances_[i]->client().Get("/api/downloads", {{"X-Client-Id", client}});
        ASSERT_TRUE(listed);
        EXPECT_EQ(json::parse(listed->body), json::array());
        std::string jobs = read_file(instances_[i]->data_dir() / "jobs.json").value_or("");
        EXPECT_NE(jobs.find("198.51.100.8"), std::string::npos) << jobs;
        EXPECT_EQ(jobs.find("198.51.100.7"), std::string::npos) << jobs;
    }
}

TEST_F(TwoInstances, AnUnknownPageGetsTheInterfacesPageAndTheApiItsJson) {
    Visitor v(visitor_address(21), port_);
    VisitorAnswer page = v.get("/alte/seite");
    EXPECT_EQ(page.status, 404) << page.error;
    EXPECT_NE(page.headers["content-type"].find("text/html"), std::string::npos);
    EXPECT_NE(page.body.find("Seite nicht gefunden"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("href=\"/\">Zur Startseite"), std::string::npos) << page.body;
    EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(page.headers["content-security-policy"],
              "frame-ancestors 'none'; object-src 'none'; base-uri 'self'; form-action 'self'");
    // Unknown API paths are the instance's answer, the JSON document as ever.
    VisitorAnswer api = v.get("/api/nothing");
    EXPECT_EQ(api.status, 404) << api.error;
    EXPECT_EQ(json::parse(api.body, nullptr, false), json::parse(R"({"detail": "Not Found"})"));
}

TEST_F(TwoInstances, VisitorsOfAStoppedInstanceWaitWhileOthersCarryOn) {
    // Find one client id per instance.
    std::string on[2];
    for (int i = 0; on[0].empty() || on[1].empty(); ++i) {
        ASSERT_LT(i, 200);
        std::string client = "probe-client-" + std::to_string(i);
        Visitor v(visitor_address(300 + i), port_);
        ASSERT_EQ(v.get("/api/downloads", {{"X-Client-Id", client}}).status, 200);
        std::map<std::string, int> served = instance_of_clients({client});
        ASSERT_TRUE(served.count(client));
        int which = served[client];
        ASSERT_LT(which, 2);
        if (on[which].empty()) on[which] = client;
    }
    instances_[1]->stop();
    Visitor a(visitor_address(600), port_), b(visitor_address(601), port_);
    // Not moved to the other instance (which would show an empty queue), but told to wait.
    VisitorAnswer waiting = b.get("/api/downloads", {{"X-Client-Id", on[1]}});
    EXPECT_EQ(waiting.status, 503);
    EXPECT_EQ(json::parse(waiting.body, nullptr, false)["error"], UNAVAILABLE);
    EXPECT_EQ(waiting.headers["cache-control"], "no-store");
    EXPECT_EQ(a.get("/api/downloads", {{"X-Client-Id", on[0]}}).status, 200) << nginx_->error_log();
    // The interface comes from nginx itself, with the program's security headers.
    VisitorAnswer page = a.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, read_file(source_dir() / "web" / "index.html").value());
    EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(page.headers["cache-control"], "public, max-age=300");
    EXPECT_FALSE(page.headers["etag"].empty());
}

}  // namespace
}  // namespace velunor::testing
