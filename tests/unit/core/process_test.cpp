#include "core/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "core/children.h"
#include "core/files.h"
#include "core/percent.h"
#include "support/processes.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunCollectsBothOutputsAndTheExitCode) {
    RunResult r = run_process({.argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}}, 10s);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timed_out);

    RunResult env = run_process({.argv = {"/bin/sh", "-c", "echo $VELUNOR_X; pwd"},
                                 .env = {{"VELUNOR_X", "ja"}},
                                 .cwd = "/"},
                                10s);
    EXPECT_EQ(env.out, "ja\n/\n");
    EXPECT_THROW(run_process({.argv = {"/nonexistent/program"}}, 1s), std::system_error);
}

TEST(Process, TimeOutKillsTheWholeGroup) {
    auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the pipe open; only killing the group ends it.
    RunResult r = run_process({.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30"}}, 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, ReadsLinesAsTheyComeAndStopsOnSignal) {
    Process p = Process::spawn(
        {.argv = {"/bin/sh", "-c", "printf 'a\\nb'; printf 'e1\\n' >&2; exec sleep 30"}});
    std::vector<std::string> out, err;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        p.kill_group(SIGINT);
    });
    p.read_lines([&](std::string_view l) { out.emplace_back(l); },
                 [&](std::string_view l) { err.emplace_back(l); });
    stopper.join();
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(err, (std::vector<std::string>{"e1"}));
    EXPECT_EQ(p.wait(), -SIGINT);
}

TEST(Process, InputCanBeSentOnceAfterTheStart) {
    Process p = Process::spawn({.argv = {"/bin/cat"}, .stdin_pipe = true});
    EXPECT_TRUE(p.send_input("first line\nsecond"));
    EXPECT_FALSE(p.send_input("again"));  // closed after the first sending
    std::vector<std::string> out;
    p.read_lines([&](std::string_view l) { out.emplace_back(l); }, {});
    EXPECT_EQ(out, (std::vector<std::string>{"first line", "second"}));
    EXPECT_EQ(p.wait(), 0);
}

TEST(Process, ChildrenGetTheDefaultSigpipeBack) {
    // The HTTP server ignores SIGPIPE; its children must not inherit that.
    auto old = signal(SIGPIPE, SIG_IGN);
    RunResult r = run_process({.argv = {"/bin/sh", "-c", "grep SigIgn /proc/self/status"}}, 10s);
    signal(SIGPIPE, old);
    ASSERT_EQ(r.exit_code, 0);
    // Bit 13 (SIGPIPE) of the ignored mask must be clear.
    std::string mask = r.out.substr(r.out.find(':') + 1);
    unsigned long long bits = std::stoull(mask, nullptr, 16);
    EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Process, MoveAssignmentEndsTheChildItReplaces) {
    Process a = Process::spawn({.argv = {"sleep", "30"}, .capture_output = false});
    Process b = Process::spawn({.argv = {"sleep", "30"}, .capture_output = false});
    pid_t first = a.pid(), second = b.pid();
    a = std::move(b);
    EXPECT_FALSE(testing::process_alive(first));
    EXPECT_EQ(a.pid(), second);
    a.kill_group(SIGKILL);
    EXPECT_EQ(a.wait(), -SIGKILL);
}

TEST(ChildSet, EndAllKillsEveryGroupAndRefusesNewChildren) {
    auto children = std::make_shared<ChildSet>("/tmp/owner");
    // The grandchild shares the child's group: both end.
    Process p =
        Process::spawn({.argv = {"/bin/sh", "-c", "sleep 30 & echo $VELUNOR_CHILD_OF; wait"},
                        .children = children});
    std::string mark;
    auto until = std::chrono::steady_clock::now() + 5s;
    p.read_lines([&](std::string_view line) { mark = line; }, nullptr, until,
                 [&] { return mark.empty(); });
    EXPECT_EQ(mark, std::to_string(::getpid()) + ":/tmp/owner");
    EXPECT_EQ(children->size(), 1u);
    children->end_all();
    EXPECT_EQ(p.wait(), -SIGKILL);
    EXPECT_EQ(children->size(), 0u);
    EXPECT_THROW(Process::spawn({.argv = {"true"}, .children = children}), std::system_error);
}

TEST(ChildSet, AProcessReapedElsewhereIsSignalledThroughItsPidfdOnlyWhileUnreaped) {
    // Here this test is the reaper, as the warm engine host is for the server.
    auto reference = [](const Process& p) { return PidRef(p.pid(), open_pidfd(p.pid())); };
    auto children = std::make_shared<ChildSet>("/tmp/owner");
    Process living =
        Process::spawn({.argv = {"/bin/sh", "-c", "sleep 30 & wait"}, .capture_output = false});
    Process ended = Process::spawn({.argv = {"sleep", "30"}, .capture_output = false});
    PidRef living_ref = reference(living), ended_ref = reference(ended);
    ASSERT_TRUE(living_ref && ended_ref);
    EXPECT_TRUE(children->add(living_ref));
    EXPECT_TRUE(children->add(ended_ref));
    EXPECT_EQ(children->size(), 2u);

    ended.kill_group(SIGKILL);
    EXPECT_EQ(ended.wait(), -SIGKILL);
    // Its number may now lead another group; the reference must not reach it.
    Process bystander = testing::bystander_numbered(ended_ref.pid(), 30);
    EXPECT_FALSE(ended_ref.signal_group(SIGKILL));

    children->end_all();
    EXPECT_EQ(living.wait(), -SIGKILL);
    // A SIGKILL sent earlier would decide the end, whatever came after it.
    bystander.kill_group(SIGTERM);
    EXPECT_EQ(bystander.wait(), -SIGTERM);
    // A closed set refuses a reference and ends its process.
    Process late = Process::spawn({.argv = {"sleep", "30"}, .capture_output = false});
    EXPECT_FALSE(children->add(reference(late)));
    EXPECT_EQ(late.wait(), -SIGKILL);
}

TEST(ChildSet, LeftoversOfADeadOwnerEndButThoseOfALivingOneStay) {
    // An owner no process can be: numbers stay below pid_max. A reaped child's
    // number would do too, but another test may hand it out again at once.
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    ASSERT_GT(pid_max, 1);
    const pid_t dead = static_cast<pid_t>(pid_max);
    std::optional<Process> orphan =
        Process::spawn({.argv = {"sleep", "30"},
                        .env = {{"VELUNOR_CHILD_OF", std::to_string(dead) + ":/tmp/kept-work"}},
                        .capture_output = false});
    // The spawn returns when the exec has begun; the new program's environment
    // shows in /proc only once its stack is set up, a moment later on a busy machine.
    auto marked = [&] {
        auto env = read_file("/proc/" + std::to_string(orphan->pid()) + "/environ");
        return env && env->find("VELUNOR_CHILD_OF=") != std::string::npos;
    };
    for (auto until = std::chrono::steady_clock::now() + 5s;
         !marked() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(marked());
    auto living = std::make_shared<ChildSet>("/tmp/kept-work");
    Process own =
        Process::spawn({.argv = {"sleep", "30"}, .capture_output = false, .children = living});

    EXPECT_EQ(ChildSet::end_leftovers("/tmp/other-work", 2s), 0u);
    EXPECT_TRUE(testing::process_alive(orphan->pid()));
    EXPECT_EQ(ChildSet::end_leftovers("/tmp/kept-work", 5s), 1u);
    EXPECT_FALSE(testing::process_alive(orphan->pid()));
    EXPECT_TRUE(testing::process_alive(own.pid()));  // its owner, this process, still lives
}

TEST(Percent, EncodesAllButUnreservedAndKeptBytes) {
    EXPECT_EQ(percent_encode("a b/ü~.-_"), "a%20b%2F%C3%BC~.-_");
    EXPECT_EQ(percent_encode("/x y/", "/"), "/x%20y/");
}

}  // namespace
}  // namespace velunor
