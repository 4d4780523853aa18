// Saving works on a copy beside the file: a save that fails half-way leaves the
// old file whole, and a good one keeps what the file system knows about it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>

#include "core/user_error.h"
#include "tags/replacement_file.h"
#include "tags/tags.h"
#include "unit/tags/tag_fixtures.h"

namespace velunor::tags::testing {
namespace {

namespace fs = std::filesystem;

using SafeSaveTest = TagsTest;

// Lets writes past `bytes` fail with EFBIG in this process, as a full disk would
// fail them half-way through a save.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(SafeSaveTest, ASaveThatFailsHalfWayLeavesTheOldFileWhole) {
    std::string big_cover = jpeg() + std::string(256 * 1024, 'x');
    for (const Family& family : families()) {
        if (family.wma) continue;  // takes no cover, so it does not grow enough
        auto path = audio(family);
        write(path, {{"title", "Vorher"}});
        std::string before = file_bytes(path);
        auto folder = std::distance(fs::directory_iterator(dir_.path()), {});
        try {
            FileSizeLimit limit(before.size() + 4096);
            write(path, {{"title", "Nachher"}}, big_cover);
            ADD_FAILURE() << family.name << ": the save went through";
        } catch (const UserError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("zu groß")) << family.name;
        }
        EXPECT_EQ(file_bytes(path), before) << family.name;
        EXPECT_EQ(read(path).tags["title"], "Vorher") << family.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), {}), folder) << family.name;
    }
}

TEST_F(SafeSaveTest, KeepsPermissionsAndWritesThroughLinks) {
    auto real = audio("flac", "real");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real.filename(), dir_ / "link.flac");

    write(dir_ / "link.flac", {{"title", "Über den Link"}});

    EXPECT_TRUE(fs::is_symlink(dir_ / "link.flac"));
    EXPECT_EQ(read(real).tags["title"], "Über den Link");
    EXPECT_EQ(fs::status(real).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A save leaves the flush to the file system only where it orders a replacing
// rename after the new file's data itself.
TEST(RenameOrder, OnlyExt4InItsDefaultModesAndBtrfsKeepTheOrder) {
    std::string others =
        "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
        "29 1 8:1 / /mnt/other rw shared:2 - ext4 /dev/sda1 rw,noauto_da_alloc\n";
    struct Case {
        const char* fs_and_options;
        bool ordered;
    } cases[] = {
        {"ext4 /dev/vda rw,relatime", true},
        {"ext4 /dev/vda rw,relatime,errors=remount-ro,data=ordered", true},
        {"ext4 /dev/vda rw,data=journal", true},
        {"ext4 /dev/vda rw,relatime,data=writeback", false},
        {"ext4 /dev/vda rw,noauto_da_alloc,data=ordered", false},
        {"btrfs /dev/vda rw,relatime,ssd,space_cache=v2,subvol=/", true},
        {"xfs /dev/vda rw,relatime,attr2,inode64", false},
        {"ext3 /dev/vda rw,data=ordered", false},
        {"overlay overlay rw,lowerdir=/a,upperdir=/b,workdir=/c", false},
        {"vfat /dev/vda rw,fmask=0022", false},
    };
    for (const Case& c : cases) {
        std::string mountinfo =
            others + "30 1 253:0 / / rw,relatime shared:1 - " + c.fs_and_options + "\n";
        EXPECT_EQ(rename_keeps_data_order(mountinfo, makedev(253, 0)), c.ordered)
            << c.fs_and_options;
    }
    // A bind mount of the same device counts with its first line; an unknown device or
    // a line cut short asks for the flush.
    std::string bound =
        others + "30 1 253:0 / / rw - ext4 /dev/vda rw\n31 30 253:0 /x /y rw - ext4 /dev/vda rw\n";
    EXPECT_TRUE(rename_keeps_data_order(bound, makedev(253, 0)));
    EXPECT_FALSE(rename_keeps_data_order(bound, makedev(253, 1)));
    EXPECT_FALSE(rename_keeps_data_order(others, makedev(8, 2)));
    EXPECT_FALSE(rename_keeps_data_order("30 1 253:0 / / rw shared:1\n", makedev(253, 0)));
    EXPECT_FALSE(rename_keeps_data_order("", makedev(253, 0)));
}

}  // namespace
}  // namespace velunor::tags::testing
