// The maintenance pass against a made-up clock: when a pending engine update restarts
// the server, and what each mode expires.
#include "app/maintenance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velunor::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// A server seen from the loop: a clock that only moves when told, and a record of
/// what the loop did, in order.
struct World {
    // Both clocks start equal, as if a request had just come in, so a test must move now before
    // the server counts as idle.
    double now = 1000;
    double last_request = 1000;
    std::optional<std::string> pending;
    bool busy = false;
    bool sessions_fail = false;
    std::vector<std::string> done;
    std::vector<std::string> announced, reported;
    // The loop's own thread writes the record while the test reads it.
    std::mutex mutex;

    void note(std::vector<std::string>& list, std::string line) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(line));
    }
    // Takes the lock so that a test can poll while the loop's thread is adding reports.
    std::size_t reports() {
        std::lock_guard lock(mutex);
        return reported.size();
    }

    // Each hook reads the World when it is called, so changes between two passes take effect
    // without a new loop. The hooks hold a pointer to it, which is why tests declare the World
    // before the loop.
    MaintenanceHooks hooks() {
        MaintenanceHooks h;
        h.now = [this] { return now; };
        h.last_request = [this] { return last_request; };
        h.pending_version = [this] { return pending; };
        h.busy = [this] { return busy; };
        h.save_queue = [this] { note(done, "save"); };
        h.restart = [this] { note(done, "restart"); };
        // The lifetime is cut to whole seconds to give a stable text: 21600.0 becomes "records
        // 21600".
        h.expire_records = [this](double ttl) {
            note(done, "records " + std::to_string(int(ttl)));
        };
        h.expire_sessions = [this](double ttl) {
            // Throws before noting anything, so a failed step leaves no entry in done.
            if (sessions_fail) throw std::runtime_error("disk gone");
            note(done, "sessions " + std::to_string(int(ttl)));
        };
        h.announce = [this](const std::string& line) { note(announced, line); };
        h.report = [this](const std::string& line) { note(reported, line); };
        return h;
    }
};

MaintenanceSettings server_mode() {
    MaintenanceSettings s;
    s.mode = Mode::Server;
    return s;
}

TEST(Maintenance, APendingUpdateRestartsOnlyAnIdleServerWithNothingToDo) {
    struct Case {
        const char* what;
        std::optional<std::string> pending;
        bool busy;
        double quiet_for;
        bool restarts;
    };
    // The limit is exclusive: 900 seconds of quiet do not restart, 901 do. Being busy blocks the
    // restart however long the quiet has lasted.
    const Case cases[] = {
        {"idle, nothing runs", "2027.01.01", false, 901, true},
        {"a job queued or a task running", "2027.01.01", true, 5000, false},
        {"a request within 15 minutes", "2027.01.01", false, 900, false},
        {"no pending version", std::nullopt, false, 5000, false},
    };
    for (const Case& c : cases) {
        World w;
        w.pending = c.pending;
        w.busy = c.busy;
        w.now = w.last_request + c.quiet_for;
        MaintenanceLoop loop(server_mode(), w.hooks());
        // Runs one pass on the test's own thread, without start(). The fake restart returns, so
        // the expiry steps still follow it in the record.
        loop.run_pass();
        if (c.restarts) {
            // The queue is saved before the process ends.
            EXPECT_THAT(w.done, ElementsAre("save", "restart", "records 21600", "sessions 21600"))
                << c.what;
            EXPECT_THAT(w.announced, ElementsAre(::testing::HasSubstr("2027.01.01"))) << c.what;
        } else {
            EXPECT_THAT(w.done, ElementsAre("records 21600", "sessions 21600")) << c.what;
            EXPECT_THAT(w.announced, IsEmpty()) << c.what;
        }
    }
}

TEST(Maintenance, WithoutRequestsTheEarliestRestartIsTheSecondPass) {
    World w;
    w.pending = "2027.01.01";
    double start = w.now;
    MaintenanceLoop loop(server_mode(), w.hooks());
    // No request has come since the start, so quiet time equals running time: 600 seconds are
    // below the limit of 900, and 1200 at the second pass are above it.
    w.now = start + 600;
    loop.run_pass();
    EXPECT_THAT(w.done, ::testing::Not(::testing::Contains("restart")));
    w.now = start + 1200;
    loop.run_pass();
    EXPECT_THAT(w.done, ::testing::Contains("restart"));
}

TEST(Maintenance, LocalModeOnlyEndsSessionsAndNeverRestarts) {
    World w;
    w.pending = "2027.01.01";
    // With the pending version, this much quiet would restart a server in server mode. Here
    // neither a restart nor an expiry of records may appear, and the configured lifetime must
    // reach the sessions hook.
    w.now += 100000;
    MaintenanceSettings local;
    local.ttl_seconds = 3600;
    MaintenanceLoop loop(local, w.hooks());
    loop.run_pass();
    EXPECT_THAT(w.done, ElementsAre("sessions 3600"));
}

TEST(Maintenance, AFailingStepIsReportedAndTheLoopGoesOn) {
    World w;
    w.sessions_fail = true;
    MaintenanceSettings s = server_mode();
    // A period of 10 ms brings the second pass quickly. Its report proves that the first exception
    // did not end the loop.
    s.period_seconds = 0.01;
    MaintenanceLoop loop(s, w.hooks());
    loop.start();
    while (w.reports() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Has to come before the checks below, which read the lists without the lock.
    loop.stop();
    EXPECT_THAT(w.reported[0], ::testing::HasSubstr("disk gone"));
    // Records are expired before sessions in a pass, so two reported session failures imply at
    // least two of these entries.
    EXPECT_GE(std::count(w.done.begin(), w.done.end(), "records 21600"), 2);
}

}  // namespace
}  // namespace velunor::app
