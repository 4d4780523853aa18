// What the public website tells its visitors: its limits and pages in /api/config,
// which links of a paste it refuses, and a page for an address it does not have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace velunor::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// No engine update check may leave the machine: the package index is a closed port.
const std::string QUIET = R"("package_index": "http://127.0.0.1:9/pypi")";
const char* REFUSAL =
    "Auf der Website gehen nur Links von YouTube, SoundCloud, Instagram und TikTok. Für andere "
    "Seiten gibt es das Programm zum Download.";

ServerSetup server_mode(const std::string& settings, std::map<std::string, std::string> env = {}) {
    env["KORVANT_MODE"] = "server";
    return {.env = std::move(env), .settings_json = "{" + QUIET + settings + "}"};
}

ordered_json config_of(const ServerProcess& s) {
    auto r = s.client().Get("/api/config");
    EXPECT_TRUE(r && r->status == 200);
    return r ? ordered_json::parse(r->body) : ordered_json();
}

TEST(PublicSite, ConfigTellsTheLimitsPlatformsAndPagesOfTheWebsite) {
    ServerProcess s(server_mode(
        R"(, "allowed_hosts": ["youtube.com", "youtu.be", "SoundCloud.com", "media.example"],)"
        R"( "imprint_url": "https://betreiber.example/impressum",)"
        R"j( "privacy_url": "javascript:alert(1)",)j"
        R"( "download_program_url": " https://velunor.example/download ")",
        {{"KORVANT_FILE_TTL_HOURS", "2.5"}}));
    ordered_json c = config_of(s);
    std::vector<std::string> keys;
    for (auto& [k, v] : c.items()) keys.push_back(k);
    // The members every client knows stay first and as they were.
    EXPECT_THAT(keys, ::testing::ElementsAre("mode", "desktop", "output_dir", "ffmpeg",
                                             "libreoffice", "ads", "download", "convert",
                                             "max_upload_mb", "ytdlp", "limits", "platforms",
                                             "imprint_url", "privacy_url", "download_program_url"));
    EXPECT_EQ(c["max_upload_mb"], 500);
    EXPECT_EQ(c["limits"].dump(),
              R"({"links_per_add":25,"open_downloads":25,"playlist_max":25,)"
              R"("max_duration_minutes":300,"max_filesize_mb":3072,"file_ttl_hours":2.5})");
    EXPECT_EQ(c["platforms"], json::parse(R"(["YouTube", "SoundCloud", "media.example"])"));
    EXPECT_EQ(c["imprint_url"], "https://betreiber.example/impressum");
    EXPECT_EQ(c["download_program_url"], "https://velunor.example/download");
    // A page that is no web address is left out, and the log says which setting.
    EXPECT_TRUE(c["privacy_url"].is_null());
    EXPECT_TRUE(s.wait_log("privacy_url ist keine http(s)-Adresse"));
    EXPECT_THAT(s.log(), ::testing::Not(HasSubstr("imprint_url ist keine")));

    // The defaults: the four platforms, 6 hours; no pages.
    ServerProcess plain(server_mode(""));
    ordered_json d = config_of(plain);
    EXPECT_EQ(d["platforms"], json::parse(R"(["YouTube", "SoundCloud", "Instagram", "TikTok"])"));
    EXPECT_EQ(d["limits"]["file_ttl_hours"], 6.0);
    EXPECT_TRUE(d["imprint_url"].is_null());
    EXPECT_TRUE(d["download_program_url"].is_null());

    // The local program has no such limits and keeps its files.
    ServerProcess local(
        {.settings_json = "{" + QUIET + R"(, "imprint_url": "http://a.example/i"})"});
    ordered_json l = config_of(local);
    for (auto& [name, value] : l["limits"].items()) EXPECT_TRUE(value.is_null()) << name;
    EXPECT_EQ(l["limits"].size(), 6u);
    EXPECT_TRUE(l["platforms"].is_null());
    EXPECT_EQ(l["imprint_url"], "http://a.example/i");
}

TEST(PublicSite, AMixedPasteIsRefusedWholeAndNamesTheRefusedLinks) {
    ServerProcess s(server_mode(""));
    auto add = [&](const json& urls) {
        json body = {{"urls", urls}, {"kind", "audio"}};
        return s.client().Post("/api/downloads", {{"X-Client-Id", "client-public"}}, body.dump(),
                               "application/json");
    };
    struct Case {
        json urls;
        json refused;
    } cases[] = {
        {{"https://www.youtube.com/watch?v=abc https://example.org/clip"},
         {"https://example.org/clip"}},
        // Separated by commas, with a piece that is no web link (dropped, not named),
        // a look-alike domain and a second refused one, in their order.
        {{"https://evil-youtube.com/x, notalink", "https://soundcloud.com/a/b", "http://x.test/"},
         {"https://evil-youtube.com/x", "http://x.test/"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.urls.dump());
        auto r = add(k.urls);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_THAT(r->get_header_value("Content-Type"), HasSubstr("application/json"));
        ordered_json body = ordered_json::parse(r->body);
        EXPECT_EQ(body["error"], REFUSAL);
        EXPECT_EQ(body.begin().key(), "error");
        EXPECT_EQ(body["refused"], k.refused);
    }
    // Nothing of either paste went in.
    auto list = s.client().Get("/api/downloads", {{"X-Client-Id", "client-public"}});
    ASSERT_TRUE(list);
    EXPECT_EQ(json::parse(list->body), json::array());
}

TEST(PublicSite, AnUnknownAddressGetsAPageWhileTheApiKeepsItsJson) {
    ServerProcess s;
    auto c = s.client();
    for (const char* path : {"/nirgends", "/alt/tief/seite.html", "/foo.js", "/api"}) {
        SCOPED_TRACE(path);
        auto r = c.Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_THAT(r->body, HasSubstr("<html lang=\"de\">"));
        EXPECT_THAT(r->body, HasSubstr("Seite nicht gefunden"));
        EXPECT_THAT(r->body,
                    HasSubstr("<a class=\"button primary\" href=\"/\">Zur Startseite</a>"));
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r->get_header_value("Content-Security-Policy"),
                  "frame-ancestors 'none'; object-src 'none'; base-uri 'self'; form-action 'self'");
    }
    // What the page links to is there.
    EXPECT_EQ(c.Get("/style.css")->status, 200);
    EXPECT_EQ(c.Get("/icon.svg")->status, 200);

    auto head = c.Head("/nirgends");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    EXPECT_TRUE(head->body.empty());

    // An API path, and another method, answer the JSON document as before.
    for (const char* path : {"/api/nothing", "/api/downloads/x/y/z"}) {
        SCOPED_TRACE(path);
        auto r = c.Get(path, {{"X-Client-Id", "client-public"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(json::parse(r->body), json::parse(R"({"detail": "Not Found"})"));
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    }
    auto post = c.Post("/nirgends", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 404);
    EXPECT_EQ(json::parse(post->body), json::parse(R"({"detail": "Not Found"})"));
}

}  // namespace
}  // namespace velunor::testing
