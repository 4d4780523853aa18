/*
 * Runs tables and timed sequences against the free functions host_is_local, same_site_request,
 * ip_key, client_ip, allowed_url and disk_ok, and against the RateLimiter class. The table rows
 * are independent and stream their input into the failure text. The limiter tests depend on order:
 * they share one FakeClock with the limiter, fill a window to its limit, then move the clock and
 * watch which hit is accepted next.
 */
#include <gtest/gtest.h>

#include "security/client_key.h"
#include "security/rate_limiter.h"
#include "security/request_origin.h"
#include "security/url_policy.h"
#include "support/fake_clock.h"

namespace velunor {
namespace {

using namespace std::chrono_literals;

TEST(RequestOrigin, HostsThatNoOutsideNameCanTakeOver) {
    struct Case {
        const char* host;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8765", true},
        {"localhost", true},
        {"LOCALHOST:80", true},
        {"app.localhost:1", true},
        {"localhost.", true},
        {"[::1]:8765", true},
        {"[::1]", true},
        {"192.168.1.20:8080", true},
        {"evil.example", false},
        {"evil.example:8765", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.io", false},
        {"evillocalhost", false},
        {"[::1]x", false},
        {"[::1", false},
        {"127.0.0.1:80x", false},
        {"", false},
        {"[evil.example]:80", false},
        {"2130706433", false},
        {"0x7f.1", false},
        {"127.0.0.1 x", false},
        {"localhost\tevil", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_is_local(c.host), c.local) << c.host;
    // A NUL would end the text the address parser sees (found by the fuzzer).
    EXPECT_FALSE(host_is_local(std::string("9.0.0.1\0@evil.example", 21)));
}

TEST(RequestOrigin, StateChangesOnlyFromTheOwnPage) {
    struct Case {
        const char* method;
        const char* origin;
        const char* fetch_site;
        bool allowed;
    } cases[] = {
        {"POST", "", "", true},  // no browser page at all
        {"POST", "http://127.0.0.1:8765", "same-origin", true},
        {"POST", "HTTP://127.0.0.1:8765", "", true},
        {"POST", "", "none", true},  // typed or bookmarked
        {"POST", "https://evil.example", "", false},
        {"POST", "http://127.0.0.1:9999", "", false},  // another local program
        {"POST", "null", "", false},                   // sandboxed frame, file
        {"POST", "", "cross-site", false},
        {"POST", "", "same-site", false},
        {"POST", "http://127.0.0.1:8765", "cross-site", false},
        {"DELETE", "https://evil.example", "", false},
        {"GET", "https://evil.example", "cross-site", true},  // reading is guarded by Host
        {"HEAD", "https://evil.example", "cross-site", true},
        {"OPTIONS", "https://evil.example", "cross-site", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_site_request(c.method, "127.0.0.1:8765", c.origin, c.fetch_site), c.allowed)
            << c.method << " " << c.origin << " " << c.fetch_site;
    }
}

TEST(RateLimiter, SlidingWindowAcceptsAgainWhenTheOldestHitIsAWindowOld) {
    auto clock = std::make_shared<testing::FakeClock>();
    RateLimiter limiter(clock);
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(limiter.hit("1.2.3.4", LimitedAction::Add)) << i;
        // Moving on after each hit gives every hit its own second, so the window later frees one
        // place at a time.
        clock->advance(1s);
    }
    // 30 hits at 0..29 s; the 31st within 600 s is refused, and refusals are not counted.
    clock->advance(569s);  // 599 s
    // Two refusals in a row matter here: had they been counted, they would fill the place that
    // frees at 600 s.
    EXPECT_FALSE(limiter.hit("1.2.3.4", LimitedAction::Add));
    EXPECT_FALSE(limiter.hit("1.2.3.4", LimitedAction::Add));
    clock->advance(1s);  // the first hit is exactly one window old
    EXPECT_TRUE(limiter.hit("1.2.3.4", LimitedAction::Add));
    // At 600 s the hit from 0 s has left, 29 remain and the new one makes 30, so the window is
    // full again until the hit from 1 s leaves at 601 s.
    EXPECT_FALSE(limiter.hit("1.2.3.4", LimitedAction::Add));
    clock->advance(1s);
    EXPECT_TRUE(limiter.hit("1.2.3.4", LimitedAction::Add));
    EXPECT_TRUE(limiter.hit("5.6.7.8", LimitedAction::Add));  // another visitor
}

TEST(RateLimiter, ASteppedSystemClockNeitherClearsNorFreezesAWindow) {
    auto clock = std::make_shared<testing::FakeClock>();
    RateLimiter limiter(clock);
    // The clock stands still here, so the 30 hits share one moment and expire together 600 s
    // later.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(limiter.hit("k", LimitedAction::Add));
    clock->step(24h);  // forwards: the window is not over
    EXPECT_FALSE(limiter.hit("k", LimitedAction::Add));
    clock->step(-48h);  // backwards: the window still ends on time
    clock->advance(600s);
    EXPECT_TRUE(limiter.hit("k", LimitedAction::Add));
}

// Api and Img each accept 600 hits at one moment under the same key "k"; a shared count would
// refuse in the middle of the loop.
TEST(RateLimiter, ActionsAreCountedApartAndIdleKeysAreSwept) {
    auto clock = std::make_shared<testing::FakeClock>();
    RateLimiter limiter(clock);
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(limiter.hit("k", LimitedAction::Api));
        ASSERT_TRUE(limiter.hit("k", LimitedAction::Img));
    }
    EXPECT_FALSE(limiter.hit("k", LimitedAction::Api));
    EXPECT_FALSE(limiter.hit("k", LimitedAction::Img));
    // One entry per pair of key and action: the 1200 accepted and two refused hits leave just two.
    EXPECT_EQ(limiter.size(), 2u);
    clock->advance(3700s);  // both keys idle for over an hour; the sweep runs after an accepted hit
    EXPECT_TRUE(limiter.hit("other", LimitedAction::Api));
    // The entry for "other" is the one left; both for "k" are gone.
    EXPECT_EQ(limiter.size(), 1u);
}

// An IPv6 address is cut to its first four groups and written in short lower-case form, so
// 2001:db8:1:2:3:4:5:6 and 2001:db8:1:2:ffff::1 share a key. The zone "%eth0" is dropped. IPv4
// addresses and text that is no address pass unchanged.
TEST(ClientKey, IpKeyTable) {
    struct Case {
        const char *ip, *key;
    } cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"2001:DB8:0:0:1::1", "2001:db8::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::ffff:192.0.2.1", "::/64"},
        {"::ffff:198.51.100.9", "::/64"},
        {"unknown", "unknown"},
        {"", ""},
    };
    for (const auto& k : cases) EXPECT_EQ(ip_key(k.ip), k.key) << k.ip;
}

// In server mode the second argument wins once its blanks are trimmed, and an empty one falls back
// to the third. Local mode ignores the second even when it is filled. With neither, the result is
// "unknown", which ip_key keeps as it is.
TEST(ClientKey, RealIpOnlyFromTheProxyInServerMode) {
    EXPECT_EQ(client_ip(Mode::Server, " 203.0.113.7 ", "127.0.0.1"), "203.0.113.7");
    EXPECT_EQ(client_ip(Mode::Server, "", "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(client_ip(Mode::Local, "203.0.113.7", "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(client_ip(Mode::Local, "", ""), "unknown");
}

// A listed host also admits its subdomains, but only at a dot: m.soundcloud.com passes,
// notyoutube.com does not. Scheme and host ignore case, and login and port are set aside before
// the comparison.
TEST(UrlPolicy, AllowedUrlTable) {
    std::vector<std::string> hosts = {"youtube.com", "youtu.be", "soundcloud.com"};
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://www.youtube.com/watch?v=abc", true},
        {"HTTP://YouTu.Be/abc", true},
        {"https://m.soundcloud.com/a/b", true},
        {"https://user:pw@youtube.com:443/x", true},
        {"https://notyoutube.com/x", false},
        {"https://youtube.com.evil.example/x", false},
        {"ftp://youtube.com/x", false},
        {"https:///nohost", false},
        {"youtube.com/watch", false},
        {"https://[::1/x", false},
        {"https://[2001:db8::1]/x", false},
        {"", false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(allowed_url(k.url, Mode::Server, hosts), k.allowed) << k.url;
        // Local mode has no host list to obey: the same rows pass there, even the empty one.
        EXPECT_TRUE(allowed_url(k.url, Mode::Local, hosts)) << k.url;
    }
}

// When the free space of a folder can't be found out, the answer is yes, so a failed query doesn't
// block downloads.
TEST(UrlPolicy, DiskCheckPassesOutsideServerModeAndWhenTheQuestionFails) {
    EXPECT_TRUE(disk_ok(Mode::Local, "/nonexistent"));
    EXPECT_TRUE(disk_ok(Mode::Server, "/nonexistent/folder"));
}

}  // namespace
}  // namespace velunor
