// The settings a person changes from the interface, through the real server and
// engine against a fake platform: new downloads follow them without a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "support/fake_catalogue.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/server_process.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Changes settings over HTTP and compares the server's answer with settings.json on disk and with
// what a following download does. SettingsTest shares one generated song across the suite and
// builds a fake platform for each test; its static helpers take the server as an argument, so a
// test can run two servers in turn on one root. Order matters within a test: a download shows a
// setting only if it is queued after the change, and the checks that nothing was stored follow the
// refused requests. Server mode stands outside the fixture, because its routes answer 403 before
// media or a platform would matter.
const char* CLIENT = "client-settings";
const char* LOCAL_ONLY = "Nur in der lokalen Version verfügbar";

// Turns an answer into text for a failure message or a match. Parsing is told not to throw, so a
// body that is no JSON, or JSON without an "error" member, comes back raw instead of ending the
// test.
std::string error_of(const httplib::Result& r) {
    if (!r) return "<no answer>";
    json body = json::parse(r->body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : r->body;
}

/// Names in `folder` that contain `part`.
std::vector<std::string> files_named(const fs::path& folder, const std::string& part) {
    std::vector<std::string> names;
    // The iterator throws when the folder is missing, so an expected empty result cannot come from
    // a wrong path.
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.find(part) != std::string::npos) names.push_back(name);
    }
    return names;
}

/// A cookies file as browsers' export extensions write it; `lines` follow the header.
std::string cookie_file(const std::vector<std::string>& lines) {
    std::string text = "# Netscape HTTP Cookie File\n# exported for a test\n\n";
    for (const auto& l : lines) text += l + "\n";
    return text;
}

class SettingsTest : public ::testing::Test {
  protected:
    // Runs once before the first fixture is constructed, which the constructor needs because it
    // dereferences media_.
    static void SetUpTestSuite() {
        media_ = new TempDir;
        make_tone(*media_ / "song.mp3", 2, {"-b:a", "128k"});
    }
    static void TearDownTestSuite() { delete media_; }

    SettingsTest() : platform_(media_->path()) {
        // A video page whose title and channel give the song data when no
        // catalogue answers.
        json page = {{"@context", "https://schema.org"},
                     {"@type", "VideoObject"},
                     {"name", "Artist - Song (Official Video)"},
                     {"contentUrl", platform_.media_url("song.mp3")},
                     {"author", {{"@type", "Person"}, {"name", "ArtistVEVO"}}}};
        // The channel "ArtistVEVO" differs from the artist "Artist" on purpose: a name built with
        // {uploader} can then be told from one built with {artist}.
        platform_.video_page("/watch/abc", page.dump());
    }

    /// Catalogues down, other members the settings must keep.
    static std::string settings_json() {
        // Nothing listens on this port, so catalogue lookups fail at once and the song data has to
        // come from the page itself.
        std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
        return json{{"itunes_api", down},
                    {"deezer_api", down},
                    {"ads", {{"enabled", false}, {"slots", {{"top", "kept"}}}}},
                    {"note", "von Hand"}}
            .dump();
    }
    /// A local server whose output folder the settings may choose.
    static ServerSetup choosable(std::optional<fs::path> root = std::nullopt) {
        // Without KORVANT_OUTPUT the server reports output_dir_fixed as false and accepts a new
        // folder; with it the same request gets 409. Passing a root lets the data outlive one
        // server.
        return {.settings_json = settings_json(), .without = {"KORVANT_OUTPUT"}, .root = root};
    }

    static httplib::Result put(ServerProcess& s, const json& body) {
        return s.client().Put("/api/settings", body.dump(), "application/json");
    }
    static json get(ServerProcess& s) { return json::parse(s.client().Get("/api/settings")->body); }
    // Sends the text as a multipart form with the part name "file", the way a browser submits a
    // chosen file.
    static httplib::Result upload(ServerProcess& s, const std::string& text) {
        httplib::MultipartFormDataItems items{{"file", text, "cookies.txt", "text/plain"}};
        return s.client().Post("/api/settings/cookies", items);
    }
    // A missing settings.json reads as JSON null, on which contains() is false, so checks for an
    // absent member still work without the file.
    static json stored(ServerProcess& s) {
        return json::parse(read_file(s.data_dir() / "settings.json").value_or("null"));
    }

    /// Adds `url` and waits until its job has ended; returns the job.
    static json download(ServerProcess& s, const std::string& url, bool auto_meta) {
        // The answer is an array of jobs; with one URL sent, the job wanted is element 0.
        json body = {{"urls", {url}}, {"kind", "audio"}, {"fmt", "mp3"}, {"auto_meta", auto_meta}};
        auto r = s.client().Post("/api/downloads", {{"X-Client-Id", CLIENT}}, body.dump(),
                                 "application/json");
        // ASSERT macros work only in functions returning void, so this records the failure and the
        // next line leaves by hand. The null returned has no "status" equal to "done", so the
        // caller's own assertion stops the test.
        EXPECT_TRUE(r && r->status == 200) << error_of(r);
        if (!r || r->status != 200) return nullptr;
        std::string id = json::parse(r->body)[0]["id"];
        auto until = std::chrono::steady_clock::now() + 90s;
        // Polls every 100 ms for at most 90 seconds. An "error" job counts as ended too and is
        // returned, so the caller can print its details rather than wait for the timeout.
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& j :
                 json::parse(s.client().Get(std::string("/api/downloads?c=") + CLIENT)->body)) {
                if (j["id"] == id && (j["status"] == "done" || j["status"] == "error")) return j;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "download did not end";
        return nullptr;
    }

    // A static pointer, since the suite's set-up runs without any fixture object; it is freed in
    // TearDownTestSuite.
    static TempDir* media_;
    // New for each test, so the cookies it has seen never come from an earlier test.
    FakePlatform platform_;
};
TempDir* SettingsTest::media_ = nullptr;

// Runs two servers in turn on one root. The inner block ends the first before the second starts,
// and `root` is declared outside it so that the folder survives both.
TEST_F(SettingsTest, NextDownloadLandsInTheChosenFolderUnderThePatternAndARestartKeepsBoth) {
    TempDir root;
    fs::path chosen = root / "home" / "Musik" / "Neu";  // missing: the server creates it
    {
        ServerProcess s(choosable(root.path()));
        json before = get(s);
        EXPECT_EQ(before["filename_pattern"], "{artist} - {title}");
        // The default lies under the test's own home folder, so "~" in the request below resolves
        // there as well and the real home is not touched.
        EXPECT_EQ(before["output_dir"], (root / "home" / "Downloads" / "Velunor").string());
        EXPECT_EQ(before["output_dir_fixed"], false);

        // The default pattern names a song as it always has.
        json first = download(s, platform_.url("/watch/abc"), true);
        ASSERT_EQ(first["status"], "done") << first.dump();
        EXPECT_EQ(first["filename"], "Artist - Song.mp3");

        // "~/Musik/Neu/" should come back as <root>/home/Musik/Neu: the tilde expanded and the
        // trailing slash dropped, which the exact string comparison below insists on.
        auto r = put(s, {{"output_dir", "~/Musik/Neu/"},
                         {"filename_pattern", "{artist}/{uploader} – {title} ({album})"}});
        ASSERT_EQ(r->status, 200) << error_of(r);
        json now = json::parse(r->body);
        EXPECT_EQ(now["output_dir"], chosen.string());
        EXPECT_TRUE(fs::is_directory(chosen));
        EXPECT_EQ(json::parse(s.client().Get("/api/config")->body)["output_dir"], chosen.string());

        // No album: the text around it goes too; the slash from the pattern is made safe.
        json next = download(s, platform_.url("/watch/abc"), true);
        // Traced through the pattern: {artist} gives "Artist", the slash vanishes, {uploader}
        // gives "ArtistVEVO", then " – " and "Song"; " ({album})" drops out with its brackets. A
        // slash that survived would have made a subfolder "Artist".
        ASSERT_EQ(next["status"], "done") << next.dump();
        EXPECT_EQ(next["filename"], "ArtistArtistVEVO – Song.mp3");
        EXPECT_TRUE(fs::is_regular_file(chosen / "ArtistArtistVEVO – Song.mp3"));
        // Files of other downloads follow the folder; their names stay the platform's.
        json plain = download(s, platform_.media_url("song.mp3"), false);
        ASSERT_EQ(plain["status"], "done") << plain.dump();
        EXPECT_TRUE(fs::is_regular_file(chosen / plain["filename"].get<std::string>()));

        // Written whole: the members nobody changed are kept as they were.
        json file = stored(s);
        EXPECT_EQ(file["note"], "von Hand");
        EXPECT_EQ(file["ads"]["slots"]["top"], "kept");
        EXPECT_EQ(file["output_dir"], chosen.string());
        EXPECT_EQ(file["filename_pattern"], "{artist}/{uploader} – {title} ({album})");
        // A name with ".tmp-" left in the data folder would mean that a write of the settings did
        // not clean up after itself.
        EXPECT_THAT(files_named(s.data_dir(), ".tmp-"), ::testing::IsEmpty());
    }
    // The same data folder, its settings.json as the first run left it.
    ServerProcess again({.without = {"KORVANT_OUTPUT"}, .root = root.path()});
    json after = get(again);
    EXPECT_EQ(after["output_dir"], chosen.string());
    EXPECT_EQ(after["filename_pattern"], "{artist}/{uploader} – {title} ({album})");
}

// Each case pairs a request body with a part of the message expected for it. The cases share one
// server, and the file is compared once after all of them.
TEST_F(SettingsTest, BadValuesAreRefusedInGermanAndChangeNothing) {
    ServerProcess s(choosable());
    fs::path a_file = s.root() / "a-file";
    write_text(a_file, "x");
    // Taken as raw text, so even a rewrite with the same values in another layout would show as a
    // change.
    const std::string before = read_file(s.data_dir() / "settings.json").value();
    // The two folders that cannot be created fail for different reasons: one has a plain file as
    // its parent, the other lies in /proc, where not even root can make a directory. In the last
    // case the good pattern precedes the bad folder, as json sorts its keys, so applying members
    // one by one would be noticed.
    const std::pair<json, std::string> cases[] = {
        {{{"output_dir", "relativ/ordner"}}, "vollständigen Pfad"},
        {{{"output_dir", ""}}, "Bitte einen Ausgabeordner angeben."},
        {{{"output_dir", a_file.string()}}, "liegt eine Datei, kein Ordner"},
        {{{"output_dir", (a_file / "unter").string()}}, "kann nicht angelegt werden"},
        {{{"output_dir", "/proc/velunor-nie"}}, "kann nicht angelegt werden"},
        {{{"filename_pattern", "{artist} - {titel}"}}, "Unbekanntes Feld im Namensmuster: {titel}"},
        // The tag editor's track number is no field of a download's name.
        {{{"filename_pattern", "{track} {title}"}},
         "Unbekanntes Feld im Namensmuster: {track}. Erlaubt sind {artist}, {title}, {album}, "
         "{uploader}, {year} und {id}."},
        {{{"filename_pattern", "{artist - {title}"}}, "nicht geschlossen"},
        {{{"filename_pattern", "{title}}"}}, "nicht geschlossen"},
        {{{"filename_pattern", "Musik"}}, "mindestens ein Feld"},
        {{{"filename_pattern", ""}}, "mindestens ein Feld"},
        {{{"filename_pattern", 3}}, "muss ein Text sein"},
        {{{"cookies_from_browser", "netscape"}}, "Unbekannter Browser"},
        {{{"farbe", "blau"}}, "Unbekannte Einstellung: farbe"},
        // A good value beside a bad one is not taken either.
        {{{"filename_pattern", "{title}"}, {"output_dir", "relativ"}}, "vollständigen Pfad"},
    };
    for (const auto& [body, reason] : cases) {
        auto r = put(s, body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << body.dump();
        EXPECT_THAT(error_of(r), HasSubstr(reason)) << body.dump();
    }
    EXPECT_EQ(read_file(s.data_dir() / "settings.json").value(), before);
    EXPECT_EQ(get(s)["filename_pattern"], "{artist} - {title}");

    // A browser from the list is taken in any case, and null forgets it again.
    EXPECT_EQ(
        json::parse(put(s, {{"cookies_from_browser", "Firefox"}})->body)["cookies_from_browser"],
        "firefox");
    // Sent as "Firefox", stored as "firefox": the lower-case form is what reaches the file, not
    // just the answer.
    EXPECT_EQ(stored(s)["cookies_from_browser"], "firefox");
    EXPECT_TRUE(
        json::parse(put(s, {{"cookies_from_browser", nullptr}})->body)["cookies_from_browser"]
            .is_null());
}

// The refusal is 409, not 400, because the value itself is fine and only the environment stands
// against it. The folder must not be created on the way, and the other settings stay changeable.
TEST_F(SettingsTest, AnOutputFolderGivenAtStartIsNotChangedHere) {
    ServerProcess s;  // KORVANT_OUTPUT set
    EXPECT_EQ(get(s)["output_dir_fixed"], true);
    auto r = put(s, {{"output_dir", (s.root() / "anders").string()}});
    EXPECT_EQ(r->status, 409);
    EXPECT_THAT(error_of(r), HasSubstr("KORVANT_OUTPUT"));
    EXPECT_FALSE(fs::exists(s.root() / "anders"));
    EXPECT_EQ(put(s, {{"filename_pattern", "{title}"}})->status, 200);
}

TEST_F(SettingsTest, ACookiesFileIsCheckedStoredPrivatelyUsedAndRemoved) {
    ServerProcess s(choosable());
    // Each text breaks one rule: JSON instead of the Netscape format, no header, six columns
    // instead of seven, a word as expiry, a leading dot that disagrees with FALSE in the second
    // column, comments only, and bytes that are no valid UTF-8.
    const std::pair<std::string, std::string> broken[] = {
        {R"([{"domain": "127.0.0.1", "name": "session", "value": "s3cr3t"}])", "JSON-Format"},
        {"127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\ts3cr3t\n", "# Netscape HTTP Cookie File"},
        {cookie_file({"127.0.0.1\tFALSE\t/\tFALSE\t0\tsession"}), "Zeile 4: Erwartet sind 7"},
        {cookie_file({"127.0.0.1\tFALSE\t/\tFALSE\tmorgen\tsession\ts3cr3t"}),
         "Zeile 4: Das Ablaufdatum"},
        {cookie_file({".example.com\tFALSE\t/\tFALSE\t0\ta\tb"}), "Zeile 4: Die zweite Spalte"},
        {cookie_file({"# nur Kommentare"}), "enthält keine Cookies"},
        {std::string("# Netscape HTTP Cookie File\n\xff\xfe\n"), "keine Textdatei"},
    };
    for (const auto& [text, reason] : broken) {
        auto r = upload(s, text);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << text;
        EXPECT_THAT(error_of(r), HasSubstr(reason)) << text;
        // Messages may name the line and column but must not quote the cookie's value, which is a
        // login secret.
        EXPECT_THAT(r->body, ::testing::Not(HasSubstr("s3cr3t")));
    }
    EXPECT_FALSE(fs::exists(s.data_dir() / "cookies.txt"));
    EXPECT_FALSE(stored(s).contains("cookies_file"));
    // 1048577 is 1024 * 1024 + 1, one byte over 1 MiB. The size is answered with 413, unlike the
    // 400 for bad content.
    EXPECT_EQ(upload(s, std::string(1048577, '#'))->status, 413);

    // 4102444800 is a Unix time in the year 2100, 1000 lies minutes after the start of 1970, and
    // an empty expiry does not count as expired. The line starting with "#HttpOnly_" is a cookie,
    // not a comment, and both ".example.com" entries are one website: 3 cookies, 2 websites, 1
    // expired.
    std::string good = cookie_file({"127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tsession\ts3cr3t",
                                    "#HttpOnly_.example.com\tTRUE\t/\tTRUE\t1000\told\tgone",
                                    ".example.com\tTRUE\t/\tFALSE\t\tplain\tvalue"});
    auto r = upload(s, good);
    ASSERT_EQ(r->status, 200) << error_of(r);
    json state = json::parse(r->body)["cookies_file"];
    EXPECT_EQ(state["summary"],
              "3 Cookies für 2 Websites (127.0.0.1, example.com), davon 1 abgelaufen.");
    EXPECT_EQ(state["expired"], 1);
    EXPECT_THAT(r->body, ::testing::Not(HasSubstr("s3cr3t")));
    fs::path file = s.data_dir() / "cookies.txt";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also holds; what remains must be read and
    // write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(stored(s)["cookies_file"], file.string());
    EXPECT_EQ(stored(s)["note"], "von Hand");

    // The next download's requests carry the cookie, at once.
    json done = download(s, platform_.media_url("song.mp3"), false);
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_THAT(platform_.cookies_seen(), ::testing::Contains(HasSubstr("session=s3cr3t")));
    EXPECT_THAT(s.log() + s.output(), ::testing::Not(HasSubstr("s3cr3t")));

    ASSERT_EQ(s.client().Delete("/api/settings/cookies")->status, 200);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(stored(s).contains("cookies_file"));
    EXPECT_EQ(get(s)["cookies_file"]["present"], false);
    // Counted before the second download: if the number is unchanged after it, none of its
    // requests carried a cookie.
    const std::size_t seen = platform_.cookies_seen().size();
    ASSERT_EQ(download(s, platform_.media_url("song.mp3"), false)["status"], "done");
    EXPECT_EQ(platform_.cookies_seen().size(), seen);
}

// The upload holds only the header, which local mode would refuse with 400 for having no cookies.
// Getting 403 here shows that the mode is checked before the content.
TEST(SettingsServerMode, EveryRouteIsRefused) {
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}}});
    httplib::Client c = s.client();
    httplib::MultipartFormDataItems items{{"file", "# Netscape HTTP Cookie File\n", "c.txt", ""}};
    httplib::Result answers[] = {
        c.Get("/api/settings"),
        c.Put("/api/settings", R"({"filename_pattern": "{title}"})", "application/json"),
        c.Post("/api/settings/cookies", items),
        c.Delete("/api/settings/cookies"),
    };
    for (auto& r : answers) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(error_of(r), LOCAL_ONLY);
    }
    EXPECT_FALSE(fs::exists(s.data_dir() / "cookies.txt"));
}

}  // namespace
}  // namespace velunor::testing
