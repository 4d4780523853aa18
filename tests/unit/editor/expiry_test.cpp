#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/user_error.h"
#include "downloader/manager.h"
#include "editor/tag_editor.h"
#include "support/fake_clock.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace velunor::editor {
namespace {

using namespace std::chrono_literals;

// Sessions end by their age, not by the date: a clock set forwards by a time server
// must not end every open editor at once, nor one set backwards keep them for ever.
TEST(EditorSessions, ExpireByAgeWhateverTheSystemClockDoes) {
    testing::TempDir dir;
    downloader::Manager downloads(dir / "jobs.json");
    auto clock = std::make_shared<testing::FakeClock>();
    TagEditor editor({.work_dir = dir / "work", .output_dir = dir / "out"}, nullptr, downloads,
                     clock);
    const std::string id = editor.new_session_id();
    std::filesystem::create_directories(editor.upload_folder(id));
    std::filesystem::path stored = testing::make_tone(editor.upload_folder(id) / "Lied.mp3", 1.0);
    editor.open_upload("client-0001", "127.0.0.1", id, stored);

    const double six_hours = 6 * 3600;
    clock->step(24h);
    editor.expire(six_hours);
    clock->step(-48h);
    editor.expire(six_hours);
    EXPECT_EQ(editor.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(stored));

    clock->advance(6h + 1s);
    editor.expire(six_hours);
    EXPECT_EQ(editor.size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(editor.upload_folder(id)));
}

// The public website refuses an upload before its body comes when the disk would
// lose its reserve or the visitor holds its cap of uploaded copies; counted again as
// the session is entered, so uploads in parallel cannot pass the cap together.
TEST(EditorSessions, UploadsOnThePublicWebsiteKeepTheDiskReserveAndTheVisitorsCap) {
    testing::TempDir dir;
    downloader::Manager downloads(dir / "jobs.json");
    bool disk = false;
    TagEditor editor({.work_dir = dir / "work",
                      .output_dir = dir / "out",
                      .mode = Mode::Server,
                      .disk_ok = [&disk] { return disk; }},
                     nullptr, downloads);
    auto refusal = [&](const std::string& visitor) -> std::pair<ErrorKind, std::string> {
        try {
            editor.admit_upload(visitor);
            return {ErrorKind::BadInput, ""};
        } catch (const UserError& e) {
            return {e.kind(), e.what()};
        }
    };
    EXPECT_EQ(refusal("10.0.0.1"),
              std::make_pair(ErrorKind::StorageFailed,
                             std::string("Der Server ist gerade ausgelastet – bitte später "
                                         "erneut versuchen.")));
    disk = true;

    std::filesystem::path tone = testing::make_tone(dir / "tone.mp3", 1.0);
    auto open = [&](const std::string& visitor) {
        std::string id = editor.new_session_id();
        std::filesystem::create_directories(editor.upload_folder(id));
        std::filesystem::copy_file(tone, editor.upload_folder(id) / "Lied.mp3");
        editor.open_upload("client-0001", visitor, id, editor.upload_folder(id) / "Lied.mp3");
        return id;
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < TagEditor::MAX_UPLOADS_PER_VISITOR; ++i) {
        EXPECT_EQ(refusal("10.0.0.1").second, "") << i;
        ids.push_back(open("10.0.0.1"));
    }
    const std::pair<ErrorKind, std::string> full = {
        ErrorKind::TooManyRequests,
        "Zu viele offene Dateien im Tag-Editor – bitte später erneut versuchen."};
    EXPECT_EQ(refusal("10.0.0.1"), full);
    // One that was admitted while the others were still arriving is refused on entry,
    // and its upload goes with it.
    try {
        open("10.0.0.1");
        ADD_FAILURE() << "entered past the cap";
    } catch (const UserError& e) {
        EXPECT_EQ(std::make_pair(e.kind(), std::string(e.what())), full);
    }
    EXPECT_EQ(editor.size(), TagEditor::MAX_UPLOADS_PER_VISITOR);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "work" / "meta"), {}),
              static_cast<long>(TagEditor::MAX_UPLOADS_PER_VISITOR));
    EXPECT_EQ(refusal("10.0.0.2").second, "");
}

}  // namespace
}  // namespace velunor::editor
