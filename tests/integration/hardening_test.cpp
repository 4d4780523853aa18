// The real velunor-server under hostile and careless use: bodies built to crash it,
// pages of other sites, fetches steered at internal addresses, and clients so slow
// that they would hold every worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "core/http_client.h"
#include "support/fake_catalogue.h"
#include "support/fake_pictures.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/raw_socket.h"
#include "support/server_process.h"
#include "support/test_ca.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Sent as the X-Client-Id header when a job is posted and as the query parameter c when jobs are
// listed or a cover is fetched. Both must carry the same value, or wait_done would look in another
// client's list.
constexpr const char* CLIENT = "hardening-client";

// Gives 0 for an answer that does not begin with an HTTP/1.1 status line, an empty one included,
// so a comparison with a real status fails instead of reading past the text. The prefix is 9
// characters long, and atoi stops at the space behind the code: "HTTP/1.1 422 ..." gives 422.
int status_of(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

// The result is dereferenced unchecked, so it must hold a response. A JSON object without an
// "error" member gives an empty string.
std::string error_of(const httplib::Result& r) {
    return json::parse(r->body, nullptr, false).value("error", "");
}

// Frames the whole body as one chunk followed by the closing zero chunk. The 10 bytes of {"url":
// 5} go out behind the size line "a". The body must not be empty: its own size line would then
// already end the message, and the rest would be read as the start of another request.
std::string chunked(const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return size + body + "\r\n0\r\n\r\n";
}

TEST(Hardening, BodiesThatWouldCrashOrHoldAWorkerAreAnsweredAtOnce) {
    ServerProcess server;
    auto c = server.client();
    // An array nested 50,000 deep in the member that is turned into text.
    std::string nested = R"({"url": )" + std::string(50000, '[') + std::string(50000, ']') + "}";
    // The same body goes out under both labels and must get the same answer, so the depth check
    // may not depend on the declared content type.
    for (const char* type : {"text/plain", "application/json"}) {
        auto r = c.Post("/api/open-url", nested, type);
        ASSERT_TRUE(r) << type;
        EXPECT_EQ(r->status, 422) << type;
        EXPECT_THAT(r->body, ::testing::HasSubstr("JSON nested too deeply"));
    }
    // Forty levels are far fewer than 50,000 and would hardly strain a parser, yet this route must
    // turn them down too.
    auto deep_form = c.Post("/api/downloads", {{"X-Client-Id", CLIENT}},
                            R"({"urls": )" + std::string(40, '[') + std::string(40, ']') + "}",
                            "application/json");
    EXPECT_EQ(deep_form->status, 422);
    // One process serves the whole test, so a good answer here shows that it survived the nested
    // bodies.
    EXPECT_EQ(c.Get("/healthz")->status, 200);

    // No body and no length: HTTP/1.1 reads that as an empty body, answered now.
    RawSocket empty(server.port());
    ASSERT_TRUE(empty.connected());
    // Answered before the body deadline (10 s) could end the wait.
    empty.send("POST /api/open-url HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answer = empty.read_all(5s);
    EXPECT_EQ(status_of(answer), 422) << answer;

    // A small chunked body on a JSON route is read like any other; a large one is not.
    struct Case {
        std::string body;
        int status;
        std::string text;
    } cases[] = {
        {R"({"url": "https://elsewhere.example/x"})", 400, "Adresse nicht erlaubt"},
        {R"({"url": 5})", 422, "valid string"},
        {std::string(3 * 1048576, ' '), 413, "Anfrage zu groß"},
    };
    for (const auto& k : cases) {
        // Each case gets its own connection, so whatever the server leaves unread of a refused
        // body cannot disturb the next case. The large body is 3145728 spaces, announced up front
        // by the size line "300000".
        RawSocket s(server.port());
        s.send(
            "POST /api/open-url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
            chunked(k.body));
        std::string got = s.read_all(10s);
        EXPECT_EQ(status_of(got), k.status) << got.substr(0, 200);
        EXPECT_THAT(got, ::testing::HasSubstr(k.text));
    }
    EXPECT_EQ(c.Get("/healthz")->status, 200);
}

TEST(Hardening, LocalServerAnswersOnlyLoopbackNamesAndActsOnlyForItsOwnPage) {
    TempDir opener_dir;
    write_text(opener_dir / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (opener_dir / "calls").string() + "\"\n");
    // Without the execute bit the search through PATH would pass over the script.
    fs::permissions(opener_dir / "xdg-open", fs::perms::owner_all);
    // The script's folder comes first in PATH so that it is found before an installed xdg-open;
    // the rest of PATH stays for the tools the server and the script need. The public URL has the
    // same origin as the address in url_body.
    ServerProcess local({.env = {{"PATH", opener_dir.path().string() + ":" + std::getenv("PATH")},
                                 {"KORVANT_PUBLIC_URL", "http://127.0.0.1:1"}}});
    std::string own = "127.0.0.1:" + std::to_string(local.port());
    // Every POST carries this same body. Since it is accepted in the last two cases, a 403 in the
    // others must come from their headers.
    const std::string url_body = R"({"url": "http://127.0.0.1:1/hilfe"})";
    struct Case {
        std::string method, path;
        httplib::Headers headers;
        int status;
        std::string error;
    } cases[] = {
        {"GET",
         "/api/config",
         {{"Host", "rebound.example"}},
         403,
         "Unbekannte Adresse – bitte über 127.0.0.1 oder localhost öffnen"},
        {"GET",
         "/",
         {{"Host", "rebound.example:" + std::to_string(local.port())}},
         403,
         "Unbekannte Adresse – bitte über 127.0.0.1 oder localhost öffnen"},
        {"GET", "/api/config", {{"Host", "localhost:" + std::to_string(local.port())}}, 200, ""},
        {"GET", "/api/config", {{"Host", "[::1]:1"}}, 200, ""},
        {"POST",
         "/api/open-folder",
         {{"Origin", "https://evil.example"}},
         403,
         "Anfrage einer fremden Seite abgelehnt"},
        {"POST",
         "/api/open-url",
         {{"Origin", "null"}},
         403,
         "Anfrage einer fremden Seite abgelehnt"},
        {"POST",
         "/api/open-url",
         {{"Sec-Fetch-Site", "cross-site"}},
         403,
         "Anfrage einer fremden Seite abgelehnt"},
        {"POST",
         "/api/open-url",
         {{"Origin", "http://127.0.0.1:9"}},
         403,
         "Anfrage einer fremden Seite abgelehnt"},
        // The page itself (same origin) and programs that send no Origin.
        {"POST",
         "/api/open-url",
         {{"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}},
         200,
         ""},
        {"POST", "/api/open-url", {}, 200, ""},
    };
    for (const auto& k : cases) {
        // Headers are kept sorted by name, so the trace shows the value of the alphabetically
        // first one: Origin, not Sec-Fetch-Site, where both are sent.
        SCOPED_TRACE(k.method + " " + k.path + " " +
                     (k.headers.empty() ? "" : k.headers.begin()->second));
        auto c = local.client();
        auto r = k.method == "GET" ? c.Get(k.path, k.headers)
                                   : c.Post(k.path, k.headers, url_body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (!k.error.empty()) {
            EXPECT_EQ(error_of(r), k.error);
        }
    }
    // The opener is a process of its own and may write after the HTTP answer has arrived. The
    // pause also gives a wrongly started one time to leave its line.
    std::this_thread::sleep_for(300ms);
    std::ifstream in(opener_dir / "calls");
    std::string calls((std::istreambuf_iterator<char>(in)), {});
    // Exactly two lines, one for each POST answered with 200. Any of the four refused POSTs that
    // still started the opener would add another.
    EXPECT_EQ(calls, "http://127.0.0.1:1/hilfe\nhttp://127.0.0.1:1/hilfe\n");

    // A public server sits behind its own host name.
    ServerProcess public_server({.env = {{"KORVANT_MODE", "server"}}});
    // The local server above turns away a foreign name like this with 403; in server mode the same
    // kind of request must pass.
    auto r = public_server.client().Get("/api/config", {{"Host", "velunor.example"}});
    EXPECT_EQ(r->status, 200);
}

TEST(Hardening, ImageProxyServesOnlyRasterPicturesFromPublicAddresses) {
    TestCa ca;
    FakePictures pictures(ca);
    std::string png;
    {
        TempDir dir;
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=16x16:rate=1", "-frames:v", "1",
                (dir / "p.png").string()});
        // The bytes are read into memory here because the folder goes at the end of this block,
        // while the picture is served and compared later.
        png = read_file(dir / "p.png").value_or("");
    }
    // The two files are mirror images: this one claims to be an image but holds script, the next
    // is a real PNG labelled as text. Together they show that the content decides, not the label.
    pictures.serve("/script.svg", "image/svg+xml",
                   "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
    pictures.serve("/labelled-wrong", "text/plain", png);
    // The two servers differ in one setting only. Both list localhost as a cover host, so a
    // refusal under false comes from the address and not from the host list. The certificate
    // variable lets the server accept the test's own authority over TLS.
    auto start = [&](bool allow_private) {
        return ServerProcess({.env = {{"SSL_CERT_FILE", ca.ca_file().string()}},
                              .settings_json = json{
                                  {"cover_hosts", {"localhost"}},
                                  {"allow_private_addresses",
                                   allow_private}}.dump()});
    };
    auto img = [&](ServerProcess& s, const std::string& path) {
        // The picture's address is form-encoded so that its own punctuation stays inside the
        // parameter u.
        return s.client().Get("/api/img?" + form_encode({{"u", pictures.url("localhost", path)}}));
    };
    ServerProcess open_to_fakes = start(true);
    auto svg = img(open_to_fakes, "/script.svg");
    EXPECT_EQ(svg->status, 400);
    EXPECT_EQ(error_of(svg), "Kein gültiges Bild");
    auto relabelled = img(open_to_fakes, "/labelled-wrong");
    EXPECT_EQ(relabelled->status, 200);
    // The type sent on is the picture's real one, not the text/plain that the source declared.
    EXPECT_EQ(relabelled->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(relabelled->body, png);

    // By default the name "localhost" resolves to an address the proxy refuses.
    ServerProcess guarded = start(false);
    // The same path was answered with 200 by the other server, so the picture itself is no reason
    // for this 502.
    auto internal = img(guarded, "/labelled-wrong");
    EXPECT_EQ(internal->status, 502);
    EXPECT_EQ(error_of(internal), "Bild nicht erreichbar");
}

// The media files are made once and shared by the suite, while each test gets a FakePlatform of
// its own serving them.
class HardeningDownload : public ::testing::Test {
  protected:
    // Runs before the first fixture object exists. It has to, because the constructor already
    // reads the path from media_.
    static void SetUpTestSuite() {
        media_ = new TempDir;
        make_tone(*media_ / "song.mp3", 2, {"-b:a", "128k"});
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=1", "-frames:v", "1",
                (*media_ / "thumb.jpg").string()});
        write_text(*media_ / "secret", "token=internal-service-secret");
    }
    static void TearDownTestSuite() { delete media_; }

    HardeningDownload() : platform_(media_->path()) {}

    // Publishes a page whose metadata names the song and a thumbnail. The thumbnail is a file name
    // in the media folder and may be something other than a picture.
    void page(const std::string& path, const std::string& thumbnail) {
        json info = {{"@context", "https://schema.org"},
                     {"@type", "VideoObject"},
                     {"name", "Artist - Song"},
                     {"contentUrl", platform_.media_url("song.mp3")},
                     {"thumbnailUrl", platform_.media_url(thumbnail)}};
        platform_.video_page(path, info.dump());
    }

    // Polls the client's job list every 100 ms for up to 90 s. An "error" status ends the wait as
    // well as "done", so the caller has to check which it was. On a timeout it records a failure
    // and returns the job as last seen, or null if it never appeared in the list.
    static json wait_done(ServerProcess& s, const std::string& id) {
        auto until = Clock::now() + 90s;
        json j;
        while (Clock::now() < until) {
            for (const auto& job :
                 json::parse(s.client().Get(std::string("/api/downloads?c=") + CLIENT)->body)) {
                if (job["id"] == id) j = job;
            }
            if (!j.is_null() && (j["status"] == "done" || j["status"] == "error")) return j;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "not done: " << j.dump();
        return j;
    }

    static TempDir* media_;
    FakePlatform platform_;
};
TempDir* HardeningDownload::media_ = nullptr;

TEST_F(HardeningDownload, AThumbnailOnAnInternalAddressOrOfNoPictureNeverBecomesTheCover) {
    // Both catalogue addresses point to a closed port, so no cover can come from there and the
    // page's thumbnail is the only candidate left.
    std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
    page("/watch/internal", "thumb.jpg");  // a real picture, but on 127.0.0.1
    page("/watch/secret", "secret");       // reachable, but no picture
    struct Case {
        bool allow_private;
        std::string page;
    } cases[] = {{false, "/watch/internal"}, {true, "/watch/secret"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.page);
        // The address setting is given at start, so each case needs its own server. With private
        // addresses refused the picture is real; with them allowed the content is not, so each
        // case leaves just one reason to reject.
        ServerProcess s({.settings_json = json{{"itunes_api", down},
                                               {"deezer_api", down},
                                               {"allow_private_addresses", k.allow_private}}
                                              .dump()});
        json body = {{"urls", {platform_.url(k.page)}},
                     {"kind", "audio"},
                     {"fmt", "mp3"},
                     {"auto_meta", true}};
        auto added = s.client().Post("/api/downloads", {{"X-Client-Id", CLIENT}}, body.dump(),
                                     "application/json");
        ASSERT_TRUE(added && added->status == 200);
        std::string id = json::parse(added->body)[0]["id"];
        json done = wait_done(s, id);
        // A rejected thumbnail must not fail the job: the song is still finished, only without a
        // cover.
        ASSERT_EQ(done["status"], "done") << done.dump();
        EXPECT_EQ(done["meta"]["cover"], "") << done.dump();
        auto cover = s.client().Get("/api/downloads/" + id + "/cover?c=" + CLIENT);
        ASSERT_TRUE(cover);
        EXPECT_EQ(cover->status, 404);
        EXPECT_THAT(cover->body, ::testing::Not(::testing::HasSubstr("internal-service-secret")));
    }
}

/// Opens `count` connections that each send one byte of a request head every
/// `gap`, until `stop`.
class Dribblers {
  public:
    // All sockets are opened before the thread starts, so the thread can walk the list without a
    // lock.
    Dribblers(int port, int count, std::chrono::milliseconds gap, std::string head)
        : head_(std::move(head)) {
        for (int i = 0; i < count; ++i) sockets_.push_back(std::make_unique<RawSocket>(port));
        thread_ = std::thread([this, gap] {
            std::size_t at = 0;
            while (!stop_ && at < head_.size()) {
                for (auto& s : sockets_) s->send(head_.substr(at, 1));
                ++at;
                // The gap is slept in steps of 50 ms, so a stop is noticed within about one step
                // instead of a full gap.
                for (auto slept = 0ms; slept < gap && !stop_; slept += 50ms)
                    std::this_thread::sleep_for(50ms);
            }
        });
    }
    // The flag must be set before the join, or the join would wait until the whole head had been
    // sent. Joining first also keeps the sockets alive for as long as the thread uses them.
    ~Dribblers() {
        stop_ = true;
        thread_.join();
    }
    RawSocket& first() { return *sockets_.front(); }

  private:
    std::string head_;
    std::vector<std::unique_ptr<RawSocket>> sockets_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(Hardening, SlowHeadsNeitherStarveOthersNorStayForever) {
    // Eight threads face 40 slow connections, five for each thread, so a server that gave every
    // open head a thread would have none left.
    ServerProcess server({.args = {"--threads", "8"}});
    // The head is 152 bytes long. At one byte a second it would take about two and a half minutes,
    // far longer than this test runs.
    Dribblers slow(server.port(), 40, 1s,
                   "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(100, 'x') +
                       "\r\n\r\n");
    std::this_thread::sleep_for(1500ms);
    for (int i = 0; i < 5; ++i) {
        // Within the client's read limit, well before any slow head's deadline.
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(3, 0);
        auto r = c.Get("/healthz");
        ASSERT_TRUE(r) << "healthz did not answer while slow heads were open";
        EXPECT_EQ(r->status, 200);
        std::this_thread::sleep_for(500ms);
    }
    // The head of a request has a deadline as a whole: the dribbling client is cut off.
    slow.first().read_all(15s);
    // Only a small part of the head has been sent by now, so the close cannot be the normal end of
    // an answered request.
    EXPECT_TRUE(slow.first().closed());
}

TEST(Hardening, OneVisitorsSlowUploadsHoldOnlyAFewWorkers) {
    ServerProcess server({.env = {{"KORVANT_MODE", "server"}}, .args = {"--threads", "8"}});
    std::string boundary = "xyz";
    std::vector<std::unique_ptr<RawSocket>> uploads;
    for (int i = 0; i < 24; ++i) {
        auto s = std::make_unique<RawSocket>(server.port());
        // Announces 1000000 bytes but sends only the start of one part, so an accepted upload
        // stays waiting for the rest. All 24 carry the same X-Real-IP and so count as one visitor.
        s->send(
            "POST /api/convert HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Client-Id: " + std::string(CLIENT) +
            "\r\nX-Real-IP: 203.0.113.7\r\n"
            "Content-Type: multipart/form-data; boundary=" +
            boundary + "\r\nContent-Length: 1000000\r\n\r\n--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.wav\"\r\n\r\nRIFF");
        // The sockets are kept until the test ends. Closing one would end its upload and could
        // free a place for a later one.
        uploads.push_back(std::move(s));
    }
    int refused = 0;
    for (auto& s : uploads) {
        std::string got = s->read_all(300ms);
        if (status_of(got) == 429) {
            ++refused;
            EXPECT_THAT(got, ::testing::HasSubstr("Zu viele gleichzeitige Anfragen"));
        }
    }
    // Of 24 uploads 16 may be open at once, which leaves exactly 8 refusals. Fewer would mean a
    // looser limit, more a stricter one.
    EXPECT_EQ(refused, 24 - 16);
    // Another visitor is served at once.
    auto r = server.client().Get("/healthz", {{"X-Real-IP", "198.51.100.1"}});
    // The 16 uploads are still open at this point, so the answer shows that they leave workers
    // free for another address.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST(Hardening, UploadBodiesThatCannotBeReadAreRefusedAndLeaveNothing) {
    ServerProcess server;
    const std::string b = "grenze";
    const std::string part = "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"{}\"; "
                             "filename=\"a.mp3\"\r\n\r\nID3-and-some-audio\r\n";
    // Fills the "{}" in a copy of the part, since replace changes the string it is called on.
    auto file_part = [&](const std::string& name) {
        std::string text = part;
        return text.replace(text.find("{}"), 2, name);
    };
    const std::string form = "multipart/form-data; boundary=" + b;
    // The framing "length" adds a Content-Length that matches the body, "raw" announces chunks but
    // sends the body as it stands, and "none" adds neither header.
    struct Case {
        std::string what, type, framing, body;
        int status;
        std::string says;
    };
    const std::string broken = "Upload unvollständig oder beschädigt";
    // Bodies that cannot be read give 400, readable ones without the wanted field 422. Cutting at
    // 70 characters ends right behind a.mp3, before the closing quote of the file name. Because
    // the length fits the shortened body, the server gets all it was promised and must notice the
    // break itself. In the broken chunk, "zz" is no hexadecimal size.
    const std::vector<Case> cases = {
        {"no closing delimiter", form, "length", file_part("file") + file_part("files"), 400,
         broken},
        {"cut within a part", form, "length", file_part("file").substr(0, 70), 400, broken},
        {"form without a boundary", "multipart/form-data", "length", file_part("file"), 400,
         broken},
        {"broken chunk", form, "raw", "zz\r\n" + file_part("file"), 400, broken},
        {"whole form without the file", form, "length",
         "--" + b + "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--" + b +
             "--\r\n",
         422, "Field required"},
        {"no body at all", form, "none", "", 422, "Field required"},
    };
    for (const char* path : {"/api/meta/upload", "/api/convert"}) {
        for (const Case& c : cases) {
            std::string head = std::string("POST ") + path +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "X-Client-Id: " +
                               CLIENT + "\r\nContent-Type: " + c.type + "\r\n";
            if (c.framing == "length")
                head += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
            if (c.framing == "raw") head += "Transfer-Encoding: chunked\r\n";
            RawSocket socket(server.port());
            ASSERT_TRUE(socket.connected());
            socket.send(head + "\r\n" + c.body);
            std::string answer = socket.read_all(10s);
            std::string where = std::string(path) + ": " + c.what;
            EXPECT_EQ(status_of(answer), c.status) << where << "\n" << answer;
            EXPECT_THAT(answer, ::testing::HasSubstr(c.says)) << where;
        }
    }
    // Checked once after all twelve requests, so a file left by any of them would show. A folder
    // that was never created counts as empty, and is_empty is not asked about it because it throws
    // for a missing path.
    for (const char* folder : {"meta", "conv"}) {
        fs::path stored = server.data_dir() / "work" / folder;
        EXPECT_TRUE(!fs::exists(stored) || fs::is_empty(stored)) << folder;
    }
}

}  // namespace
}  // namespace velunor::testing
