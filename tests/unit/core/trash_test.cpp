// Files put in the desktop's trash the way file managers find them again.
#include "core/trash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace velunor {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void write(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
}

class Trash : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* data = std::getenv("XDG_DATA_HOME");
        if (data) saved_ = data;
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }
    testing::TempDir dir_;
    std::optional<std::string> saved_;
};

TEST_F(Trash, FilesKeepTheirPlaceOfOriginAndNeverShareAName) {
    fs::create_directories(dir_ / "Musik mit Leerzeichen");
    fs::path first = dir_ / "Musik mit Leerzeichen" / "Lied #1.mp3";
    fs::path second = dir_ / "Lied #1.mp3";
    write(first, "eins");
    write(second, "zwei");

    ASSERT_EQ(move_to_trash(first), Trashed::Moved);
    ASSERT_EQ(move_to_trash(second), Trashed::Moved);
    fs::path trash = dir_ / "data" / "Trash";
    EXPECT_EQ(home_trash(), trash);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(read(trash / "files" / "Lied #1.mp3"), "eins");
    EXPECT_EQ(read(trash / "files" / "Lied #1 2.mp3"), "zwei");
    std::string info = read(trash / "info" / "Lied #1.mp3.trashinfo");
    std::string encoded = first.string();
    for (auto [from, to] : {std::pair{" ", "%20"}, std::pair{"#", "%23"}})
        for (std::size_t at; (at = encoded.find(from)) != std::string::npos;)
            encoded.replace(at, 1, to);
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + encoded + "\nDeletionDate=", 0), 0u) << info;
    EXPECT_EQ(info.size(),
              std::string("[Trash Info]\nPath=\nDeletionDate=2026-12-18T04:40:00\n").size() +
                  encoded.size());
    EXPECT_EQ(fs::status(trash / "files").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Trash, WithoutAUsableTrashTheFileStaysAndNoRecordIsLeft) {
    write(dir_ / "data", "a file where the trash's parent folder should be");
    fs::path song = dir_ / "song.mp3";
    write(song, "x");
    EXPECT_EQ(move_to_trash(song), Trashed::NoTrash);
    EXPECT_EQ(read(song), "x");
    EXPECT_THROW(move_to_trash(dir_ / "gone.mp3"), std::system_error);
}

}  // namespace
}  // namespace velunor
