// The real velunor-server as a client sees it on the wire: requests hidden in bodies,
// heads that two readers could take apart differently, the port shared by two
// processes and taken back by a restart, byte ranges of files, and many visitors'
// slow uploads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/nginx_process.h"
#include "support/raw_socket.h"
#include "support/server_process.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

/// What came back for bytes sent on a fresh connection, read until the server closed
/// it or `wait` passed.
struct Reply {
    std::string raw;
    bool closed = false;
};

Reply send_and_read(int port, const std::string& bytes, std::chrono::milliseconds wait = 5s) {
    RawSocket s(port);
    Reply reply;
    if (!s.send(bytes)) reply.raw = "(the server stopped reading)\n";
    reply.raw += s.read_all(wait);
    reply.closed = s.closed();
    return reply;
}

// nginx passes a GET's body on over a connection it keeps for later requests: a server
// that does not read that body as a body reads it as the next request, one that went
// past every limit of the proxy with headers of the sender's choosing.
TEST(HttpCore, ARequestInTheBodyOfAGetHeadOrOptionsNeverRuns) {
    TempDir media;
    FakePlatform platform(media.path());
    ServerProcess server;
    const std::string client = "hidden-request-client";
    std::string add = json{{"urls", {platform.url("/watch/hidden")}}, {"hold", true}}.dump();
    std::string hidden =
        "POST /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Client-Id: " + client +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(add.size()) +
        "\r\n\r\n" + add;
    for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
        SCOPED_TRACE(method);
        // A second copy after the body: a server that skips the body and reads on
        // runs that one.
        std::string head = std::string(method) +
                           " /api/ads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(hidden.size()) + "\r\n\r\n";
        Reply got = send_and_read(server.port(), head + hidden + hidden);
        EXPECT_EQ(statuses_of(got.raw), std::vector<std::string>{"400"}) << got.raw;
        EXPECT_THAT(got.raw, HasSubstr("Connection: close"));
        EXPECT_TRUE(got.closed) << "the connection stayed open after the refusal";
    }
    auto c = server.client();
    auto listed = c.Get("/api/downloads", {{"X-Client-Id", client}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(json::parse(listed->body), json::array());
    // Sent on its own the same request adds its job, so the list above would show one.
    auto added = c.Post("/api/downloads", {{"X-Client-Id", client}}, add, "application/json");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 200) << added->body;
    EXPECT_EQ(json::parse(c.Get("/api/downloads", {{"X-Client-Id", client}})->body).size(), 1u);
}

// Each head is either read one way by one parser and another way by the next, or comes
// only from a client that means harm. The refusal comes at once, not after a time-out,
// and the request sent behind it on the same connection is never read.
TEST(HttpCore, MalformedHeadsAreRefusedAtOnceAndEndTheConnection) {
    ServerProcess server;
    // Accepted, these requests would be answered 200.
    const std::string reorder =
        "POST /api/downloads/reorder HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Client-Id: "
        "malformed-head-client\r\nContent-Type: application/json\r\n";
    const std::string body = R"({"ids": []})";
    const std::string chunked = "b\r\n" + body + "\r\n0\r\n\r\n";
    const std::string healthz = "GET /healthz HTTP/1.1\r\n";
    const std::string behind = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string many_lines, long_lines;
    for (int i = 0; i < 100; ++i) many_lines += "X-Filler-" + std::to_string(i) + ": x\r\n";
    for (int i = 0; i < 10; ++i)
        long_lines += "X-Filler-" + std::to_string(i) + ": " + std::string(7168, 'x') + "\r\n";
    struct Case {
        std::string name, request;
        int status;
    } cases[] = {
        {"two lengths", reorder + "Content-Length: 11\r\nContent-Length: 11\r\n\r\n" + body, 400},
        {"signed length", reorder + "Content-Length: +11\r\n\r\n" + body, 400},
        {"unknown coding", reorder + "Transfer-Encoding: xchunked\r\n\r\n" + chunked, 400},
        {"coding beside a length",
         reorder + "Transfer-Encoding: chunked\r\nContent-Length: 11\r\n\r\n" + chunked, 400},
        {"NUL in Host", healthz + "Host: 127.0.0.1" + std::string(1, '\0') + "x\r\n\r\n", 400},
        {"control byte in Host", healthz + "Host: 127.0.0.1" + std::string(1, '\x01') + "x\r\n\r\n",
         400},
        {"folded line", healthz + "Host: 127.0.0.1\r\nX-Note: one\r\n two\r\n\r\n", 400},
        {"101 header lines", healthz + "Host: 127.0.0.1\r\n" + many_lines + "\r\n", 431},
        {"70 KiB head", healthz + "Host: 127.0.0.1\r\n" + long_lines + "\r\n", 431},
        {"bare line feeds", "GET /healthz HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Reply got = send_and_read(server.port(), k.request + behind);
        EXPECT_EQ(statuses_of(got.raw), std::vector<std::string>{std::to_string(k.status)})
            << got.raw.substr(0, 300);
        EXPECT_THAT(got.raw, HasSubstr("Connection: close"));
        // Closed within the read's 5 s, so not by the head's 10 s deadline.
        EXPECT_TRUE(got.closed) << "the connection stayed open after the refusal";
    }
    for (const std::string& fine :
         {reorder + "Content-Length: 11\r\nConnection: close\r\n\r\n" + body,
          healthz + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"}) {
        Reply got = send_and_read(server.port(), fine);
        EXPECT_EQ(statuses_of(got.raw), std::vector<std::string>{"200"}) << got.raw;
    }
}

// The port is an instance's address behind nginx: a second process that shared it
// would take half of the first one's visitors, without their queues.
TEST(HttpCore, ASecondServerOnATakenPortExitsAndTheFirstKeepsServing) {
    ServerProcess first;
    TempDir other;
    for (const char* dir : {"data", "out", "home"}) fs::create_directories(other / dir);
    RunResult second =
        run_process({.argv = {server_binary().string(), "--port", std::to_string(first.port())},
                     .env = {{"KORVANT_DATA", (other / "data").string()},
                             {"KORVANT_OUTPUT", (other / "out").string()},
                             {"HOME", (other / "home").string()}}},
                    15s);
    EXPECT_FALSE(second.timed_out) << "the second server ran on the taken port";
    EXPECT_NE(second.exit_code, 0);
    EXPECT_THAT(second.err, HasSubstr("bereits belegt"));
    auto r = first.client().Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

/// Sockets on `port` of 127.0.0.1 in TIME-WAIT.
int time_wait_on(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state;
        fields >> slot >> from >> to >> state;
        if (from == local && state == "06") ++count;
    }
    return count;
}

// An update or the supervisor restarts the server on its fixed port at once; the
// connections the old process closed first still hold that port in TIME-WAIT.
TEST(HttpCore, ARestartTakesItsPortBackWhileClosedConnectionsWait) {
    int port = free_port();
    ServerSetup on_port{.args = {"--port", std::to_string(port)}};
    auto server = std::make_unique<ServerProcess>(on_port);
    ASSERT_EQ(server->port(), port);
    for (int i = 0; i < 5; ++i) {
        Reply got = send_and_read(
            port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(parse_answer(got.raw).status, 200) << got.raw;
        ASSERT_TRUE(got.closed);
    }
    auto until = Clock::now() + 2s;
    while (time_wait_on(port) == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GT(time_wait_on(port), 0) << "the server did not close its connections first";
    EXPECT_EQ(server->stop(), 0);
    server.reset();

    ServerProcess again(on_port);
    EXPECT_EQ(again.port(), port);
    auto r = again.client().Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

/// One part of a multipart/byteranges body: its Content-Range and its bytes.
using RangePart = std::pair<std::string, std::string>;

/// The parts of a multipart/byteranges body, each read by the length its own
/// Content-Range gives; empty when the body is not framed as its boundary says.
std::vector<RangePart> byteranges(const std::string& body, const std::string& boundary) {
    std::vector<RangePart> parts;
    const std::string delimiter = "--" + boundary;
    std::size_t at = body.find(delimiter);
    if (at == std::string::npos) return {};
    for (;;) {
        at += delimiter.size();
        if (body.compare(at, 2, "--") == 0) return parts;
        if (body.compare(at, 2, "\r\n") != 0) return {};
        std::size_t head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string::npos) return {};
        RawAnswer head = parse_answer("HTTP/1.1 206\r\n" + body.substr(at + 2, head_end + 2 - at));
        std::string range = head.headers["content-range"];
        unsigned long long first = 0, last = 0;
        if (std::sscanf(range.c_str(), "bytes %llu-%llu/", &first, &last) != 2 || last < first)
            return {};
        std::size_t data = head_end + 4, length = last - first + 1;
        parts.emplace_back(range, body.substr(data, length));
        at = data + length;
        if (body.compare(at, 2 + delimiter.size(), "\r\n" + delimiter) != 0) return {};
        at += 2;
    }
}

RawAnswer fetch(int port, const std::string& method, const std::string& target,
                const std::string& range = "") {
    std::string head =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!range.empty()) head += "Range: " + range + "\r\n";
    return parse_answer(send_and_read(port, head + "\r\n").raw);
}

// Players and download managers resume with Range; a part that is off by one byte or
// framed by a wrong length corrupts the file they put together.
TEST(HttpCore, RangesOfTheInterfaceAndOfFileAnswersHoldExactlyTheAskedBytes) {
    ServerProcess server;
    TempDir media;
    make_tone(media / "song.mp3", 1);
    const std::string song = read_file(media / "song.mp3").value();
    const std::string client = "range-client-1";
    httplib::MultipartFormDataItems form = {{"file", song, "song.mp3", "audio/mpeg"}};
    auto opened = server.client().Post("/api/meta/upload", {{"X-Client-Id", client}}, form);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 200) << opened->body;
    std::string session = json::parse(opened->body)["id"];

    struct Target {
        std::string path, content;
    } targets[] = {
        {"/js/app.js", read_file(source_dir() / "web" / "js" / "app.js").value()},
        {"/api/meta/" + session + "/file?c=" + client, song},
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t.path);
        const std::string& file = t.content;
        const std::size_t n = file.size();
        ASSERT_GT(n, 100u);
        auto part = [&](std::size_t first, std::size_t last) {
            return RangePart{"bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                 std::to_string(n),
                             file.substr(first, last - first + 1)};
        };
        struct Case {
            std::string range;
            int status;
            std::vector<RangePart> parts;  // for 206
        } cases[] = {
            {"bytes=5-14", 206, {part(5, 14)}},
            {"bytes=10-", 206, {part(10, n - 1)}},
            {"bytes=-7", 206, {part(n - 7, n - 1)}},
            {"bytes=0-9,20-29,-5", 206, {part(0, 9), part(20, 29), part(n - 5, n - 1)}},
            {"bytes=999999-", 416, {}},
            {"bytes=abc", 200, {}},
            {"", 200, {}},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(k.range);
            RawAnswer a = fetch(server.port(), "GET", t.path, k.range);
            EXPECT_EQ(a.status, k.status) << a.body.substr(0, 200);
            if (a.status != k.status) continue;
            EXPECT_EQ(a.headers["content-length"], std::to_string(a.body.size()));
            if (k.status == 200) {
                EXPECT_TRUE(a.body == file) << "not the whole file";
            } else if (k.status == 416) {
                EXPECT_EQ(a.headers["content-range"], "bytes */" + std::to_string(n));
            } else if (k.parts.size() == 1) {
                EXPECT_EQ(a.headers["content-range"], k.parts[0].first);
                EXPECT_TRUE(a.body == k.parts[0].second) << "other bytes than asked";
            } else {
                const std::string prefix = "multipart/byteranges; boundary=";
                std::string type = a.headers["content-type"];
                ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
                std::string boundary = type.substr(prefix.size());
                if (boundary.size() > 1 && boundary.front() == '"')
                    boundary = boundary.substr(1, boundary.size() - 2);
                EXPECT_TRUE(byteranges(a.body, boundary) == k.parts) << a.body.substr(0, 400);
            }
        }
        RawAnswer get = fetch(server.port(), "GET", t.path);
        RawAnswer head = fetch(server.port(), "HEAD", t.path);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.headers["content-length"], std::to_string(n));
        EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]);
        EXPECT_EQ(head.body, "");
    }
}

// A visitor may hold 16 requests at once; seventy visitors that do so with uploads sent
// at a crawl are more connections than a thread for each could serve. The health check
// that the supervisor and the operator rely on must still be answered.
TEST(HttpCore, SlowUploadsOfSeventyVisitorsLeaveTheServerAnswering) {
    constexpr int VISITORS = 70, UPLOADS = 16;
    ServerProcess server({.env = {{"KORVANT_MODE", "server"}}});
    std::vector<std::unique_ptr<RawSocket>> uploads;
    for (int v = 0; v < VISITORS; ++v) {
        for (int u = 0; u < UPLOADS; ++u) {
            auto s = std::make_unique<RawSocket>(server.port());
            ASSERT_TRUE(s->connected()) << "upload " << uploads.size();
            s->send("POST /api/convert HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Client-Id: flood-visitor-" +
                    std::to_string(v) + "\r\nX-Real-IP: 203.0.113." + std::to_string(v + 1) +
                    "\r\nContent-Type: multipart/form-data; boundary=slowslow\r\n"
                    "Content-Length: 1000000\r\n\r\n--slowslow\r\nContent-Disposition: form-data; "
                    "name=\"files\"; filename=\"slow.wav\"\r\n\r\nRIFF");
            uploads.push_back(std::move(s));
        }
    }
    // About 2 KB a second on each, above the server's minimum body rate.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const std::string piece(512, 'z');
        while (!stop) {
            for (auto& s : uploads) s->send_now(piece);
            std::this_thread::sleep_for(250ms);
        }
    });
    for (int round = 0; round < 15; ++round) {
        std::this_thread::sleep_for(1s);
        // Starved, it would wait for an upload to end (minutes); a busy machine may
        // take a moment, which is no fault.
        httplib::Client c("127.0.0.1", server.port());
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
        c.set_write_timeout(5, 0);
        auto r = c.Get("/healthz");
        EXPECT_TRUE(r && r->status == 200) << "healthz unanswered, round " << round;
    }
    stop = true;
    sender.join();
    // Every upload was still being read, none refused or cut off.
    int reading = 0;
    for (const auto& s : uploads) reading += s->silent();
    EXPECT_EQ(reading, VISITORS * UPLOADS);
    uploads.clear();

    // The broken-off uploads leave no files behind.
    fs::path parts = server.data_dir() / "work" / "conv";
    auto until = Clock::now() + 10s;
    auto left = [&] {
        std::error_code ec;
        return fs::exists(parts, ec) && !fs::is_empty(parts, ec);
    };
    while (left() && Clock::now() < until) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(left());
    auto r = server.client().Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace velunor::testing
