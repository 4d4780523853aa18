// TagLib in a child with bounds. This test program serves the worker's argument
// itself (main below), as both real programs do, so the children are real.

#include "tags/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/user_error.h"
#include "tags/tags.h"
#include "unit/tags/tag_fixtures.h"

namespace velunor::tags::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkerTest : public TagsTest {
  protected:
    TagWorker worker_{TagWorker::this_program()};
};

// The failure text of `call`, or "" when it succeeded.
template <typename Call>
std::string failure_of(Call call) {
    try {
        call();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST_F(WorkerTest, AJobInTheChildAnswersAsTheCallInThisProcessWould) {
    for (const char* name : {"mp3", "m4a", "flac", "wma"}) {
        fs::path file = audio(name);
        std::optional<std::string> cover;
        if (std::string(name) != "wma") cover = png();
        worker_.write(file,
                      {{"title", "Lied\r\nmit Zeilen"}, {"artist", "Bänd"}, {"track", "3/12"}},
                      cover, RemoveCover::No);
        ReadResult here = read(file);
        ReadResult there = worker_.read(file);
        EXPECT_EQ(here.tags.values, there.tags.values) << name;
        EXPECT_EQ(there.tags["title"], "Lied\r\nmit Zeilen") << name;
        EXPECT_DOUBLE_EQ(here.tags.duration, there.tags.duration) << name;
        EXPECT_EQ(here.tags.bitrate, there.tags.bitrate) << name;
        EXPECT_EQ(here.cover, there.cover) << name;
        EXPECT_EQ(there.cover, cover) << name;
    }
    // The sentences of the module come back as they are, and as the same kind.
    write_bytes(dir_ / "text.mp3", "keine Musik");
    EXPECT_EQ(failure_of([&] { worker_.read(dir_ / "text.mp3"); }), UNSUPPORTED);
    EXPECT_EQ(failure_of([&] { worker_.write(dir_ / "none.mp3", {}, {}, RemoveCover::No); }),
              "Datei nicht gefunden");
    try {
        worker_.read(dir_ / "text.mp3");
    } catch (const UserError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::NotSupported);
    }
}

TEST_F(WorkerTest, AFileThatCostsTooMuchIsStoppedAtItsBound) {
    write_bytes(dir_ / "costly.wma", costly_wma());
    // Some 60 MB in TagLib: past a bound of 16 MB, the child ends and the file is refused.
    TagWorker small(TagWorker::this_program(), {}, {.memory = std::size_t{16} << 20});
    try {
        small.read(dir_ / "costly.wma");
        ADD_FAILURE() << "read past its bound";
    } catch (const OverBound& e) {
        EXPECT_STREQ(e.what(), TOO_COSTLY);
        EXPECT_EQ(e.kind(), ErrorKind::FileProblem);
    }
    // Within the default bounds the same file is read, and what it took is gone with
    // the child.
    EXPECT_NO_THROW(worker_.read(dir_ / "costly.wma"));

    // A child that waits instead of working is ended at the wall time.
    fs::path stuck = dir_ / "stuck.sh";
    write_bytes(stuck, "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(stuck, fs::perms::owner_all);
    TagWorker waiting(stuck, {}, {.wall = 1s});
    EXPECT_EQ(failure_of([&] { waiting.read(audio("mp3")); }), TOO_COSTLY);
}

}  // namespace
}  // namespace velunor::tags::testing

int main(int argc, char** argv) {
    if (auto code = velunor::tags::serve_worker(argc, argv)) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
