#include <gtest/gtest.h>

#include <chrono>
#include <memory>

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
    editor.open_upload("client-0001", id, stored);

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

}  // namespace
}  // namespace velunor::editor
