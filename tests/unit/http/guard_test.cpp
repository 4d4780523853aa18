/*
 * Checks the decision taken on a request from its facts, and the headers put on the answer.
 * guard_request gets its limits as callbacks, which the tests replace with recorders and fixed
 * replies, so each outcome can be forced without sending many requests. In local mode the host and
 * origin decide and the limits stay untouched; in server mode the limits decide. finish_headers is
 * tested apart from that, on responses built by hand.
 */
#include "http/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velunor::http {
namespace {

// Gives "" when the JSON object has no error entry; a body that is not JSON throws and fails the
// test.
std::string error_of(const Response& r) {
    return nlohmann::json::parse(r.body).value("error", "");
}

TEST(Guard, DecidesByModeHostOriginAndLimits) {
    struct Case {
        std::string name;
        GuardFacts facts;
        // The replies the two limit callbacks give for this case.
        bool hit_ok = true, admit_ok = true;
        int status;  ///< 0: passes
        // Both flags describe the verdict, not just the path: a 403 on an API path expects api to
        // be false, while a 429 expects both to be true.
        bool early = false, api = false;
    };
    // The host is optional because an absent Host header, which passes, differs from a foreign
    // one, which is refused.
    auto local = [](std::string_view method, std::string_view path,
                    std::optional<std::string_view> host, std::string_view origin = "",
                    std::string_view site = "") {
        GuardFacts f;
        f.method = method;
        f.path = path;
        f.host = host;
        f.origin = origin;
        f.fetch_site = site;
        f.peer = "127.0.0.1";
        return f;
    };
    // The peer is loopback here too, so the visitor's own address can only come from real_ip.
    auto server = [](std::string_view path, std::string_view real_ip) {
        GuardFacts f;
        f.mode = Mode::Server;
        f.method = "GET";
        f.path = path;
        f.host = "velunor.example";
        f.real_ip = real_ip;
        f.peer = "127.0.0.1";
        return f;
    };
    std::vector<Case> cases = {
        {"local page", local("GET", "/", "127.0.0.1:8765"), true, true, 0},
        {"local API", local("GET", "/api/config", "localhost:8765"), true, true, 0, false, true},
        {"no Host", local("GET", "/api/config", std::nullopt), true, true, 0, false, true},
        {"foreign name", local("GET", "/api/config", "evil.example"), true, true, 403},
        {"foreign page posts",
         local("POST", "/api/downloads", "127.0.0.1:8765", "https://evil.example", "cross-site"),
         true, true, 403},
        {"own page posts",
         local("POST", "/api/downloads", "127.0.0.1:8765", "http://127.0.0.1:8765", "same-origin"),
         true, true, 0, false, true},
        {"local ignores limits", local("GET", "/api/config", "127.0.0.1"), false, false, 0, false,
         true},
        {"server API", server("/api/config", "203.0.113.5"), true, true, 0, false, true},
        {"server over the limit", server("/api/config", "203.0.113.5"), false, true, 429, true,
         true},
        {"server too many in flight", server("/api/config", "203.0.113.5"), true, false, 429, true,
         true},
        {"server page is not counted", server("/index.html", "203.0.113.5"), false, true, 0},
        {"server any Host", server("/healthz", ""), false, true, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Fresh for each case, since the emptiness checks below must see the calls of this request
        // alone.
        std::vector<std::string> hits, admitted;
        GuardLimits limits;
        limits.hit = [&](const std::string& key, LimitedAction action) {
            hits.push_back(key + " " + std::string(limit_of(action).name));
            return k.hit_ok;
        };
        limits.admit = [&](const std::string& visitor) {
            admitted.push_back(visitor);
            return k.admit_ok;
        };
        GuardVerdict v = guard_request(k.facts, limits);
        EXPECT_EQ(v.refusal ? v.refusal->status : 0, k.status);
        EXPECT_EQ(v.early, k.early);
        EXPECT_EQ(v.api, k.api);
        // Local requests must not even consult the limits: one case has both callbacks refuse and
        // still passes.
        if (k.facts.mode != Mode::Server) {
            EXPECT_TRUE(hits.empty());
            EXPECT_TRUE(admitted.empty());
            EXPECT_TRUE(v.visitor.empty());
        }
    }
}

TEST(Guard, ChargesTheVisitorsKeyAndTheRightAction) {
    std::vector<std::string> hits;
    GuardLimits limits{[&](const std::string& key, LimitedAction action) {
                           hits.push_back(key + " " + std::string(limit_of(action).name));
                           return true;
                       },
                       [](const std::string&) { return true; }};
    GuardFacts f;
    f.mode = Mode::Server;
    f.method = "GET";
    // Only the first four groups of an IPv6 address form the key, so 3:4:5:6 is dropped and
    // addresses within one /64 share their allowance.
    f.real_ip = "2001:db8:1:2:3:4:5:6";
    f.peer = "127.0.0.1";
    f.path = "/api/img";
    GuardVerdict img = guard_request(f, limits);
    f.path = "/api/downloads";
    GuardVerdict api = guard_request(f, limits);
    // Comparing the whole list also shows that each request is charged once: the image request
    // does not count against the api action as well.
    EXPECT_EQ(hits, (std::vector<std::string>{"2001:db8:1:2::/64 img", "2001:db8:1:2::/64 api"}));
    EXPECT_EQ(api.visitor, "2001:db8:1:2::/64");
    // Without X-Real-IP the connection's address counts.
    f.real_ip = "";
    EXPECT_EQ(guard_request(f, limits).visitor, "127.0.0.1");

    limits.hit = [](const std::string&, LimitedAction) { return false; };
    GuardVerdict refused = guard_request(f, limits);
    // Must be an ASSERT, because the next line dereferences the refusal.
    ASSERT_TRUE(refused.refusal);
    EXPECT_EQ(error_of(*refused.refusal),
              "Zu viele Anfragen – bitte kurz warten und erneut versuchen.");
}

// Cache-Control depends on the path and on the kind of answer. An early refusal of an image gets
// none, and "/api" without a trailing slash is not treated like the paths below it.
TEST(Guard, HeadersAreAddedUnlessPresentAndCachingFollowsThePath) {
    struct Case {
        std::string path;
        bool early;
        std::string cache;  ///< "" when none
    } cases[] = {
        {"/api/downloads", false, "no-store"},
        {"/api/img", true, ""},
        {"/", false, "public, max-age=300"},
        {"/js/app.js", false, "public, max-age=300"},
        {"/logo.png", false, ""},
        {"/healthz", false, ""},
        {"/api", false, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        Response r;
        finish_headers(k.path, k.early ? Answer::EarlyRefusal : Answer::Regular, r);
        std::string cache;
        // Counts every header but Cache-Control; the response starts empty, so all of them come
        // from finish_headers.
        int security = 0;
        for (const auto& [name, value] : r.headers) {
            if (name == "Cache-Control")
                cache = value;
            else
                ++security;
        }
        EXPECT_EQ(cache, k.cache);
        EXPECT_EQ(security, 5);
    }
    Response own;
    // Written in lower case on purpose: a header already present must be recognised whatever its
    // case.
    own.set_header("cache-control", "public, max-age=86400");
    own.set_header("X-Content-Type-Options", "nosniff");
    finish_headers("/api/img", Answer::Regular, own);
    // The two headers set above plus the four security headers still absent make six; a duplicate
    // of either would raise the count.
    EXPECT_EQ(own.headers.size(), 6u);
    EXPECT_EQ(own.headers[0].second, "public, max-age=86400");
}

}  // namespace
}  // namespace velunor::http
