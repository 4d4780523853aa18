// The HTTP frame in-process with routes of the test's own, over real loopback HTTP:
// failures, uploads over the limit, file answers and the static interface.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/logging.h"
#include "core/user_error.h"
#include "http/server.h"
#include "http/shared.h"
#include "security/rate_limiter.h"
#include "support/temp_dir.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

/// Stores each file of an upload in a folder of its own, numbered from 0.
class Stored final : public http::UploadSink {
  public:
    explicit Stored(const fs::path& root) : root_(root) {}
    void begin(const http::UploadPart& part) override {
        if (!part.filename.empty()) {
            file_ = std::make_unique<http::UploadFile>(root_ / std::to_string(names_.size()),
                                                       part.filename, 1);
        }
    }
    void data(const char* p, std::size_t n) override {
        if (file_) file_->write(p, n);
    }
    void end() override {
        if (file_) names_.push_back(file_->finish().filename().string());
        file_.reset();
    }
    http::Response finish() override { return http::Response::json({{"stored", names_}}); }

  private:
    fs::path root_;
    std::unique_ptr<http::UploadFile> file_;
    std::vector<std::string> names_;
};

/// A body made while it is sent: 64 KiB pieces 'a', 'b', ...; `pieces` of them (or
/// without end when negative), failing at piece `fail_at` when that is not negative.
class Pieces final : public http::BodyStream {
  public:
    Pieces(int pieces, int fail_at, std::atomic<int>& made, std::atomic<bool>& dropped)
        : pieces_(pieces), fail_at_(fail_at), made_(made), dropped_(dropped) {}
    ~Pieces() override { dropped_ = true; }
    bool next(std::string& out) override {
        ++made_;
        int i = next_++;
        if (i == fail_at_) throw std::runtime_error("the disk went away");
        out.assign(65536, static_cast<char>('a' + i % 26));
        return pieces_ < 0 || i + 1 < pieces_;
    }

  private:
    int pieces_, fail_at_, next_ = 0;
    std::atomic<int>& made_;
    std::atomic<bool>& dropped_;
};

class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_text(web_ / "index.html", "<h1>start</h1>");
        write_text(web_ / "sub" / "index.html", "<h1>sub</h1>");
        write_text(web_ / "app.js", "console.log(1)");
        write_text(web_ / "logo.png", "PNG");
        write_text(files_ / "empty.bin", "");
        write_text(files_ / "data.bin", "0123456789");
        write_text(site_ / "outside.txt", "secret");

        http::Router r;
        r.get("/api/boom", [](const http::Request&) -> http::Response {
            throw std::runtime_error("the disk went away");
        });
        r.get("/api/refuse", [](const http::Request&) -> http::Response {
            throw UserError(ErrorKind::BadInput, "Client-ID fehlt");
        });
        r.post("/api/count", [this](const http::Request&) {
            ++counted_;
            return http::Response::ok();
        });
        r.get("/api/files/{name}", [this](const http::Request& q) {
            return http::file_response(files_ / q.params[0], "Lied – Ä.mp3");
        });
        r.get("/api/stream/{kind}", [this](const http::Request& q) {
            const std::string& kind = q.params[0];
            http::Response out;
            out.content_type = "application/zip";
            // The endless stream counts apart: an earlier stream's end may come after
            // its connection closed, and must not be taken for this one's.
            bool endless = kind == "endless";
            out.stream = std::make_shared<Pieces>(endless ? -1 : 4, kind == "broken" ? 2 : -1,
                                                  endless ? made_ : others_made_,
                                                  endless ? dropped_ : others_dropped_);
            return out;
        });
        r.post_upload("/api/upload", [this](const http::Request&) {
            return std::make_unique<Stored>(uploads_.path());
        });
        server_ = std::make_unique<http::Server>(
            r, web_, http::GuardSettings{Mode::Local, &limiter_, &last_},
            http::ServerSettings{8, 1, 1});
        port_ = server_->bind("127.0.0.1", 0);
        thread_ = std::thread([this] { server_->serve(); });
        for (int i = 0; i < 200 && !client().Get("/"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void TearDown() override {
        server_->stop();
        thread_.join();
    }
    httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

    // The interface's folder lies inside a folder of the test's own, so the file that
    // a climb out of it would reach goes when the test ends.
    TempDir site_;
    fs::path web_ = site_ / "web";
    TempDir files_, uploads_;
    RateLimiter limiter_;
    std::atomic<double> last_{0};
    std::atomic<int> counted_{0}, made_{0}, others_made_{0};
    std::atomic<bool> dropped_{false}, others_dropped_{false};
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

/// Sends a request head and a body far beyond the limit the way a browser does, and
/// reads what comes back until the server closes.
std::string raw_exchange(int port, const std::string& head, std::size_t body_size) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return "connect failed";
    std::thread writer([fd, head, body_size] {
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::string chunk(65536, 'z');
        for (std::size_t sent = 0; sent < body_size;) {
            ssize_t n =
                ::send(fd, chunk.data(), std::min(chunk.size(), body_size - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    });
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    return answer;
}

TEST_F(FrameTest, UnexpectedFailureIsA500DocumentAndALogLineWithItsTrace) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    log().sinks().push_back(sink);
    auto r = client().Get("/api/boom");
    log().sinks().pop_back();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(json::parse(r->body),
              json::parse(R"({"error": "Interner Fehler – bitte erneut versuchen."})"));
    EXPECT_THAT(captured.str(), HasSubstr("Fehler bei GET /api/boom"));
    EXPECT_THAT(captured.str(), HasSubstr("the disk went away"));
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");

    auto refused = client().Get("/api/refuse");
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(json::parse(refused->body), json::parse(R"({"error": "Client-ID fehlt"})"));
}

TEST_F(FrameTest, StaticFilesServeIndexPagesAndRefuseTraversal) {
    struct Case {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"/", 200, "<h1>start</h1>"},     {"/sub/", 200, "<h1>sub</h1>"},
        {"/sub", 200, "<h1>sub</h1>"},    {"/app.js", 200, "console.log(1)"},
        {"/nothing.html", 404, ""},       {"/../outside.txt", 404, ""},
        {"/%2e%2e/outside.txt", 404, ""}, {"/sub/..%2f..%2foutside.txt", 404, ""},
    };
    auto c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        auto r = c.Get(k.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (k.status == 200) {
            EXPECT_EQ(r->body, k.body);
        }
    }
    EXPECT_THAT(c.Get("/app.js")->get_header_value("Content-Type"), HasSubstr("javascript"));
    EXPECT_EQ(c.Get("/logo.png")->get_header_value("Content-Type"), "image/png");
}

TEST_F(FrameTest, FileAnswersStreamWithRangesAndNameTheFile) {
    auto c = client();
    auto r = c.Get("/api/files/data.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "0123456789");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    // Read off the wire: httplib's client decodes percent signs in header values.
    std::string raw = raw_exchange(
        port_, "GET /api/files/data.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        0);
    EXPECT_THAT(raw, HasSubstr("Content-Disposition: attachment; filename=\"Lied _ _.mp3\"; "
                               "filename*=UTF-8''Lied%20%E2%80%93%20%C3%84.mp3\r\n"));

    auto part = c.Get("/api/files/data.bin", {{"Range", "bytes=2-4"}});
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "234");
    auto past = c.Get("/api/files/data.bin", {{"Range", "bytes=50-60"}});
    EXPECT_EQ(past->status, 416);

    auto empty = c.Get("/api/files/empty.bin");
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, "");
    auto gone = c.Get("/api/files/none.bin");
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(json::parse(gone->body)["error"], "Datei nicht mehr vorhanden");
}

TEST_F(FrameTest, UploadAtTheLimitIsStoredAndOneByteMoreIsRefusedWithNothingLeft) {
    auto c = client();
    httplib::MultipartFormDataItems exact = {
        {"file", std::string(1048576, 'a'), "../a:b.bin", "application/octet-stream"}};
    auto ok = c.Post("/api/upload", exact);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(json::parse(ok->body)["stored"], json::parse(R"(["a_b.bin"])"));
    EXPECT_EQ(fs::file_size(uploads_ / "0" / "a_b.bin"), 1048576u);

    httplib::MultipartFormDataItems over = {
        {"file", "small", "first.txt", "text/plain"},
        {"file", std::string(1048577, 'b'), "big.bin", "application/octet-stream"},
        {"file", "late", "late.txt", "text/plain"}};
    auto refused = c.Post("/api/upload", over);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(json::parse(refused->body), json::parse(R"({"error": "Datei größer als 1 MB"})"));
    EXPECT_TRUE(fs::exists(uploads_ / "0" / "first.txt"));  // the earlier file stays its caller's
    EXPECT_FALSE(fs::exists(uploads_ / "1"));
    EXPECT_FALSE(fs::exists(uploads_ / "2"));
    EXPECT_EQ(client().Get("/")->status, 200);
}

TEST_F(FrameTest, AnEarlyRefusalIsReadCleanlyAsExactlyOneAnswer) {
    std::size_t body = 8 * 1048576;
    std::string boundary = "----velunortest";
    std::string head =
        "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
        "boundary=" +
        boundary + "\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" + "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    std::string answer =
        raw_exchange(port_, head, body - (head.size() - head.find("\r\n\r\n") - 4));
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    EXPECT_THAT(answer, HasSubstr(R"({"error":"Datei größer als 1 MB"})"));
    std::size_t count = 0;
    for (std::size_t at = 0; (at = answer.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
        ++count;
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(fs::exists(uploads_ / "0"));
}

/// The status codes of every answer in `raw`, in order.
std::vector<std::string> statuses_of(const std::string& raw) {
    std::vector<std::string> statuses;
    for (std::size_t at = 0; (at = raw.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
        statuses.push_back(raw.substr(at + 9, 3));
    return statuses;
}

// A request hidden in the body of one that takes no body would reach the routes with
// headers of the sender's choosing, past a proxy that saw one request: it must never
// run. Framings that two readers could read apart are refused before any body is read.
TEST_F(FrameTest, FramingThatCouldHideARequestIsRefusedAndEndsTheConnection) {
    std::string hidden = "POST /api/count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
    struct Case {
        std::string name, head;
    } cases[] = {
        {"GET with a body", "GET /api/files/data.bin HTTP/1.1\r\n" + length},
        {"HEAD with a body", "HEAD /api/files/data.bin HTTP/1.1\r\n" + length},
        {"OPTIONS with a body", "OPTIONS / HTTP/1.1\r\n" + length},
        {"DELETE with a body", "DELETE /api/count HTTP/1.1\r\n" + length},
        {"GET chunked", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"},
        {"two lengths", "POST /api/count HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n"},
        {"signed length", "POST /api/count HTTP/1.1\r\nContent-Length: +0\r\n"},
        {"length in hex", "POST /api/count HTTP/1.1\r\nContent-Length: 0x0\r\n"},
        {"unknown coding", "POST /api/count HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n"},
        {"coding beside a length",
         "POST /api/count HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + length},
        {"two codings",
         "POST /api/count HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string raw =
            raw_exchange(port_, k.head + "Host: 127.0.0.1\r\n\r\n" + hidden + hidden, 0);
        EXPECT_EQ(statuses_of(raw), std::vector<std::string>{"400"}) << raw;
        EXPECT_THAT(raw, HasSubstr("Connection: close"));
    }
    EXPECT_EQ(counted_, 0);
    // The same hidden request sent on its own runs, and a body of length 0 on a GET
    // is no body.
    std::string raw = raw_exchange(
        port_,
        "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" + hidden +
            "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        0);
    EXPECT_EQ(statuses_of(raw), (std::vector<std::string>{"200", "200", "200"})) << raw;
    EXPECT_EQ(counted_, 1);
    // An upload route asked without any body answers from what it got: nothing.
    raw = raw_exchange(
        port_, "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 0);
    EXPECT_EQ(statuses_of(raw), std::vector<std::string>{"200"}) << raw;
    EXPECT_THAT(raw, HasSubstr(R"({"stored":[]})"));
}

// An upload body comes with a length or in chunks (small chunks cut the delimiters
// apart); either way its parts come out whole and the next request on the connection
// is read from exactly where the body ended.
TEST_F(FrameTest, UploadsOfEveryFramingLeaveTheConnectionInStep) {
    std::string boundary = "b0und";
    std::string form =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"one.txt\"\r\n\r\n"
        "first\r\n--b0un\r\n--" +
        boundary + "--\r\n";
    auto upload = [&](const std::string& framing, const std::string& body) {
        return "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
               "boundary=" +
               boundary + "\r\n" + framing + "\r\n" + body;
    };
    std::string chunked;
    for (std::size_t at = 0; at < form.size(); at += 7) {
        std::string piece = form.substr(at, 7);
        chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    chunked += "0\r\n\r\n";
    // The frame's reader also passes over a preamble and an epilogue.
    std::string framed = "preamble\r\n" + form + "epilogue";
    std::string requests =
        upload("Content-Length: " + std::to_string(framed.size()) + "\r\n", framed) +
        upload("Transfer-Encoding: chunked\r\n", chunked) +
        "GET /api/files/data.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string answer = raw_exchange(port_, requests, 0);
    std::vector<std::string> statuses;
    for (std::size_t at = 0; (at = answer.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
        statuses.push_back(answer.substr(at + 9, 3));
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "200"})) << answer;
    EXPECT_THAT(answer, HasSubstr("0123456789"));
    EXPECT_EQ(read_file(uploads_ / "0" / "one.txt"), "first\r\n--b0un");

    // A body that breaks off within its length ends the connection after the answer.
    std::string broken = "--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--" +
                         boundary + "garbage";
    answer =
        raw_exchange(port_,
                     upload("Content-Length: " + std::to_string(broken.size()) + "\r\n", broken) +
                         "GET /api/files/data.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                     0);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
    EXPECT_THAT(answer, HasSubstr("Upload unvollständig oder beschädigt"));
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    EXPECT_THAT(answer, Not(HasSubstr("0123456789")));
}

TEST_F(FrameTest, StreamedAnswersGoChunkedOrUntilCloseAndStopWithTheClient) {
    std::string whole;
    for (char c : {'a', 'b', 'c', 'd'}) whole += std::string(65536, c);
    auto c = client();
    c.set_keep_alive(true);
    auto r = c.Get("/api/stream/four");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r->has_header("Content-Length"));
    EXPECT_TRUE(r->body == whole);
    // The connection stays usable after the last chunk.
    EXPECT_EQ(c.Get("/api/refuse")->status, 400);

    // HTTP/1.0 knows no chunks: the end of the body is the end of the connection.
    std::string old = raw_exchange(port_, "GET /api/stream/four HTTP/1.0\r\n\r\n", 0);
    std::size_t split = old.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_THAT(old.substr(0, split), Not(HasSubstr("Content-Length")));
    EXPECT_THAT(old.substr(0, split), Not(HasSubstr("Transfer-Encoding")));
    EXPECT_TRUE(old.substr(split + 4) == whole);

    // A failure half-way cuts the answer off without the last chunk.
    std::string broken =
        raw_exchange(port_, "GET /api/stream/broken HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0);
    EXPECT_NE(broken.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(broken.find(std::string(65536, 'b')), std::string::npos);
    EXPECT_EQ(broken.find(std::string(100, 'c')), std::string::npos);
    EXPECT_FALSE(broken.ends_with("0\r\n\r\n"));

    // A client that goes away ends the making: the stream is dropped, unfinished.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string ask = "GET /api/stream/endless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    char buf[65536];
    for (ssize_t n; got < 300000 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(fd);
    EXPECT_GE(got, 300000u);
    for (int i = 0; i < 500 && !dropped_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(dropped_);
    int made = made_;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(made_, made);
    EXPECT_LT(made, 1000) << "pieces made for a client that read about five";
}

}  // namespace
}  // namespace velunor::testing
