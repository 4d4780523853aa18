#include "core/opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace velunor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t thread_count() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

/// True when this process has no child at all, running or waiting to be reaped.
bool no_children() {
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

/// The pid a shown program wrote, once it has written it.
std::optional<pid_t> wait_for_pid(const fs::path& file) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        if (auto text = read_file(file); text && !text->empty() && text->back() == '\n')
            return static_cast<pid_t>(std::stol(*text));
    }
    return std::nullopt;
}

/// Ends a shown program however the test leaves; it is no child of ours, so init reaps it.
struct Shown {
    pid_t pid = -1;
    ~Shown() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

// A program that writes its pid (whole, by a rename) and then stays open like a browser.
std::vector<std::string> shown_program(const fs::path& pid_file) {
    return {"/bin/sh", "-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 60", "sh",
            pid_file.string()};
}

TEST(Opener, OpenedProgramIsNoChildNeedsNoThreadAndOutlivesTheStop) {
    testing::TempDir dir;
    const std::size_t threads = thread_count();
    Shown shown;
    {
        Opener opener;
        ASSERT_TRUE(opener.open(shown_program(dir / "pid")));
        // The starter is reaped before open returns; nothing waits in the background.
        EXPECT_TRUE(no_children());
        EXPECT_EQ(thread_count(), threads);

        std::optional<pid_t> pid = wait_for_pid(dir / "pid");
        ASSERT_TRUE(pid);
        shown.pid = *pid;
        // A session of its own: no kill of a group of ours reaches it, and it carries no
        // owner's mark that a later start would end.
        EXPECT_EQ(::getsid(shown.pid), shown.pid);
        auto environment = read_file("/proc/" + std::to_string(shown.pid) + "/environ");
        ASSERT_TRUE(environment);
        EXPECT_EQ(environment->find("VELUNOR_CHILD_OF="), std::string::npos);

        opener.shutdown();
        EXPECT_FALSE(opener.open(shown_program(dir / "refused")));
        EXPECT_TRUE(no_children());
    }
    EXPECT_TRUE(testing::process_alive(shown.pid));
    EXPECT_FALSE(fs::exists(dir / "refused"));
    EXPECT_EQ(thread_count(), threads);
}

}  // namespace
}  // namespace velunor
