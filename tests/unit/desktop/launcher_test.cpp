// The launcher's port choice, its bounded wait for the server, its environment and
// which addresses stay in the window.
#include "desktop/launcher.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/window.h"

namespace velunor::desktop {
namespace {

using namespace std::chrono_literals;

/// A socket on 127.0.0.1:`port` (0: any), listening unless told otherwise; -1 when taken.
int hold(int port, bool listening = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Twenty ports in a row, all held by this test (so no other program takes one
/// while it runs); the first of them.
struct HeldRange {
    int first = 0;
    std::vector<int> fds;
    HeldRange() {
        for (int base = 31000 + (::getpid() % 500) * 40; base < 60000; base += 20) {
            for (int p = base; p < base + PREFERRED_PORT_COUNT; ++p) {
                int fd = hold(p);
                if (fd < 0) break;
                fds.push_back(fd);
            }
            if (fds.size() == PREFERRED_PORT_COUNT) {
                first = base;
                return;
            }
            release_all();
        }
    }
    /// Frees port first + i for the code under test.
    void release(int i) {
        ::close(fds[i]);
        fds[i] = -1;
    }
    void release_all() {
        for (int& fd : fds)
            if (fd >= 0) ::close(fd);
        fds.clear();
    }
    ~HeldRange() { release_all(); }
};

TEST(PickPort, TakesTheFirstFreePortOfTheRangeElseOneTheSystemAssigns) {
    HeldRange range;
    ASSERT_NE(range.first, 0);
    // The first two taken, the rest free: the third.
    for (int i = 2; i < PREFERRED_PORT_COUNT; ++i) range.release(i);
    EXPECT_EQ(pick_port(range.first, PREFERRED_PORT_COUNT), range.first + 2);

    // All twenty taken: a port outside the range that can really be bound.
    HeldRange full;
    int chosen = pick_port(full.first, PREFERRED_PORT_COUNT);
    EXPECT_TRUE(chosen < full.first || chosen >= full.first + PREFERRED_PORT_COUNT) << chosen;
    int fd = hold(chosen);
    EXPECT_GE(fd, 0) << "the chosen port was not free";
    if (fd >= 0) ::close(fd);
}

TEST(PickPort, APortWhoseOldConnectionsWaitOutTheirCloseIsTakenAgain) {
    // The previous run's server closed a connection first: its side of the
    // connection waits in TIME_WAIT on the port after the process is gone. The
    // server's own bind succeeds there, so the port must stay the interface's.
    HeldRange range;
    ASSERT_NE(range.first, 0);
    range.release(0);
    int listener = hold(range.first);
    ASSERT_GE(listener, 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(range.first));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the server side closes first and keeps the TIME_WAIT
    std::this_thread::sleep_for(50ms);
    ::close(client);
    ::close(listener);
    std::this_thread::sleep_for(50ms);

    EXPECT_EQ(pick_port(range.first, PREFERRED_PORT_COUNT), range.first);
}

TEST(WaitForStart, ReportsStartEndAndTimeOut) {
    std::atomic<bool> started{false}, ended{false};
    std::thread later([&] {
        std::this_thread::sleep_for(150ms);
        started = true;
    });
    EXPECT_EQ(wait_for_start([&] { return started.load(); }, [&] { return ended.load(); }, 5s),
              StartState::Started);
    later.join();

    // A server that ends without ever starting (its port taken, say) is told at the
    // first look, not after the limit.
    int looks = 0;
    EXPECT_EQ(wait_for_start([] { return false; }, [&] { return ++looks > 0; }, 5s),
              StartState::Ended);
    EXPECT_EQ(looks, 1);

    // One that neither starts nor ends is given up on after the limit, having been
    // looked at more than once.
    looks = 0;
    EXPECT_EQ(wait_for_start([] { return false; }, [&] { return ++looks < 0; }, 300ms),
              StartState::TimedOut);
    EXPECT_GT(looks, 1);
}

TEST(PrepareEnvironment, KeepsAChosenModeAndAlwaysMarksTheDesktop) {
    struct Case {
        const char* mode;     // nullptr: absent
        const char* desktop;  // nullptr: absent
        const char* want_mode;
    };
    for (const Case& c :
         {Case{nullptr, nullptr, "local"}, Case{"server", "true", "server"}, Case{"", "0", ""}}) {
        if (c.mode)
            ::setenv("KORVANT_MODE", c.mode, 1);
        else
            ::unsetenv("KORVANT_MODE");
        if (c.desktop)
            ::setenv("KORVANT_DESKTOP", c.desktop, 1);
        else
            ::unsetenv("KORVANT_DESKTOP");
        prepare_environment();
        EXPECT_STREQ(std::getenv("KORVANT_MODE"), c.want_mode);
        EXPECT_STREQ(std::getenv("KORVANT_DESKTOP"), "1");
    }
    ::unsetenv("KORVANT_MODE");
    ::unsetenv("KORVANT_DESKTOP");
}

TEST(Window, OnlyTheInterfaceItselfStaysInTheWindow) {
    const std::string home = "http://127.0.0.1:47815";
    struct Case {
        const char* url;
        bool inside;
        bool external;
    };
    for (const Case& c : {
             Case{"http://127.0.0.1:47815/", true, true},
             Case{"http://127.0.0.1:47815/api/downloads/abc/file?c=x", true, true},
             Case{"HTTP://127.0.0.1:47815#tags", true, true},
             Case{"http://127.0.0.1:47816/", false, true},
             Case{"http://127.0.0.1:47815@evil.example/", false, true},
             Case{"https://127.0.0.1:47815/", false, true},
             Case{"https://velunor.app/hilfe", false, true},
             Case{"mailto:hallo@velunor.app", false, true},
             Case{"file:///etc/passwd", false, false},
             Case{"javascript:alert(1)", false, false},
         }) {
        EXPECT_EQ(same_origin(home, c.url), c.inside) << c.url;
        EXPECT_EQ(opens_externally(c.url), c.external) << c.url;
    }
}

}  // namespace
}  // namespace velunor::desktop
