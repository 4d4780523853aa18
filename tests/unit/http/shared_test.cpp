/*
 * Checks the helpers that request handlers share: reading client ids, making file names harmless,
 * turning error kinds into statuses, limiting routes to local mode and choosing a route. Most
 * tests run a table through one function. Refusals are thrown as UserError, whose kind status_for
 * maps to an HTTP status and which run_handler turns into a JSON response. The router only finds a
 * route and its parameters; calling the handler is up to the caller.
 */
#include "http/shared.h"

#include <gtest/gtest.h>

#include "core/user_error.h"
#include "http/error_documents.h"
#include "http/router.h"

namespace velunor::http {
namespace {

TEST(ClientId, SourcesAndShape) {
    struct Case {
        // An id has 8 to 64 characters; 7 and 65 are refused, and so are "_" and "/", while "-" is
        // allowed even throughout. A header that is present but malformed is an error and does not
        // fall back to c.
        std::string header, c;
        bool ok;
    } cases[] = {
        {"abcdefgh", "", true},
        {"--------", "", true},
        {std::string(64, 'a'), "", true},
        {std::string(65, 'a'), "", false},
        {"abc_defgh", "", false},
        {"abcdefg", "abcdefgh", false},  // a present header is never replaced by c
        {"", "abcdefgh", true},
        {"", "", false},
        {"abcdefgh/", "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.header + " | " + k.c);
        if (k.ok) {
            EXPECT_EQ(client_id(k.header, k.c), k.header.empty() ? k.c : k.header);
        } else {
            try {
                client_id(k.header, k.c);
                // Reached only when nothing was thrown, since the call above should have left the
                // block.
                ADD_FAILURE();
            } catch (const UserError& e) {
                EXPECT_EQ(http::status_for(e.kind()), 400);
                EXPECT_STREQ(e.what(), "Client-ID fehlt");
            }
        }
    }
}

TEST(ClientId, RouteKinds) {
    Request r;
    // The request has only the query value at first. The header is added halfway, so the order of
    // the checks matters.
    r.query_params.emplace("c", "abcdefgh");
    EXPECT_THROW(client_id_from_header(r), UserError);  // the header alone
    EXPECT_EQ(client_id_from_header_or_query(r), "abcdefgh");
    EXPECT_EQ(client_id_from_query(r), "abcdefgh");
    r.headers.emplace("x-client-id", "headerid1");
    EXPECT_EQ(client_id_from_header(r), "headerid1");
    EXPECT_EQ(client_id_from_header_or_query(r), "headerid1");
    // The header is present by now and must not influence this variant.
    EXPECT_EQ(client_id_from_query(r), "abcdefgh");  // c alone
    Request none;
    // A missing query value is reported as ValidationError, the type checked here, while the
    // missing header above is a UserError.
    EXPECT_THROW(client_id_from_query(none), ValidationError);  // a required query value
}

TEST(SafeFilename, Table) {
    // Only the part after the last "/" is kept. A backslash is no separator and becomes "_" like
    // control bytes and characters such as ":" or "*". A name that ends up empty or made only of
    // dots becomes "datei", but ".hidden" stays.
    struct Case {
        // The limit is 200 bytes and "ä" takes two: after 198 x it just fits, after 199 it would
        // end at 201 and is dropped whole. An ending of 20 letters is too long to be kept as an
        // extension, so that name is simply cut.
        std::string in, out;
    } cases[] = {
        {"a/b:c?.mp3", "b_c_.mp3"},
        {"..\\x.txt", ".._x.txt"},
        {"", "datei"},
        {"dir/", "datei"},
        {"a\x01"
         "b\x1f"
         "c*|<>\".txt",
         "a_b_c_____.txt"},
        {"Grüße.mp3", "Grüße.mp3"},
        {std::string(250, 'x'), std::string(200, 'x')},
        // Cut by bytes, between characters, keeping a short extension.
        {std::string(199, 'x') + "äö", std::string(199, 'x')},
        {std::string(198, 'x') + "äö", std::string(198, 'x') + "ä"},
        {[] {
             // 130 characters of two bytes and four bytes of extension make 264, which is over the
             // limit.
             std::string s;
             for (int i = 0; i < 130; ++i) s += "ä";
             return s + ".wav";
         }(),
         [] {
             // The extension takes 4 of the 200 bytes, and the remaining 196 hold 98 characters.
             std::string s;
             for (int i = 0; i < 98; ++i) s += "ä";
             return s + ".wav";
         }()},
        {std::string(250, 'x') + "." + std::string(20, 'y'), std::string(200, 'x')},
        {".", "datei"},
        {"..", "datei"},
        {"a/...", "datei"},
        {".hidden", ".hidden"},
        {"del\x7f.txt", "del_.txt"},
        // No UTF-8: each stray byte is a character of its own, so the cut keeps as many
        // as fit (found by the fuzzer).
        {"{" + std::string(250, '\xBA'), "{" + std::string(199, '\xBA')},
        {"{" + std::string(250, '\xBA') + ".wav", "{" + std::string(195, '\xBA') + ".wav"},
    };
    for (const auto& k : cases) EXPECT_EQ(safe_filename(k.in), k.out) << k.in;
}

// The statuses that callers and the interface rely on, one row per kind.
TEST(ErrorDocument, EachKindHasItsStatus) {
    const std::pair<ErrorKind, int> table[] = {
        {ErrorKind::BadInput, 400},
        {ErrorKind::NotSupported, 400},
        {ErrorKind::FileProblem, 400},
        {ErrorKind::LimitReached, 400},
        {ErrorKind::LocalOnly, 403},
        {ErrorKind::NotFound, 404},
        {ErrorKind::Conflict, 409},
        {ErrorKind::TooLarge, 413},
        {ErrorKind::TooManyRequests, 429},
        {ErrorKind::OutsideService, 502},
        {ErrorKind::Busy, 503},
        {ErrorKind::StorageFailed, 507},
    };
    for (const auto& [kind, status] : table) EXPECT_EQ(http::status_for(kind), status);
    http::Response r = http::run_handler("GET", "/x", []() -> http::Response {
        // The first text is for the client and the second is detail. The exact body compared below
        // shows that the detail is not sent.
        throw UserError(ErrorKind::Conflict, "Download läuft bereits", "job 12 is running");
    });
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"Download läuft bereits"})");
}

TEST(LocalOnly, RefusesEveryOtherMode) {
    EXPECT_NO_THROW(local_only(parse_mode("local")));
    // Even an empty mode must not pass as local.
    for (const char* mode : {"server", "kiosk", ""}) {
        try {
            local_only(parse_mode(mode));
            ADD_FAILURE() << mode;
        } catch (const UserError& e) {
            EXPECT_EQ(http::status_for(e.kind()), 403);
            EXPECT_STREQ(e.what(), "Nur in der lokalen Version verfügbar");
        }
    }
}

// Routes are tried in the order they were added; a parameter takes exactly one
// non-empty segment, and GET routes answer HEAD.
TEST(Router, FirstRouteInOrderTakesThePathOneSegmentPerParameter) {
    Router r;
    auto named = [](std::string name) {
        // The handler answers with its own name, so the body reveals which route was chosen. The
        // name is captured by copy because the handler outlives this call.
        return [name](const Request&) { return Response::json(name); };
    };
    r.get("/api/downloads", named("list"));
    // Must stand before the next route, which fits the same path: "bulk/pause" would otherwise be
    // taken as job "bulk" with action "pause".
    r.post("/api/downloads/bulk/{action}", named("bulk"));
    r.post("/api/downloads/{job_id}/{action}", named("job"));
    r.get("/api/downloads/{job_id}/file", named("file"));
    r.put("/api/settings", named("put"));
    r.patch("/api/subscriptions/{id}", named("patch"));
    r.del("/api/subscriptions/{id}", named("delete"));
    struct Case {
        // An empty route means that none may match, be it for the path or for the method, as with
        // GET on a PUT route.
        std::string method, path, route;
        // Values are listed in path order, without the parameter names.
        std::vector<std::string> params;
    } cases[] = {
        {"GET", "/api/downloads", "list", {}},
        {"HEAD", "/api/downloads", "list", {}},
        {"POST", "/api/downloads", "", {}},
        {"POST", "/api/downloads/bulk/pause", "bulk", {"pause"}},
        {"POST", "/api/downloads/abc123/pause", "job", {"abc123", "pause"}},
        {"GET", "/api/downloads/abc123/file", "file", {"abc123"}},
        {"GET", "/api/downloads//file", "", {}},
        {"GET", "/api/downloads/a/b/file", "", {}},
        {"GET", "/api/downloads/abc123/file/", "", {}},
        {"GET", "/api/downloadsx", "", {}},
        {"PUT", "/api/settings", "put", {}},
        {"GET", "/api/settings", "", {}},
        {"PATCH", "/api/subscriptions/s1", "patch", {"s1"}},
        {"DELETE", "/api/subscriptions/s1", "delete", {"s1"}},
        {"DELETE", "/api/settings", "", {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.method + " " + k.path);
        std::vector<std::string> params;
        const Router::Route* route = r.match(k.method, k.path, params);
        if (k.route.empty()) {
            EXPECT_EQ(route, nullptr);
            continue;
        }
        // Has to stop the test here, as the next line dereferences the pointer.
        ASSERT_NE(route, nullptr);
        // The handler's answer is JSON, so the expected name is dumped too and both carry quotes.
        EXPECT_EQ(route->handler(Request{}).body, nlohmann::json(k.route).dump());
        EXPECT_EQ(params, k.params);
    }
}

}  // namespace
}  // namespace velunor::http
