// The real velunor-server over loopback: start-up, the guard, the configuration and
// health endpoints and the local-only actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

std::string header(const httplib::Result& r, const char* name) {
    return r->has_header(name) ? r->get_header_value(name) : "<none>";
}

// Asks the engine in the source tree itself, so no version number has to be kept in the tests.
// Only the first line of the output is kept; without a line break find gives npos and substr
// returns the whole text. A failed run is recorded by EXPECT, and the function still returns what
// was printed.
std::string engine_version() {
    SpawnOptions o;
    o.argv = {"/usr/bin/python3", "-m", "yt_dlp", "--version"};
    o.env = {{"PYTHONPATH", std::string(VELUNOR_SOURCE_ROOT) + "/engine"}};
    RunResult r = run_process(o, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

TEST(Server, HealthzAnswersWithTheBuiltInEngineVersion) {
    ServerProcess server;
    auto c = server.client();
    auto r = c.Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Both sides are parsed before they are compared, so the order of members and the spacing
    // don't matter. A freshly started server has no jobs, hence the 0.
    EXPECT_EQ(json::parse(r->body),
              json::parse(R"({"ok": true, "jobs": 0, "ytdlp": ")" + engine_version() + "\"}"));
    EXPECT_EQ(header(r, "Cache-Control"), "<none>");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
}

TEST(Server, GuardSetsSecurityAndCacheHeadersByPath) {
    ServerProcess server;
    auto c = server.client();
    struct Case {
        std::string path;
        int status;
        std::string cache;
    } cases[] = {
        {"/", 200, "public, max-age=300"},
        {"/index.html", 200, "public, max-age=300"},
        {"/api/config", 200, "no-store"},
        {"/api/nothing", 404, "no-store"},  // an API request that ends at the static files
        {"/api", 404, "<none>"},            // not an API request without the slash
        {"/missing.png", 404, "<none>"},
        {"/missing.js", 404, "public, max-age=300"},
        {"/healthz", 200, "<none>"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        auto r = c.Get(k.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(header(r, "Cache-Control"), k.cache);
        EXPECT_EQ(header(r, "Referrer-Policy"), "strict-origin-when-cross-origin");
        EXPECT_EQ(header(r, "Permissions-Policy"),
                  "camera=(), microphone=(), geolocation=(), payment=()");
        EXPECT_EQ(header(r, "Content-Security-Policy"),
                  "frame-ancestors 'none'; object-src 'none'; base-uri 'self'; form-action 'self'");
        EXPECT_EQ(header(r, "Cross-Origin-Opener-Policy"), "same-origin");
    }
    auto head = c.Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_THAT(head->get_header_value("Content-Type"), HasSubstr("text/html"));
    // A route's path with another method is left to the static files, which refuse it.
    auto post = c.Post("/api/config", "", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 404);
}

// One visitor may make 600 API requests, and the 601st is answered with 429. The assertions inside
// the loop stop the test at the first early refusal and name the request it came at.
TEST(Server, ServerModeLimitsApiRequestsPerClientKey) {
    ServerProcess server({.env = {{"KORVANT_MODE", "server"}}});
    auto c = server.client();
    httplib::Headers visitor = {{"X-Real-IP", "203.0.113.7"}, {"X-Forwarded-For", "198.51.100.1"}};
    for (int i = 0; i < 600; ++i) {
        auto r = c.Get("/api/ads", visitor);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << "request " << i + 1;
    }
    auto refused = c.Get("/api/ads", visitor);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(json::parse(refused->body)["error"],
              "Zu viele Anfragen – bitte kurz warten und erneut versuchen.");
    // The refusal does not carry the no-store of ordinary /api/ answers, but it does carry the
    // security headers.
    EXPECT_EQ(header(refused, "Cache-Control"), "<none>");
    EXPECT_EQ(header(refused, "X-Content-Type-Options"), "nosniff");

    // Image requests are counted apart; the health probe is never limited; another
    // address is another visitor, whatever the forwarding header claims.
    auto img = c.Get("/api/img", visitor);
    ASSERT_TRUE(img);
    // Only the absence of a 429 is checked, since the request names no image and its own status is
    // not the point here.
    EXPECT_NE(img->status, 429);
    auto health = c.Get("/healthz", visitor);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto other =
        c.Get("/api/ads", {{"X-Real-IP", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.7"}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    // IPv6 visitors count by their /64 network.
    for (int i = 0; i < 600; ++i) {
        // The remainder spreads the requests over 50 addresses, ::1 to ::50, with 12 requests
        // each. None comes near 600 alone, so the limit is reached only if the whole network
        // shares one count.
        std::string ip = "2001:db8:1:2::" + std::to_string(i % 50 + 1);
        ASSERT_EQ(c.Get("/api/ads", {{"X-Real-IP", ip}})->status, 200) << i;
    }
    // This address was not used before but shares the first four groups, 2001:db8:1:2, with the
    // loop's addresses, so it meets their full count. The next one differs in the fourth group (3
    // instead of 2) and starts a count of its own.
    EXPECT_EQ(c.Get("/api/ads", {{"X-Real-IP", "2001:db8:1:2:ffff::9"}})->status, 429);
    EXPECT_EQ(c.Get("/api/ads", {{"X-Real-IP", "2001:db8:1:3::1"}})->status, 200);
}

// 650 requests are 50 more than server mode lets one visitor make, all under the same X-Real-IP,
// and every one must succeed.
TEST(Server, LocalModeNeverLimitsAndIgnoresXRealIp) {
    ServerProcess server;
    auto c = server.client();
    for (int i = 0; i < 650; ++i) {
        auto r = c.Get("/api/ads", {{"X-Real-IP", "203.0.113.7"}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << "request " << i + 1;
    }
}

TEST(Server, ConfigInLocalMode) {
    // The ads are switched on in the settings on purpose: local mode must still report them as
    // disabled, and without the slots.
    ServerProcess server({.settings_json = R"({"ads": {"enabled": true, "slots": {"top": "x"}}})"});
    auto r = server.client().Get("/api/config");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto body = ordered_json::parse(r->body);
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) keys.push_back(k);
    // ordered_json keeps the members as they came in the answer, so ElementsAre checks their order
    // as well as their names. A new member has to be added here at its exact place.
    EXPECT_THAT(keys, ::testing::ElementsAre("mode", "desktop", "output_dir", "ffmpeg",
                                             "libreoffice", "ads", "download", "convert",
                                             "max_upload_mb", "ytdlp", "limits", "platforms",
                                             "imprint_url", "privacy_url", "download_program_url"));
    EXPECT_EQ(body["mode"], "local");
    EXPECT_EQ(body["desktop"], false);
    EXPECT_EQ(body["output_dir"], server.output_dir().string());
    EXPECT_EQ(body["ffmpeg"], true);
    EXPECT_EQ(body["libreoffice"], true);
    EXPECT_EQ(body["ads"], json::parse(R"({"enabled": false})"));
    // Comparing the dumped text pins the order of the formats and qualities too, not just which
    // ones there are.
    EXPECT_EQ(
        body["download"].dump(),
        R"({"audio_formats":["mp3","m4a","flac","wav","opus"],"video_formats":["mp4","mkv","webm"],)"
        R"("audio_qualities":["320","256","192","128"],)"
        R"("video_qualities":["best","2160","1440","1080","720","480","360"]})");
    EXPECT_EQ(body["convert"]["video"].size(), 17u);
    EXPECT_EQ(body["convert"]["document"].front(), "pdf");  // LibreOffice is installed
    EXPECT_TRUE(body["convert"].contains("_inputs"));
    EXPECT_EQ(body["max_upload_mb"], 2048);
    EXPECT_EQ(body["ytdlp"]["active"], engine_version());
    EXPECT_TRUE(body["ytdlp"]["pending"].is_null());
}

/// An ffmpeg in front of the real one whose encoder listing waits until the test lets
/// it go (at most a minute): the start's probe is then still running.
class HeldProbe {
  public:
    // The folder has to exist before the script is written into it, because opening an output
    // stream creates no directories.
    HeldProbe() {
        fs::create_directories(dir_.path() / "bin");
        write_script();
    }
    /// The server's environment with this ffmpeg found first.
    std::map<std::string, std::string> env() const {
        // The own folder comes first, so a search for ffmpeg finds the script before the real
        // program. The rest of PATH stays, so other programs are still found. PATH must be set in
        // the environment of the tests.
        return {{"PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")}};
    }
    /// Waits until a probe has asked for the listing.
    bool asked() const {
        // Looks up to 600 times, 100 ms apart, which makes about a minute. The file is checked
        // once more after the loop, so the result tells a timeout from a success.
        for (int i = 0; i < 600 && !fs::exists(dir_.path() / "asked"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return fs::exists(dir_.path() / "asked");
    }
    // The script tests only whether the file exists, so its content has no meaning. The temporary
    // stream is closed at the end of the statement.
    void release() const { std::ofstream(dir_.path() / "released").put('\n'); }
    // Must run before the server starts. Both marks are removed: a leftover "released" would let
    // the next probe straight through, and a leftover "asked" would make asked() answer for the
    // run before. Removing a file that isn't there is no error, so the first run needs no special
    // case.
    void hold() const {
        fs::remove(dir_.path() / "released");
        fs::remove(dir_.path() / "asked");
    }
    bool released() const { return fs::exists(dir_.path() / "released"); }
    /// Writes the program anew: another binary as far as its identity goes.
    void write_script() const {
        fs::path program = dir_.path() / "bin" / "ffmpeg";
        // Deleting first makes the script a new file instead of new content in the old one.
        fs::remove(program);
        std::string d = dir_.path().string();
        // Only a call with -encoders among its arguments leaves the "asked" mark and waits, 600
        // times 0.1 s at most; other calls go straight on. The exec at the end hands over all
        // arguments unchanged, so output and exit code are those of the real ffmpeg.
        std::ofstream(program) << "#!/bin/sh\n"
                               << "for a in \"$@\"; do [ \"$a\" = -encoders ] && held=1; done\n"
                               << "if [ -n \"$held\" ]; then\n"
                               << "  : > '" << d << "/asked'\n"
                               << "  n=0; while [ ! -e '" << d << "/released' ] && [ $n -lt 600 ];"
                               << " do sleep 0.1; n=$((n+1)); done\n"
                               << "fi\n"
                               << "exec /usr/bin/ffmpeg \"$@\"\n";
        // A stream creates the file without the right to execute it, so this is needed before the
        // server can start the script.
        fs::permissions(program, fs::perms::owner_all);
    }

  private:
    TempDir dir_;
};

// The three runs build on each other and must keep their order. They share one root, so what one
// server stored about the encoders is there for the next, and each server is gone before the
// following one starts.
TEST(Server, ConfigAnswersWhileTheEncoderProbeRunsFromTheLastRunsAnswer) {
    HeldProbe ffmpeg;
    TempDir root;
    auto config = [](ServerProcess& s) {
        auto r = s.client().Get("/api/config");
        EXPECT_TRUE(r && r->status == 200);
        return r ? ordered_json::parse(r->body) : ordered_json();
    };
    // WebP serves as the sign that the encoders are known: it is missing from the image formats as
    // long as no probe's answer can be used.
    auto offers_webp = [](const ordered_json& c) {
        const auto& image = c["convert"]["image"];
        return std::find(image.begin(), image.end(), "webp") != image.end();
    };
    struct Run {
        const char* what;
        bool new_binary;
        bool webp_while_held;  ///< the answer before the probe is done
    };
    const Run runs[] = {
        // Nothing known yet: only what needs no encoder is offered.
        {"first start", false, false},
        // The same binary: the last run's answer stands until the probe is done.
        {"second start", false, true},
        // Another binary in its place: its answer is not known yet.
        {"after an ffmpeg update", true, false},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        // The gate is closed before the start, since the probe begins with the server. Waiting for
        // asked() afterwards makes sure the configuration is read while the listing is held, not
        // before the probe has begun.
        ffmpeg.hold();
        if (run.new_binary) ffmpeg.write_script();
        ServerProcess s({.env = ffmpeg.env(), .root = root.path()});
        ASSERT_TRUE(ffmpeg.asked());
        ordered_json held = config(s);
        EXPECT_FALSE(ffmpeg.released());
        std::vector<std::string> keys;
        for (auto& [k, v] : held.items()) keys.push_back(k);
        EXPECT_THAT(keys, ::testing::ElementsAre(
                              "mode", "desktop", "output_dir", "ffmpeg", "libreoffice", "ads",
                              "download", "convert", "max_upload_mb", "ytdlp", "limits",
                              "platforms", "imprint_url", "privacy_url", "download_program_url"));
        EXPECT_EQ(held["ffmpeg"], true);
        // The nine audio formats are offered in all three runs, also in the two where nothing is
        // known about the encoders yet.
        EXPECT_EQ(held["convert"]["audio"].size(), 9u);
        EXPECT_EQ(offers_webp(held), run.webp_while_held);

        // Once the probe is done, its own answer counts.
        ffmpeg.release();
        bool webp = false;
        // The server takes up the probe's answer some time after the release, so the configuration
        // is asked again until WebP appears, up to 600 times. In the second run it is already
        // there at the first question.
        for (int i = 0; i < 600 && !webp; ++i) {
            webp = offers_webp(config(s));
            if (!webp) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(webp);
    }
}

TEST(Server, ConfigAndAdsInServerMode) {
    // The extra member "note" and the comparison of dumped text show that the ads block is handed
    // on as it stands in the settings, in its order and with members the server has no use for.
    const char* ads = R"({"enabled": true, "slots": {"top": "x"}, "note": 1})";
    ServerProcess server({.env = {{"KORVANT_MODE", "server"}},
                          .settings_json = std::string(R"({"ads": )") + ads + "}"});
    auto c = server.client();
    auto config = ordered_json::parse(c.Get("/api/config")->body);
    EXPECT_EQ(config["mode"], "server");
    EXPECT_TRUE(config["output_dir"].is_null());
    EXPECT_EQ(config["ads"].dump(), ordered_json::parse(ads).dump());
    EXPECT_EQ(config["max_upload_mb"], 500);
    EXPECT_EQ(ordered_json::parse(c.Get("/api/ads")->body).dump(), ordered_json::parse(ads).dump());

    // With ads disabled, the slots are left out of both answers and only the switch remains.
    ServerProcess off({.env = {{"KORVANT_MODE", "server"}},
                       .settings_json = R"({"ads": {"enabled": false, "slots": {"top": "x"}}})"});
    EXPECT_EQ(json::parse(off.client().Get("/api/config")->body)["ads"],
              json::parse(R"({"enabled": false})"));
    EXPECT_EQ(json::parse(off.client().Get("/api/ads")->body),
              json::parse(R"({"enabled": false})"));
}

/// A stand-in for the desktop's opener on PATH that writes down what it was asked.
struct FakeOpener {
    TempDir dir;
    FakeOpener() {
        // The script appends each argument on a line of its own, so several calls add up in one
        // file and can be compared as a whole.
        write_text(dir / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (dir / "calls").string() + "\"\n");
        fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    }
    std::string path_env() const { return dir.path().string() + ":" + std::getenv("PATH"); }
    /// What the opener was asked, once it has written a whole line: the file appears
    /// before the shell has written into it.
    std::string calls() const {
        std::string text;
        // Waits up to 250 times 20 ms, five seconds in all, and stops at the first text that ends
        // in a line break. After that it returns whatever there is, possibly nothing, and the
        // caller's comparison shows it.
        for (int i = 0; i < 250; ++i) {
            std::ifstream in(dir / "calls");
            text.assign(std::istreambuf_iterator<char>(in), {});
            if (!text.empty() && text.back() == '\n') break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return text;
    }
};

TEST(Server, OpenFolderAcceptsOnlyPathsInsideTheOutputFolder) {
    FakeOpener opener;
    ServerProcess server({.env = {{"PATH", opener.path_env()}}});
    auto c = server.client();
    fs::create_directories(server.output_dir() / "sub");
    write_text(server.output_dir() / "sub" / "song.mp3", "x");
    write_text(server.root() / "secret.txt", "x");
    // The link lies inside the output folder but leads to the root. By its spelling,
    // escape/secret.txt is inside; only resolving the link shows that it is not.
    fs::create_symlink(server.root(), server.output_dir() / "escape");

    struct Case {
        std::string path;
        int status;
    } cases[] = {
        {(server.root() / "secret.txt").string(), 400},
        {(server.output_dir() / ".." / "secret.txt").string(), 400},
        {(server.output_dir() / "escape" / "secret.txt").string(), 400},
        {server.root().string(), 400},
        {(server.output_dir() / "sub" / "song.mp3").string(), 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        // The path is encoded so that characters with a meaning in a query can't cut it short or
        // change it.
        auto r = c.Post("/api/open-folder?path=" + httplib::detail::encode_query_param(k.path), "",
                        "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (k.status == 400) {
            EXPECT_EQ(json::parse(r->body)["error"], "Ungültiger Pfad");
        } else {
            EXPECT_EQ(json::parse(r->body), json::parse(R"({"ok": true})"));
        }
    }
    // A file is shown by its folder.
    EXPECT_EQ(opener.calls(), (server.output_dir() / "sub").string() + "\n");
}

TEST(Server, LocalOnlyActionsRefuseInServerMode) {
    ServerProcess server({.env = {{"KORVANT_MODE", "server"}}});
    auto c = server.client();
    auto folder = c.Post("/api/open-folder?path=/etc", "", "application/json");
    ASSERT_TRUE(folder);
    // /etc is outside the output folder and would be a 400 in local mode. The 403 shows that the
    // mode decides before the path does.
    EXPECT_EQ(folder->status, 403);
    EXPECT_EQ(json::parse(folder->body)["error"], "Nur in der lokalen Version verfügbar");
    auto url =
        c.Post("/api/open-url", R"({"url": "https://velunor.app/hilfe"})", "application/json");
    EXPECT_EQ(url->status, 403);
}

TEST(Server, OpenUrlOpensOnlyPagesOfThePublicWebsite) {
    FakeOpener opener;
    // The public address is given with two slashes at its end, and a page written with one is
    // still accepted below. The look-alike velunor.test.evil.example begins with the same text as
    // the address, so comparing without the closing slash would let it in. An object without a url
    // gets 400; a url of the wrong type, or a body that is no JSON object, gets 422.
    ServerProcess server(
        {.env = {{"PATH", opener.path_env()}, {"KORVANT_PUBLIC_URL", "https://velunor.test//"}}});
    auto c = server.client();
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {R"({"url": "https://velunor.test"})", 400},
        {R"({"url": "https://velunor.test.evil.example/x"})", 400},
        {R"({})", 400},
        {R"({"url": 5})", 422},
        {R"({"url": ["https://velunor.test/x"]})", 422},
        {R"([1])", 422},
        {R"(not json)", 422},
        {R"({"url": "https://velunor.test/hilfe?x=1"})", 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body);
        auto r = c.Post("/api/open-url", k.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (k.status == 400) {
            EXPECT_EQ(json::parse(r->body)["error"], "Adresse nicht erlaubt");
        }
    }
    EXPECT_EQ(opener.calls(), "https://velunor.test/hilfe?x=1\n");
}

TEST(Server, OversizedBodyOnAPlainRouteIsRefusedAndTheConnectionClosed) {
    ServerProcess server;
    httplib::Client c("127.0.0.1", server.port());
    // 3 MiB, that is 3145728 bytes, to a route that expects only a short JSON document.
    std::string big(3 * 1048576, 'x');
    auto r = c.Post("/api/open-url", big, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // With the connection closed, no unread rest of the body can be taken for the beginning of
    // another request.
    EXPECT_EQ(r->get_header_value("Connection"), "close");
    // The server is still fine for the next request.
    EXPECT_EQ(server.client().Get("/healthz")->status, 200);
}

TEST(Server, StartStopsOnABadNumberAndNamesIt) {
    TempDir dir;
    struct Case {
        std::string var, value;
    } cases[] = {{"KORVANT_PARALLEL", ""},
                 {"KORVANT_PARALLEL_CONVERT", "zwei"},
                 {"KORVANT_MAX_UPLOAD_MB", "1.5"},
                 {"KORVANT_FILE_TTL_HOURS", "lang"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.var);
        // Data and output go to a temporary folder, so the run touches no real one. An empty value
        // counts as a bad number and not as unset, and is quoted as '' in the message. 1.5 is
        // refused because the upload limit takes whole numbers only.
        RunResult r = run_server_once({{"KORVANT_DATA", (dir / "d").string()},
                                       {"KORVANT_OUTPUT", (dir / "o").string()},
                                       {k.var, k.value}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.err, HasSubstr(k.var));
        EXPECT_THAT(r.err, HasSubstr("'" + k.value + "'"));
    }
}

TEST(Server, BrokenSettingsFileKeepsTheDefaults) {
    // The text is no valid JSON. The server must start all the same, with the ads at their default
    // of disabled, and say in its output that the file could not be read.
    ServerProcess server({.env = {{"KORVANT_MODE", "server"}}, .settings_json = "{kaputt"});
    EXPECT_EQ(json::parse(server.client().Get("/api/ads")->body),
              json::parse(R"({"enabled": false})"));
    EXPECT_THAT(server.output(), HasSubstr("settings.json konnte nicht gelesen werden: "));
}

}  // namespace
}  // namespace velunor::testing
