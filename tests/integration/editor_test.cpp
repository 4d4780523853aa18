// The tag editor through the real velunor-server: uploads of every audio family,
// sessions owned by their client, saves with covers from a file or a picture server
// over real HTTPS, renames (also by a name pattern), where a save ends up in each mode,
// downloads edited in place, albums saved file by file, the catalogue search, and
// sessions and files expiring in the maintenance loop.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "core/http_client.h"
#include "core/process.h"
#include "support/fake_catalogue.h"
#include "support/fake_pictures.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/server_process.h"
#include "support/test_ca.h"
#include "tags/tags.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ordered = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Owner of every session the helpers below open unless a test passes another id. It travels as the
// X-Client-Id header on POST requests and as the `c` query parameter on GET requests, so both ways
// of naming the owner are exercised.
const char* CLIENT = "client-editor";
const char* OTHER = "client-someone-else";
// One text for three situations: a session of another client, an id that never existed, and a
// session the maintenance loop has ended. Tests compare against it to show that these cannot be
// told apart.
const char* NO_SESSION = "Datei nicht gefunden – bitte neu hochladen";

// Turns any outcome into a string that can be compared or printed. Parsing with exceptions off
// yields a discarded value for a non-JSON body, which is not an object, so the raw body comes back
// and shows up in the failing expectation. A request without a response gives "<no answer>".
std::string error_of(const httplib::Result& r) {
    if (!r) return "<no answer>";
    json body = json::parse(r->body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : r->body;
}

// An empty file name and content type make this a plain form field. Parts that carry a file, such
// as covers, are written out in the tests with a name and a type of their own.
httplib::MultipartFormData field(const std::string& name, const std::string& value) {
    return {name, value, "", ""};
}

// Holds the media shared by a whole suite and the requests the tests repeat. The server is not
// shared: each test starts its own ServerProcess, so settings, sessions and upload limits do not
// carry over from one test to the next.
class EditorTest : public ::testing::Test {
  protected:
    // Runs once per suite, not per test, because encoding is slow. MaintenanceTest inherits it and
    // is a suite of its own, so it runs again there and gives `media_` a fresh folder after the
    // previous one was deleted.
    static void SetUpTestSuite() {
        media_ = new TempDir;
        make_tone(*media_ / "tone.mp3", 1.0);
        // The same single frame is encoded three times, and ffmpeg chooses the picture format by
        // the suffix. The formats differ on purpose: the tests expect PNG to be stored as it is
        // and WebP to be converted.
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=1", "-frames:v", "1",
                (*media_ / "cover.png").string()});
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=1", "-frames:v", "1",
                (*media_ / "cover.jpg").string()});
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=1", "-frames:v", "1",
                (*media_ / "cover.webp").string()});
    }
    static void TearDownTestSuite() { delete media_; }

    // The result is dereferenced unchecked, so `name` has to be one of the files SetUpTestSuite
    // made.
    static std::string bytes(const std::string& name) { return *read_file(*media_ / name); }

    static httplib::Result upload(ServerProcess& s, const std::string& name,
                                  const std::string& content, const char* client = CLIENT) {
        httplib::MultipartFormDataItems items{{"file", content, name, "application/octet-stream"}};
        return s.client().Post("/api/meta/upload", {{"X-Client-Id", client}}, items);
    }
    /// Uploads and returns the payload, failing the test unless it was accepted.
    static ordered open(ServerProcess& s, const std::string& name, const std::string& content) {
        auto r = upload(s, name, content);
        EXPECT_TRUE(r && r->status == 200) << name << ": " << error_of(r);
        // A function with a return value cannot use ASSERT, so a refused upload is recorded as a
        // failure and null JSON is returned. A caller that goes on to convert its "id" to a string
        // then gets a type error from the JSON library, which ends that test. The ordered type
        // keeps the members in the order the server sent them.
        return r && r->status == 200 ? ordered::parse(r->body) : ordered();
    }
    static httplib::Result save(ServerProcess& s, const std::string& sid,
                                httplib::MultipartFormDataItems items,
                                const char* client = CLIENT) {
        return s.client().Post("/api/meta/" + sid + "/save", {{"X-Client-Id", client}}, items);
    }
    static httplib::Result cover(ServerProcess& s, const std::string& sid,
                                 const char* client = CLIENT) {
        return s.client().Get("/api/meta/" + sid + "/cover?c=" + client);
    }

    // Raw pointer because the folder must live from SetUpTestSuite to TearDownTestSuite, which
    // create and delete it; no test may free or replace it.
    static TempDir* media_;
};
TempDir* EditorTest::media_ = nullptr;

TEST_F(EditorTest, UploadOpensEveryAudioFamilyAndRefusesTheRest) {
    ServerProcess s;
    struct Family {
        std::string name;
        std::vector<std::string> encode;
    };
    // An empty `encode` leaves the codec to what the suffix implies. "Song.FLAC" is there to show
    // that the suffix is matched without regard to case while the name itself is kept as uploaded.
    const Family families[] = {
        {"a.mp3", {}},
        {"b.m4a", {"-c:a", "aac"}},
        {"Song.FLAC", {"-f", "flac"}},
        {"d.ogg", {"-c:a", "libvorbis"}},
        {"e.opus", {"-c:a", "libopus"}},
        {"f.wav", {}},
        {"g.aiff", {}},
        {"h.wma", {"-c:a", "wmav2"}},
    };
    TempDir scratch;
    for (const Family& f : families) {
        // ffmpeg picks the container by the suffix; the upper-case one is made apart.
        std::string suffix = fs::path(f.name).extension().string();
        // For "Song.FLAC" this gives ".flac", so the tone is made as "made.flac" and its bytes are
        // then uploaded under the original upper-case name.
        std::transform(suffix.begin(), suffix.end(), suffix.begin(), ::tolower);
        fs::path made = make_tone(scratch / ("made" + suffix), 1.0, f.encode);
        ordered p = open(s, f.name, *read_file(made));
        ASSERT_TRUE(p.is_object()) << f.name;
        // Collected in sequence so that ElementsAre checks the order of the members as well as
        // their presence; with plain `json` the keys would come back sorted and the check would
        // fail.
        std::vector<std::string> members;
        for (const auto& [key, value] : p.items()) members.push_back(key);
        EXPECT_THAT(members, ElementsAre("id", "name", "tags", "has_cover", "in_place", "v"))
            << f.name;
        EXPECT_THAT(p["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
        EXPECT_EQ(p["name"], f.name);
        // The count is the same for every family, so a format that lacks a field still has to
        // report it. The entry `_duration` is one of the 13.
        EXPECT_EQ(p["tags"].size(), 13u) << f.name;
        EXPECT_GT(p["tags"]["_duration"].get<double>(), 0.5) << f.name;
        EXPECT_EQ(p["has_cover"], false);
        EXPECT_EQ(p["in_place"], false);
        EXPECT_TRUE(
            fs::exists(s.data_dir() / "work" / "meta" / p["id"].get<std::string>() / f.name));
    }

    // The two refusals happen at different stages: "song.txt" is turned away with the list of
    // accepted kinds, while "fake.mp3" has an accepted suffix and fails only when its content is
    // read.
    auto text = upload(s, "song.txt", "hello");
    EXPECT_EQ(text->status, 400);
    EXPECT_EQ(error_of(text), "Nur Audiodateien (mp3, m4a, flac, ogg, opus, wav, aiff, wma)");

    auto fake = upload(s, "fake.mp3", "this is no audio at all");
    EXPECT_EQ(fake->status, 400);
    EXPECT_EQ(error_of(fake),
              "Datei konnte nicht gelesen werden: Dateiformat wird für Tags nicht unterstützt");
    // The unreadable upload's session and folder are gone at once.
    std::size_t folders = 0;
    // The eight sessions opened above are still there, so the folder cannot simply be expected to
    // be empty. The loop looks for the refused file by name instead; each `exists` adds 0 or 1.
    for (const auto& entry : fs::directory_iterator(s.data_dir() / "work" / "meta")) {
        folders += fs::exists(entry.path() / "fake.mp3");
    }
    EXPECT_EQ(folders, 0u);
}

TEST_F(EditorTest, AnotherClientsSessionIsAnsweredLikeAMissingOne) {
    ServerProcess s({.env = {{"KORVANT_MODE", "local"}}});
    std::string sid = open(s, "x.mp3", bytes("tone.mp3"))["id"];
    // Has the same shape as a real id, 32 characters from 0-9 and a-f, so what sets it apart from
    // `sid` is that no session carries it.
    std::string unknown(32, 'a');
    // The same requests go to an existing session of somebody else and to one that does not exist.
    // Equal status and text for both mean that a client cannot find out whether an id is in use.
    for (const std::string& id : {sid, unknown}) {
        EXPECT_EQ(error_of(cover(s, id, OTHER)), NO_SESSION);
        auto saved = save(s, id, {field("tags_json", R"({"title": "x"})")}, OTHER);
        EXPECT_EQ(saved->status, 404);
        EXPECT_EQ(error_of(saved), NO_SESSION);
        auto file = s.client().Get("/api/meta/" + id + "/file?c=" + OTHER);
        EXPECT_EQ(file->status, 404);
        EXPECT_EQ(error_of(file), NO_SESSION);
        auto reveal =
            s.client().Post("/api/meta/" + id + "/reveal", {{"X-Client-Id", OTHER}}, "", "");
        EXPECT_EQ(reveal->status, 404);
        EXPECT_EQ(error_of(reveal), NO_SESSION);
    }
    // The owner gets the file under its name.
    auto file = s.client().Get("/api/meta/" + sid + "/file?c=" + CLIENT);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, bytes("tone.mp3"));
    // This overload sends no headers at all. The request names an existing session, yet it is
    // answered with the missing client id and not with NO_SESSION, so the two cases stay
    // distinguishable for the page.
    EXPECT_EQ(error_of(s.client().Post("/api/meta/" + sid + "/save", {field("tags_json", "{}")})),
              "Client-ID fehlt");
}

TEST_F(EditorTest, SaveWritesTagsAndCoversFromAFileOrAnAllowedAddress) {
    TestCa ca;
    FakePictures pictures(ca);
    pictures.serve("/art.webp", "image/webp", bytes("cover.webp"));
    pictures.serve("/page", "image/jpeg", "<html>not a picture</html>");
    pictures.serve("/gone.jpg", "image/jpeg", "", 404);
    // The picture server answers under both names, and only "localhost" is in `cover_hosts` below.
    // The redirect therefore starts at an allowed address and leads to a picture that exists,
    // leaving the forbidden host as the reason for a failure.
    pictures.redirect("/to-elsewhere", pictures.url("127.0.0.1", "/art.webp"));
    // SSL_CERT_FILE makes the server accept certificates of the test CA, without which HTTPS to
    // the picture server would fail. Private addresses have to be permitted because "localhost"
    // resolves to the loopback interface.
    ServerProcess s(
        {.env = {{"SSL_CERT_FILE", ca.ca_file().string()}},
         .settings_json =
             json{{"cover_hosts", {"localhost"}}, {"allow_private_addresses", true}}.dump()});
    ordered p = open(s, "x.mp3", bytes("tone.mp3"));
    std::string sid = p["id"];
    fs::path file = s.data_dir() / "work" / "meta" / sid / "x.mp3";

    // Tags as given; a cover part beats the address, which is not even fetched.
    auto first =
        save(s, sid,
             {field("tags_json", R"({"title": "Lied", "artist": "Band", "year": 2001, "comment": "",
                                               "unknown": "ignored"})"),
              {"cover", bytes("cover.png"), "c.png", "image/png"},
              field("cover_url", pictures.url("localhost", "/art.webp"))});
    ASSERT_EQ(first->status, 200) << error_of(first);
    ordered saved = ordered::parse(first->body);
    EXPECT_EQ(saved["tags"]["title"], "Lied");
    // The year was sent as the JSON number 2001 and comes back as text: numbers are accepted on
    // input, but the payload holds strings.
    EXPECT_EQ(saved["tags"]["year"], "2001");
    EXPECT_EQ(saved["has_cover"], true);
    // The value must not go backwards after a save; an equal one is accepted.
    EXPECT_GE(saved["v"].get<long long>(), p["v"].get<long long>());
    EXPECT_EQ(pictures.hits("/art.webp"), 0);
    auto png = cover(s, sid);
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(png->get_header_value("Cache-Control"), "no-store");
    // Compared byte for byte, so a PNG cover has to be embedded and served without being encoded
    // again.
    EXPECT_EQ(png->body, bytes("cover.png"));

    // A cover part without a file name counts as none: the address is used, and its
    // WebP becomes JPEG.
    auto second = save(s, sid,
                       {field("tags_json", "{}"),
                        {"cover", "", "", "application/octet-stream"},
                        field("cover_url", pictures.url("localhost", "/art.webp"))});
    ASSERT_EQ(second->status, 200) << error_of(second);
    EXPECT_EQ(pictures.hits("/art.webp"), 1);
    auto jpeg = cover(s, sid);
    EXPECT_EQ(jpeg->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(jpeg->get_header_value("Cache-Control"), "no-store");
    // FF D8 FF is how a JPEG begins. `rfind` with position 0 can match only at the very start,
    // which makes it a prefix test that does not scan the whole picture.
    EXPECT_EQ(jpeg->body.rfind("\xFF\xD8\xFF", 0), 0u);
    EXPECT_EQ(tags::read(file).tags["title"], "Lied");  // absent keys leave their fields

    // Values no format keeps as typed are refused before anything is written.
    for (auto [tags_json, error] : {
             std::pair{R"({"title": "Neu", "year": "20x1"})",
                       "Jahr bitte als JJJJ oder JJJJ-MM-TT angeben (z. B. 2021 oder 2021-03-14)."},
             std::pair{R"({"title": "Neu", "track": "14/12"})",
                       "Titelnummer: 14 ist größer als die Anzahl 12."},
         }) {
        // Each request pairs a valid new title with one bad value. If fields were written one
        // after another, the title would already be "Neu" when the bad value is met; the read
        // after the loop shows that it is still "Lied".
        auto bad = save(s, sid, {field("tags_json", tags_json)});
        EXPECT_EQ(bad->status, 400);
        EXPECT_EQ(error_of(bad), error);
    }
    EXPECT_EQ(tags::read(file).tags["title"], "Lied");

    struct Refused {
        std::string address;
        int status;
        std::string error;
    };
    // The status tells the stage. 400 means the address itself was refused: a host that is not
    // listed, or plain http. 502 means an allowed address was fetched without yielding a picture:
    // a 404, HTML labelled as JPEG, or a redirect to a host that is not listed.
    const Refused refused[] = {
        {pictures.url("127.0.0.1", "/art.webp"), 400, "Cover-Adresse nicht erlaubt"},
        {"http://localhost:" + std::to_string(pictures.port()) + "/art.webp", 400,
         "Cover-Adresse nicht erlaubt"},
        {pictures.url("localhost", "/gone.jpg"), 502, "Cover konnte nicht geladen werden"},
        {pictures.url("localhost", "/page"), 502, "Cover konnte nicht geladen werden"},
        {pictures.url("localhost", "/to-elsewhere"), 502, "Cover konnte nicht geladen werden"},
    };
    for (const Refused& r : refused) {
        // A title accompanies every refused address, so the check after the loop also covers the
        // order of work: the cover has to be obtained before any tag is written.
        auto answer = save(
            s, sid, {field("tags_json", R"({"title": "Nie"})"), field("cover_url", r.address)});
        EXPECT_EQ(answer->status, r.status) << r.address;
        EXPECT_EQ(error_of(answer), r.error) << r.address;
    }
    // Nothing of a refused save was written.
    EXPECT_EQ(tags::read(file).tags["title"], "Lied");

    // One byte more than 20 MiB: 20 × 1024 × 1024 is 20,971,520. The size is answered with 413,
    // whereas the small text below, also labelled image/jpeg, gets 400 because its content is no
    // picture.
    auto too_big = save(
        s, sid,
        {field("tags_json", "{}"), {"cover", std::string(20971521, 'x'), "big.jpg", "image/jpeg"}});
    EXPECT_EQ(too_big->status, 413);
    EXPECT_EQ(error_of(too_big), "Cover zu groß");
    auto no_picture =
        save(s, sid, {field("tags_json", "{}"), {"cover", "plain text", "c.jpg", "image/jpeg"}});
    EXPECT_EQ(no_picture->status, 400);

    auto removed = save(s, sid, {field("tags_json", "{}"), field("remove_cover", "true")});
    ASSERT_EQ(removed->status, 200) << error_of(removed);
    EXPECT_EQ(ordered::parse(removed->body)["has_cover"], false);
    auto none = cover(s, sid);
    EXPECT_EQ(none->status, 404);
    EXPECT_EQ(error_of(none), "Kein Cover");

    // Two different failures of the same field: present but not JSON gives 500, and absent
    // altogether gives 422.
    EXPECT_EQ(save(s, sid, {field("tags_json", "not json")})->status, 500);
    EXPECT_EQ(save(s, sid, {field("rename", "true")})->status, 422);

    // The type goes by the first four bytes of the PNG signature; the rest may differ.
    tags::write(file, {}, std::string("\x89PNG but not the rest"));
    EXPECT_EQ(cover(s, sid)->get_header_value("Content-Type"), "image/png");
    // A file that became unreadable under its session is no answer for the visitor.
    write_text(file, "no longer audio");
    EXPECT_EQ(cover(s, sid)->status, 500);
}

TEST_F(EditorTest, RenameFollowsArtistAndTitleAndNeverReplacesAFile) {
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}}});
    ordered p = open(s, "x.MP3", bytes("tone.mp3"));
    std::string sid = p["id"];
    fs::path folder = s.data_dir() / "work" / "meta" / sid;
    // Saves and returns the resulting name. All calls work on the same session, so each one starts
    // from the name the previous one left; reordering them changes the expected names.
    auto renamed = [&](const std::string& tags, const std::string& rename = "true") {
        auto r = save(s, sid, {field("tags_json", tags), field("rename", rename)});
        EXPECT_EQ(r->status, 200) << error_of(r);
        ordered out = ordered::parse(r->body);
        // An upload saved on the public server stays where it is.
        EXPECT_TRUE(out["saved_to"].is_null());
        return out["name"].get<std::string>();
    };
    // Without the rename flag the tags are saved and the name stays. The upper-case suffix of the
    // upload survives this and every rename below.
    EXPECT_EQ(renamed(R"({"artist": "A", "title": "B"})", "false"), "x.MP3");
    EXPECT_EQ(renamed(R"({"artist": "A", "title": "B"})"), "A - B.MP3");
    EXPECT_EQ(renamed(R"({"artist": "", "title": "B"})"), "B.MP3");
    // The two fields are not treated alike. An empty artist leaves the title as the whole name,
    // giving "B.MP3" above, but an empty title gives no new name, so "B.MP3" stays although the
    // artist is now "C".
    EXPECT_EQ(renamed(R"({"artist": "C", "title": ""})"), "B.MP3");
    // A slash belongs to the name ("AC/DC"); it does not cut the name to what follows.
    EXPECT_EQ(renamed(R"({"artist": "A/x", "title": "B?"})"), "A_x - B_.MP3");
    // Put straight into the session's folder to occupy the name that the next save asks for. That
    // save still succeeds and writes its tags, as the artist "Taken" read below shows; the rename
    // alone is left out.
    write_text(folder / "Taken - Name.MP3", "someone else's");
    EXPECT_EQ(renamed(R"({"artist": "Taken", "title": "Name"})"), "A_x - B_.MP3");
    EXPECT_EQ(*read_file(folder / "Taken - Name.MP3"), "someone else's");
    auto file = s.client().Get("/api/meta/" + sid + "/file?c=" + CLIENT);
    EXPECT_EQ(file->status, 200);
    EXPECT_THAT(file->get_header_value("Content-Disposition"), HasSubstr("A_x - B_.MP3"));
    EXPECT_EQ(tags::read(folder / "A_x - B_.MP3").tags["artist"], "Taken");
    // The name is made of the texts as submitted, spaces and all.
    EXPECT_EQ(renamed(R"({"artist": " A", "title": "B "})"), " A - B .MP3");
}

TEST_F(EditorTest, LocalSavesOfAnUploadGoToTheEditedFilesFolder) {
    ServerProcess s({.env = {{"KORVANT_MODE", "local"}}});
    std::string sid = open(s, "lied.mp3", bytes("tone.mp3"))["id"];
    fs::path copy = s.output_dir() / "Bearbeitet" / "lied.mp3";
    // Two saves of one session: the second has to replace the copy made by the first. The listing
    // below would show a further entry if the second save had been stored under a numbered name.
    for (const char* title : {"Erste", "Zweite"}) {
        auto r = save(s, sid, {field("tags_json", json{{"title", title}}.dump())});
        ASSERT_EQ(r->status, 200) << error_of(r);
        EXPECT_EQ(ordered::parse(r->body)["saved_to"], copy.string());
    }
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(copy.parent_path())) copies.push_back(e.path());
    EXPECT_THAT(copies, ElementsAre(copy));
    EXPECT_EQ(tags::read(copy).tags["title"], "Zweite");
    fs::path original = s.data_dir() / "work" / "meta" / sid / "lied.mp3";
    // The copy carries the modification time of the session's file, not the moment of copying.
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(original));
}

TEST_F(EditorTest, ADownloadIsEditedInPlaceAndTheQueueFollowsItsRename) {
    FakePlatform platform(media_->path());
    ServerProcess s({.env = {{"KORVANT_MODE", "local"}}});
    // Queues one download and returns its id, the first element of the answer. With `hold` set the
    // job stays in the queue unfinished, which supplies a download that exists but has no file to
    // edit.
    auto add = [&](bool hold) {
        json body = {{"urls", {platform.media_url("tone.mp3")}},
                     {"kind", "audio"},
                     {"fmt", "mp3"},
                     {"auto_meta", false},
                     {"hold", hold}};
        auto r = s.client().Post("/api/downloads", {{"X-Client-Id", CLIENT}}, body.dump(),
                                 "application/json");
        EXPECT_TRUE(r && r->status == 200) << error_of(r);
        return json::parse(r->body)[0]["id"].get<std::string>();
    };
    // Looks the job up in the owner's list. An unknown id gives null JSON, whose "status" equals
    // neither "done" nor "error", so the loop below simply keeps waiting.
    auto job = [&](const std::string& id) {
        for (const auto& j :
             json::parse(s.client().Get(std::string("/api/downloads?c=") + CLIENT)->body)) {
            if (j["id"] == id) return j;
        }
        return json();
    };
    auto from_download = [&](const std::string& id, const char* client = CLIENT) {
        return s.client().Post("/api/meta/from-download/" + id, {{"X-Client-Id", client}}, "", "");
    };
    std::string held = add(true);
    std::string id = add(false);
    json done;
    // Leaves as soon as the job has ended either way, so a failed download is reported at once
    // with its full record instead of after 90 seconds.
    for (auto until = std::chrono::steady_clock::now() + 90s;
         std::chrono::steady_clock::now() < until;) {
        done = job(id);
        if (done["status"] == "done" || done["status"] == "error") break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(done["status"], "done") << done.dump();

    // A download that is not finished and one that belongs to someone else get the same answer as
    // one that does not exist.
    EXPECT_EQ(error_of(from_download(held)), "Download nicht gefunden");
    EXPECT_EQ(error_of(from_download(id, OTHER)), "Download nicht gefunden");
    auto opened = from_download(id);
    ASSERT_EQ(opened->status, 200) << error_of(opened);
    ordered p = ordered::parse(opened->body);
    EXPECT_EQ(p["in_place"], true);
    EXPECT_EQ(p["name"], done["filename"]);

    auto r = save(
        s, p["id"],
        {field("tags_json", R"({"artist": "Neu", "title": "Name"})"), field("rename", "true")});
    ASSERT_EQ(r->status, 200) << error_of(r);
    fs::path renamed = s.output_dir() / "Neu - Name.mp3";
    EXPECT_EQ(ordered::parse(r->body)["saved_to"], renamed.string());
    EXPECT_TRUE(fs::exists(renamed));
    // A local upload is copied to this folder on saving. Here the file itself was edited and
    // renamed, so the folder must not even have been created.
    EXPECT_FALSE(fs::exists(s.output_dir() / "Bearbeitet"));
    // The queue has to learn the new name, because its own file route is used next: with the old
    // name in the record, the fetch below would look for a file that is gone.
    EXPECT_EQ(job(id)["filename"], "Neu - Name.mp3");
    auto fetched = s.client().Get("/api/downloads/" + id + "/file?c=" + CLIENT);
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, *read_file(renamed));

    // The finished job now points at a file that is there but unreadable, then at one that is
    // missing. Only the second has an explanation for the visitor; the order matters because the
    // file is overwritten before it is removed.
    write_text(renamed, "no longer audio");
    EXPECT_EQ(from_download(id)->status, 500);
    fs::remove(renamed);
    EXPECT_EQ(error_of(from_download(id)),
              "Die Datei wurde gelöscht oder verschoben – über ↻ neu laden");
}

TEST_F(EditorTest, RoutesAreTriedInTheOrderOfTheTable) {
    ServerProcess s;
    // Both `from-download/{job_id}` and `{sid}/save` take this path; the first one in
    // the table answers, although the second one receives uploads.
    auto r = s.client().Post("/api/meta/from-download/save", {{"X-Client-Id", CLIENT}}, "", "");
    // Taken as `{sid}/save`, the path would address a session called "from-download"; taken as
    // `from-download/{job_id}`, it asks for a download called "save". Both would end without
    // success, so it is the text that shows which route answered.
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(error_of(r), "Download nicht gefunden");
}

TEST_F(EditorTest, EachVisitorOfThePublicWebsiteHoldsFewUploadsAtOnce) {
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}}});
    // The client id is the same in every request and only X-Real-IP changes. The limit therefore
    // has to count by address, and a visitor cannot get round it by inventing new client ids.
    auto upload_from = [&](const std::string& address) {
        httplib::MultipartFormDataItems items{
            {"file", bytes("tone.mp3"), "x.mp3", "application/octet-stream"}};
        return s.client().Post("/api/meta/upload",
                               {{"X-Client-Id", CLIENT}, {"X-Real-IP", address}}, items);
    };
    // Ten sessions are left open and the eleventh upload is refused. The folder count below stays
    // at 10, so the refused one leaves nothing behind, and a second address still gets its turn.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(upload_from("10.0.0.1")->status, 200) << i;
    auto refused = upload_from("10.0.0.1");
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(error_of(refused),
              "Zu viele offene Dateien im Tag-Editor – bitte später erneut versuchen.");
    EXPECT_EQ(std::distance(fs::directory_iterator(s.data_dir() / "work" / "meta"), {}), 10);
    EXPECT_EQ(upload_from("10.0.0.2")->status, 200);
}

TEST_F(EditorTest, AFullDiskDuringAnUploadIsToldAndLeavesNothing) {
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}}});
    // A file-size limit on the server stands in for a disk that fills while the
    // upload is written.
    rlimit limit{};
    // Reads the limits first so that the hard limit is passed back unchanged; only the soft limit
    // is lowered. The order matters, since a zeroed structure would set the hard limit to 0 as
    // well.
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = 256 * 1024;
    // The limit is 256 KiB and the upload 3 MiB, so writing fails partway. The kernel also sends
    // SIGXFSZ, which ends a process by default; getting an answer at all shows that the server
    // survives it.
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    auto r = upload(s, "big.mp3", std::string(3 << 20, 'x'));
    EXPECT_EQ(r->status, 507);
    EXPECT_EQ(error_of(r),
              "Auf dem Server ist gerade kein Platz frei – bitte später erneut versuchen.");
    fs::path meta = s.data_dir() / "work" / "meta";
    // Either state is fine: the folder was never created, or it was created and the session's part
    // of it removed again.
    EXPECT_TRUE(!fs::exists(meta) || fs::is_empty(meta));
}

/// The peak and current resident memory of a process, in kB, from /proc.
std::pair<long, long> memory_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long peak = 0, now = 0;
    for (std::string line; std::getline(status, line);) {
        // The prefix is six characters long, so `substr(6)` leaves something like "   51200 kB";
        // `stol` skips the blanks and stops at the unit, giving 51200. If the process is gone, no
        // line is read and both values stay 0.
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
        if (line.rfind("VmRSS:", 0) == 0) now = std::stol(line.substr(6));
    }
    return {peak, now};
}

TEST_F(EditorTest, AFileThatMakesTagLibWorkHardCostsTheServerNothing) {
    ServerProcess s({.env = {{"KORVANT_MODE", "local"}}});
    const std::string costly = costly_wma();
    // One ordinary upload before measuring, so that memory the server needs once for its first
    // file is not charged to the costly ones.
    ASSERT_EQ(upload(s, "warm.mp3", bytes("tone.mp3"))->status, 200);
    auto [peak_before, before] = memory_of(s.pid());
    // TagLib makes 65,535 attributes of each (some 60 MB, seconds of work); in the
    // server itself four at once held 250 MB, and kept it.
    for (int round = 0; round < 2; ++round) {
        // Four uploads run at the same time in each round. The second round would add to the first
        // if memory were kept, which the resident size measured at the end would show.
        std::vector<std::thread> visitors;
        for (int i = 0; i < 4; ++i) {
            visitors.emplace_back([&] {
                auto r = upload(s, "costly.wma", costly);
                ASSERT_TRUE(r);
                // Read within the bounds, or refused at them on a very busy machine.
                EXPECT_TRUE(r->status == 200 || r->status == 400) << r->status << r->body;
                if (r->status == 400) {
                    EXPECT_EQ(error_of(r),
                              "Datei konnte nicht gelesen werden: Die Datei ist "
                              "beschädigt oder zu aufwendig zu lesen");
                }
            });
        }
        for (auto& t : visitors) t.join();
    }
    auto [peak, after] = memory_of(s.pid());
    // The values are in kB, so 100 * 1024 stands for 100 MiB. VmHWM only rises, which makes it
    // catch a short spike that is over by the time of reading; the resident size below catches
    // memory that was kept.
    EXPECT_LT(peak - peak_before, 100 * 1024) << "peak " << peak_before << " -> " << peak;
    EXPECT_LT(after - before, 100 * 1024) << "resident " << before << " -> " << after;
    EXPECT_EQ(s.client().Get("/healthz")->status, 200);
}

TEST_F(EditorTest, LookupSearchesBothCataloguesWithCutTexts) {
    FakeCatalogue itunes, deezer;
    // One catalogue returns exactly what is searched for and the other something unrelated. Both
    // hits must appear in the merged list, with the matching one first and scored strictly higher.
    itunes.answer(
        "/search",
        json{{"resultCount", 1},
             {"results",
              {{{"artistName", "Band"}, {"trackName", "Lied"}, {"collectionName", "Album"}}}}}
            .dump());
    deezer.answer("/search",
                  R"({"data": [{"id": 9, "title": "Anderes", "artist": {"name": "Niemand"},
                                           "album": {"id": 90, "title": "X"}}]})");
    ServerProcess s(
        {.settings_json =
             json{{"itunes_api", itunes.base_url()}, {"deezer_api", deezer.base_url()}}.dump()});

    auto empty = s.client().Get("/api/meta/lookup");
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, "[]");
    // Without artist or title there is nothing to look for: the answer is an empty list, and no
    // request goes out.
    EXPECT_EQ(itunes.requests().size(), 0u);

    auto hits = s.client().Get("/api/meta/lookup?artist=Band&title=Lied");
    ASSERT_EQ(hits->status, 200);
    json list = json::parse(hits->body);
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["title"], "Lied");
    EXPECT_GT(list[0]["score"].get<double>(), list[1]["score"].get<double>());

    std::string long_title(500, 'x');
    s.client().Get("/api/meta/lookup?title=" + long_title);
    // `back()` is the latest request, the one with the long title. With no artist given the search
    // term is the title alone, so 500 characters arriving as 300 shows the cut directly.
    std::string term = itunes.requests().back().params.find("term")->second;
    EXPECT_EQ(term, std::string(300, 'x'));
}

/// Makes `file` read-only for whoever runs the server: permissions alone stop
/// everybody but root, the immutable mark stops root as well. Undone when it ends.
class ReadOnly {
  public:
    // Permissions come first because an immutable file refuses a change of mode, even from root.
    // Setting the mark needs privileges, so it is tried for root only, who is also the one that
    // permissions do not stop.
    explicit ReadOnly(fs::path file) : file_(std::move(file)) {
        fs::permissions(file_,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        if (::geteuid() == 0) marked_ = immutable(true);
    }
    ~ReadOnly() {
        // The mark has to go, since an immutable file cannot be deleted either. The permissions
        // may stay as they are: deleting depends on the rights of the folder, not of the file.
        if (marked_) immutable(false);
    }
    // A copy would clear the mark when it ends, while the original still promises that the file is
    // read-only.
    ReadOnly(const ReadOnly&) = delete;
    ReadOnly& operator=(const ReadOnly&) = delete;
    /// False when the file can still be written (root on a file system without marks).
    bool holds() const { return ::geteuid() != 0 || marked_; }

  private:
    bool immutable(bool on) const {
        // Opened for reading only, because an immutable file cannot be opened for writing and the
        // mark could then never be removed.
        int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            // The flags read just before are changed in one bit and written back whole, so other
            // attributes of the file are kept. If they could not be read, nothing is written and
            // the result is false.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    fs::path file_;
    // True only if the mark was really set. The destructor relies on it to undo nothing but its
    // own change, and `holds` to decide for root.
    bool marked_ = false;
};

/// The tags ffprobe reads from `file`, container and stream tags together, with
/// lower-case names.
std::map<std::string, std::string> probed_tags(const fs::path& file) {
    // ffprobe serves as a second reader that shares no code with the tag editor, so an error made
    // alike in writing and reading would still be noticed.
    RunResult r = run_process({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                        "format_tags:stream_tags", "-of", "json", file.string()}},
                              30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> out;
    json doc = json::parse(r.out, nullptr, false);
    auto take = [&out](const json& tags) {
        if (!tags.is_object()) return;
        for (const auto& [name, value] : tags.items()) {
            std::string key = name;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            // `emplace` keeps the first value of a key. The container's tags are taken before
            // those of the streams, so they win where both have the same name; Ogg files, for
            // example, keep theirs on the stream.
            if (value.is_string()) out.emplace(key, value.get<std::string>());
        }
    };
    if (doc.is_object()) {
        // `doc` is not const, so indexing a missing member creates a null one. `take` ignores
        // anything that is not an object, which makes a file without tags end up as an empty map.
        take(doc["format"]["tags"]);
        // A stream without tags has no member at all: never index a const object blindly.
        for (const json& stream : doc["streams"])
            if (auto it = stream.find("tags"); it != stream.end()) take(*it);
    }
    return out;
}

TEST_F(EditorTest, AnAlbumSavedFileByFileGoesOnPastAReadOnlyFile) {
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}}});
    TempDir made;
    const std::vector<std::string> names = {"eins.mp3", "zwei.m4a", "drei.flac", "vier.ogg",
                                            "fuenf.mp3"};
    std::vector<std::string> sids;
    for (const std::string& name : names) {
        // Different artists, as on a sampler: the album's fields are what they share.
        fs::path tone = make_tone(made / name, 1.0, {"-metadata", "artist=Künstler " + name});
        sids.push_back(open(s, name, *read_file(tone))["id"]);
    }
    ASSERT_EQ(sids.size(), 5u);
    // Sessions and names share an index, so `i` leads to the file that the save of `sids[i]`
    // changes.
    auto stored = [&](std::size_t i) {
        return s.data_dir() / "work" / "meta" / sids[i] / names[i];
    };
    // The third of five, "drei.flac": files before and after it show that the failure neither
    // undoes earlier saves nor stops later ones.
    const std::size_t locked = 2;
    // Declared after the server and therefore destroyed before it, so the mark is already gone
    // when the server and its data folder are cleaned up.
    ReadOnly read_only(stored(locked));
    if (!read_only.holds()) GTEST_SKIP() << "no way to make a file read-only for root here";

    // As the album view sends them: one save per file, the shared fields in each.
    std::vector<httplib::Result> answers;
    // All saves are sent before any is checked, so a failed expectation cannot keep the rest of
    // the album from being saved. For the first file the values are "Lied 1" and track "1/5".
    for (std::size_t i = 0; i < names.size(); ++i) {
        json values = {{"title", "Lied " + std::to_string(i + 1)},
                       {"artist", "Künstler " + names[i]},
                       {"album", "Gemeinsames Album"},
                       {"albumartist", "Verschiedene"},
                       {"track", std::to_string(i + 1) + "/5"}};
        answers.push_back(save(s, sids[i], {field("tags_json", values.dump())}));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_TRUE(answers[i]);
        if (i == locked) {
            EXPECT_EQ(answers[i]->status, 400);
            EXPECT_EQ(error_of(answers[i]),
                      "Speichern fehlgeschlagen: Die Datei ist schreibgeschützt");
            // Refusing is not enough: the album must be absent from the file, which shows that
            // nothing was written before the failure was noticed.
            EXPECT_EQ(probed_tags(stored(i)).count("album"), 0u);
            continue;
        }
        EXPECT_EQ(answers[i]->status, 200) << error_of(answers[i]);
        auto tags = probed_tags(stored(i));
        EXPECT_EQ(tags["album"], "Gemeinsames Album");
        // The album artist is reported under one of two names depending on the format. `count`
        // decides first, because indexing a missing key would insert an empty string.
        EXPECT_EQ(tags.count("album_artist") ? tags["album_artist"] : tags["albumartist"],
                  "Verschiedene");
        EXPECT_EQ(tags["title"], "Lied " + std::to_string(i + 1));
        EXPECT_EQ(tags["artist"], "Künstler " + names[i]);
        // Some formats keep the count apart ("3" and a total), others as "3/5".
        EXPECT_THAT(tags["track"], ::testing::StartsWith(std::to_string(i + 1)));
    }
}

TEST_F(EditorTest, RenameFollowsAPatternOfTheDownloadNameFieldsAndTheTrack) {
    ServerProcess s({.env = {{"KORVANT_MODE", "server"}}});
    ordered p = open(s, "x.mp3", bytes("tone.mp3"));
    std::string sid = p["id"];
    fs::path folder = s.data_dir() / "work" / "meta" / sid;
    write_text(folder / "Belegt.mp3", "someone else's");
    struct Case {
        const char* pattern;
        json tags;
        const char* name;  ///< the file's name after the save
    };
    // The cases run in order on one session, and a case that keeps the name expects the one left
    // by the case before it. Track "3/12" gives "03": the total is dropped and the number padded
    // to two digits. In "../../oben" the slashes become underscores and the leading dots go,
    // leaving "_.._oben", so the file stays in its folder.
    const Case cases[] = {
        {"{track} {title}", {{"title", "Lied"}, {"track", "3/12"}}, "03 Lied.mp3"},
        {"{track}. {artist} - {title}",
         {{"title", "Lied"}, {"artist", "A"}, {"track", "12"}},
         "12. A - Lied.mp3"},
        // A field without a value takes the text that joins it along.
        {"{album} - {title}", {{"title", "Ohne Album"}}, "Ohne Album.mp3"},
        {"{artist} – {title} ({year})",
         {{"artist", "AC/DC"}, {"title", "Wer?* <da>"}, {"year", "1980"}},
         "AC_DC – Wer da (1980).mp3"},
        {"{title}", {{"title", "../../oben"}}, "_.._oben.mp3"},
        // Every field of the pattern empty: the name stays.
        {"{album}", {{"title", "Egal"}}, "_.._oben.mp3"},
        // Never over another file.
        {"{title}", {{"title", "Belegt"}}, "_.._oben.mp3"},
        // The default pattern is the plain rename, unsafe characters and all.
        {"{artist} - {title}", {{"artist", "A"}, {"title", "B?"}}, "A - B_.mp3"},
        {"", {{"artist", "C"}, {"title", "D"}}, "C - D.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto r = save(s, sid,
                      {field("tags_json", c.tags.dump()), field("rename", "true"),
                       field("pattern", c.pattern)});
        ASSERT_EQ(r->status, 200) << error_of(r);
        EXPECT_EQ(ordered::parse(r->body)["name"], c.name);
        // Checks the disk as well as the answer, so a name that is reported but not applied would
        // be noticed.
        EXPECT_TRUE(fs::exists(folder / c.name));
    }
    EXPECT_EQ(*read_file(folder / "Belegt.mp3"), "someone else's");

    // The first reason is the full sentence with the list of permitted fields, the others are only
    // the telling part. All are compared as substrings.
    const std::pair<const char*, const char*> refused[] = {
        {"{genre} {title}",
         "Unbekanntes Feld im Namensmuster: {genre}. Erlaubt sind {artist}, {title}, {album}, "
         "{uploader}, {year}, {id} und {track}."},
        {"{title", "nicht geschlossen"},
        {"Lied", "mindestens ein Feld"},
    };
    for (const auto& [pattern, reason] : refused) {
        SCOPED_TRACE(pattern);
        auto r = save(s, sid,
                      {field("tags_json", R"({"title": "Nie geschrieben"})"),
                       field("rename", "true"), field("pattern", pattern)});
        EXPECT_EQ(r->status, 400);
        EXPECT_THAT(error_of(r), HasSubstr(reason));
    }
    // Refused before anything was written.
    EXPECT_EQ(tags::read(folder / "C - D.mp3").tags["title"], "D");
    // Without the rename a pattern changes nothing.
    auto r = save(s, sid, {field("tags_json", R"({"title": "E"})"), field("pattern", "{genre}")});
    ASSERT_EQ(r->status, 200) << error_of(r);
    EXPECT_EQ(ordered::parse(r->body)["name"], "C - D.mp3");
}

/// The maintenance loop of a server that runs a pass every half second and keeps
/// work for about fifteen seconds: long enough for a download to finish on a busy
/// machine, since a job that still waits for its turn expires as well.
class MaintenanceTest : public EditorTest {
  protected:
    // The lifetime of 0.004 hours is 14.4 seconds (0.004 × 3600), and a pass every 0.5 seconds
    // means that expiry is noticed soon after it is due.
    static ServerProcess server(const std::string& mode) {
        return ServerProcess({.env = {{"KORVANT_MODE", mode}, {"KORVANT_FILE_TTL_HOURS", "0.004"}},
                              .settings_json = json{
                                  {"maintenance_period", 0.5},
                                  {"allowed_hosts", {"127.0.0.1"}},
                                  {"allowed_extractors",
                                   {"generic"}}}.dump()});
    }
    static json jobs(ServerProcess& s) {
        return json::parse(s.client().Get(std::string("/api/downloads?c=") + CLIENT)->body);
    }
    static std::string finished_download(ServerProcess& s, FakePlatform& platform) {
        json body = {{"urls", {platform.media_url("tone.mp3")}},
                     {"kind", "audio"},
                     {"fmt", "mp3"},
                     {"auto_meta", false}};
        auto r =
            s.client().Post("/api/downloads", {{"X-Client-Id", CLIENT}, {"X-Real-IP", "10.0.0.1"}},
                            body.dump(), "application/json");
        std::string id = json::parse(r->body)[0]["id"];
        for (auto until = std::chrono::steady_clock::now() + 90s;
             std::chrono::steady_clock::now() < until;) {
            // The list is fetched anew each time and tested for emptiness before it is indexed,
            // since a job can expire while it is being waited for. Index 0 is enough because each
            // test queues a single download.
            json list = jobs(s);
            if (!list.empty() && list[0]["status"] == "done") return id;
            std::this_thread::sleep_for(100ms);
        }
        // Recorded as a failure without ending the test, as a function with a return value cannot
        // use ASSERT; the id is returned all the same.
        ADD_FAILURE() << "download did not finish: " << jobs(s).dump();
        return id;
    }
};

TEST_F(MaintenanceTest, ServerModeExpiresFinishedDownloadsWithTheirFiles) {
    FakePlatform platform(media_->path());
    ServerProcess s = server("server");
    finished_download(s, platform);
    fs::path folder = s.output_dir();
    // Counts regular files at any depth below "out", so neither the folder layout nor empty
    // folders left behind affect the result.
    auto files = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(s.data_dir() / "out"))
            n += e.is_regular_file();
        return n;
    };
    EXPECT_EQ(files(), 1u);
    // 45 seconds is about three times the lifetime, which leaves room on a slow machine. The files
    // are counted right after the job has vanished from the list, so a file may not outlive its
    // entry.
    for (auto until = std::chrono::steady_clock::now() + 45s;
         std::chrono::steady_clock::now() < until && !jobs(s).empty();) {
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(jobs(s).empty());
    EXPECT_EQ(files(), 0u);
}

TEST_F(MaintenanceTest, LocalModeKeepsFilesButEndsSessionsLeavingDownloadsAlone) {
    FakePlatform platform(media_->path());
    ServerProcess s = server("local");
    std::string id = finished_download(s, platform);
    std::string uploaded = open(s, "x.mp3", bytes("tone.mp3"))["id"];
    auto in_place =
        s.client().Post("/api/meta/from-download/" + id, {{"X-Client-Id", CLIENT}}, "", "");
    ASSERT_EQ(in_place->status, 200) << error_of(in_place);
    std::string edited = ordered::parse(in_place->body)["id"];
    // The name is read while everything still exists, so that the same path can be checked after
    // the sessions have ended.
    fs::path downloaded = s.output_dir() / jobs(s)[0]["filename"].get<std::string>();
    ASSERT_TRUE(fs::exists(downloaded));

    // The session in place was opened a moment later and may end one pass later.
    for (auto until = std::chrono::steady_clock::now() + 45s;
         std::chrono::steady_clock::now() < until &&
         (fs::exists(s.data_dir() / "work" / "meta" / uploaded) ||
          error_of(cover(s, edited)) != NO_SESSION);) {
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(fs::exists(s.data_dir() / "work" / "meta" / uploaded));
    EXPECT_EQ(error_of(cover(s, uploaded)), NO_SESSION);
    EXPECT_EQ(error_of(cover(s, edited)), NO_SESSION);
    // A download edited in place and the queue's record of it stay.
    EXPECT_TRUE(fs::exists(downloaded));
    // In server mode the same age removes the job and its file. Here one entry is left, so ending
    // the editing session does not touch the download behind it.
    EXPECT_EQ(jobs(s).size(), 1u);
}

}  // namespace
}  // namespace velunor::testing
