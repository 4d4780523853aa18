// The data folder's claim, the saves that a killed run leaves behind, and the
// thread pool that outlives its tasks' failures.
#include "core/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

#include "core/folder_lock.h"
#include "core/thread_pool.h"
#include "support/temp_dir.h"

namespace velunor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(FolderLock, OneHolderAtATimeAndFreeAgainWhenItGoes) {
    TempDir dir;
    {
        std::optional<FolderLock> first = FolderLock::take(dir.path());
        ASSERT_TRUE(first.has_value());
        // flock belongs to the open file, so a second open in this process is refused
        // just as one in another process is.
        EXPECT_FALSE(FolderLock::take(dir.path()).has_value());
        // A moved claim still holds.
        FolderLock moved = std::move(*first);
        first.reset();
        EXPECT_FALSE(FolderLock::take(dir.path()).has_value());
    }
    EXPECT_TRUE(FolderLock::take(dir.path()).has_value());
    EXPECT_THROW(FolderLock::take(dir / "missing"), std::system_error);
}

TEST(UnfinishedSaves, OnlyTheProgramsAsideNamesCount) {
    struct Case {
        const char* name;
        bool aside;
    } cases[] = {
        {"jobs.json.tmp-0123abcd", true},
        {"current.json.tmp-ffffffff", true},
        {".Song.mp3.part-89abcdef", true},
        {".tags-aZ09xY", true},
        {".copy-0123456789ab", true},
        {"jobs.json", false},
        {".tmp-0123abcd", false},           // no file it stood for
        {"jobs.json.tmp-0123ABCD", false},  // ids are lower case
        {"jobs.json.tmp-0123abc", false},   // one short
        {"Song.mp3.part-89abcdef", false},  // visible: not ours
        {"Song.mp3.part", false},           // the engine's resumable download
        {".tags-aZ09x", false},
        {".tags-aZ09x_", false},
        {".copy-0123456789abc", false},
        {"Lied.tmp-0123abcd.mp3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_unfinished_save(c.name), c.aside) << c.name;
}

TEST(UnfinishedSaves, TheSweepTakesThemToItsDepthAndLeavesEverythingElse) {
    TempDir dir;
    write_text(dir / "jobs.json", "[]");
    write_text(dir / "jobs.json.tmp-0123abcd", "[");
    write_text(dir / "ytdlp" / "current.json.tmp-0123abcd", "{");
    write_text(dir / "out" / "client" / ".Song.mp3.part-89abcdef", "half");
    write_text(dir / "out" / "client" / "Song.mp3", "whole");
    write_text(dir / "a" / "b" / "c" / ".tags-aZ09xY", "too deep");
    TempDir elsewhere;
    write_text(elsewhere / ".copy-0123456789ab", "behind a link");
    fs::create_directory_symlink(elsewhere.path(), dir / "out" / "link");

    EXPECT_EQ(sweep_unfinished_saves(dir.path(), 2), 3u);
    EXPECT_TRUE(fs::exists(dir / "jobs.json"));
    EXPECT_FALSE(fs::exists(dir / "jobs.json.tmp-0123abcd"));
    EXPECT_FALSE(fs::exists(dir / "ytdlp" / "current.json.tmp-0123abcd"));
    EXPECT_FALSE(fs::exists(dir / "out" / "client" / ".Song.mp3.part-89abcdef"));
    EXPECT_TRUE(fs::exists(dir / "out" / "client" / "Song.mp3"));
    EXPECT_TRUE(fs::exists(dir / "a" / "b" / "c" / ".tags-aZ09xY"));
    EXPECT_TRUE(fs::exists(elsewhere / ".copy-0123456789ab"));
}

TEST(UnfinishedSaves, AnAtomicWriteLeavesOnlyItsFile) {
    TempDir dir;
    write_file_atomic(dir / "jobs.json", "[1]");
    write_file_atomic(dir / "jobs.json", "[2]");
    EXPECT_EQ(read_file(dir / "jobs.json"), "[2]");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_THROW(write_file_atomic(dir / "missing" / "jobs.json", "[]"), std::system_error);
}

TEST(ThreadPoolTest, ATaskThatThrowsLeavesItsThreadToTheNext) {
    ThreadPool pool(1, "test-");
    std::promise<void> ran;
    pool.submit([] { throw std::runtime_error("kaputt"); });
    pool.submit([] { throw 42; });  // not even an exception class
    pool.submit([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace velunor
