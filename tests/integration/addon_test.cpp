// The add-on routes of the real server: the state in every mode, the actions in
// local mode only, and an attempt that ends on this system with its hint.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_mirror.h"
#include "support/server_process.h"

namespace velunor::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json body_of(const httplib::Result& r) {
    // A missing answer becomes null and a body that is not JSON a discarded value; parse does not
    // throw here.
    return r ? json::parse(r->body, nullptr, false) : json();
}

TEST(AddonServer, StateEverywhereActionsOnlyLocally) {
    ServerProcess server({.env = {{"KORVANT_MODE", "server"}}});
    auto state = server.client().Get("/api/addons/libreoffice");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    json info = body_of(state);
    // The members in the order the interface expects.
    std::vector<std::string> keys;
    // The plain json type sorts its keys by name, so the body is parsed a second time with
    // ordered_json, which keeps them as sent.
    auto ordered = nlohmann::ordered_json::parse(state->body);
    for (auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "progress", "error", "size", "installed",
                                              "supported"}));
    EXPECT_EQ(info["supported"], false);
    EXPECT_EQ(info["progress"], 0);
    // "other" is no known action, yet it gets 403 like the rest: in server mode the mode is
    // checked before the action's name. In local mode an unknown action gets 400.
    for (const char* action : {"install", "cancel", "other"}) {
        auto r = server.client().Post(std::string("/api/addons/libreoffice/") + action, "",
                                      "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << action;
        EXPECT_EQ(body_of(r)["error"], "Nur in der lokalen Version verfügbar");
    }
}

TEST(AddonServer, LocalInstallEndsWithTheLinuxHint) {
    FakeMirror mirror;
    mirror.listing(R"(<a href="24.8.4/">24.8.4/</a><a href="24.8.10/">24.8.10/</a>)");
    // Points the server at the fake mirror, so the attempt reads the listing above and its
    // requests can be checked afterwards.
    json settings = {{"libreoffice_mirror", mirror.base_url()}};
    ServerProcess local({.env = {{"KORVANT_MODE", "local"}}, .settings_json = settings.dump()});

    auto unknown = local.client().Post("/api/addons/libreoffice/upgrade", "", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(body_of(unknown)["error"], "Unbekannte Aktion");

    auto started = local.client().Post("/api/addons/libreoffice/install", "", "application/json");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200);
    json info = body_of(started);
    for (const char* key : {"status", "progress", "error", "size", "installed", "supported"}) {
        EXPECT_TRUE(info.contains(key)) << key;
    }
    // The attempt runs on after the answer, so the state is polled until an error appears: at most
    // 200 rounds of 50 ms, about 10 seconds. If none comes, the loop just ends and the check of
    // the hint fails.
    for (int i = 0; i < 200 && info["error"] == ""; ++i) {
        std::this_thread::sleep_for(50ms);
        info = body_of(local.client().Get("/api/addons/libreoffice"));
    }
    EXPECT_EQ(info["error"], "Unter Linux bitte LibreOffice über die Paketverwaltung installieren");
    // LibreOffice of this machine, when there is one, is reported whatever the attempt did.
    EXPECT_EQ(info["status"], info["installed"] == true ? "installed" : "error");
    // Exactly one request: the attempt read the listing and ended before it asked for either
    // version's folder.
    EXPECT_EQ(mirror.paths(), std::vector<std::string>{"/libreoffice/stable/"});

    // Cancelling an attempt that has already ended is accepted and must leave its error in place.
    auto cancel = local.client().Post("/api/addons/libreoffice/cancel", "", "application/json");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 200);
    EXPECT_EQ(body_of(cancel)["error"], info["error"]);
}

}  // namespace
}  // namespace velunor::testing
