// Files that are not what their names say, and damaged ones: every call ends in a
// failure with a sentence or in a result, never in a crash or a hang, and a failed
// write leaves the file as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "core/user_error.h"
#include "support/media.h"
#include "tags/tags.h"
#include "unit/tags/tag_fixtures.h"

namespace velunor::tags::testing {
namespace {

namespace fs = std::filesystem;

using HostileTest = TagsTest;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// The failure text of `call`, or "" when it succeeded.
template <typename Call>
std::string failure_of(Call call) {
    try {
        call();
        return "";
    } catch (const UserError& e) {
        EXPECT_TRUE(e.kind() == ErrorKind::FileProblem || e.kind() == ErrorKind::NotSupported)
            << e.what();
        return e.what();
    }
}

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST_F(HostileTest, ContentOfNoSupportedContainerIsRefusedWhateverTheName) {
    auto tagged = velunor::testing::make_tone(dir_ / "tagged.mp3", 1.0,
                                              {"-c:a", "libmp3lame", "-metadata", "title=T"});
    std::string mp3 = file_bytes(tagged);
    std::size_t tag_size = 10 + ((mp3[6] & 0x7F) << 21 | (mp3[7] & 0x7F) << 14 |
                                 (mp3[8] & 0x7F) << 7 | (mp3[9] & 0x7F));
    velunor::testing::make_tone(dir_ / "ogg-flac.oga", 1.0, {"-c:a", "flac"});

    struct Case {
        const char* name;
        std::string content;  // empty: the file exists already
    };
    const std::vector<Case> cases = {
        {"text.mp3", "Das ist nur Text, keine Musik.\n"},
        {"tag-only.mp3", mp3.substr(0, tag_size)},
        {"ogg-flac.oga", ""},
        {"empty.m4a", std::string()},
        {"noise.wma", random_bytes(64 * 1024, 1)},
        {"picture.mp3", jpeg()},
        {"riff-but-avi.wav", "RIFF\x10\0\0\0AVI LIST" + random_bytes(1000, 2)},
    };
    for (const Case& c : cases) {
        fs::path path = dir_ / c.name;
        if (!c.content.empty() || std::string(c.name) == "empty.m4a") write_bytes(path, c.content);
        std::string before = file_bytes(path);
        std::size_t files = entries(dir_.path());
        EXPECT_EQ(failure_of([&] { read(path); }), UNSUPPORTED) << c.name;
        EXPECT_EQ(failure_of([&] {
                      write(path, {{"title", "x"}}, jpeg());
                  }),
                  UNSUPPORTED)
            << c.name;
        EXPECT_EQ(file_bytes(path), before) << c.name;
        EXPECT_EQ(entries(dir_.path()), files) << c.name;
    }
}

TEST_F(HostileTest, PathsThatAreNoFileFailWithASentence) {
    fs::create_directory(dir_ / "folder.mp3");
    ASSERT_EQ(::mkfifo((dir_ / "pipe.mp3").c_str(), 0600), 0);  // opening must not block
    EXPECT_EQ(failure_of([&] { read(dir_ / "missing.mp3"); }), "Datei nicht gefunden");
    EXPECT_EQ(failure_of([&] { write(dir_ / "missing.mp3", {}); }), "Datei nicht gefunden");
    EXPECT_EQ(failure_of([&] { read(dir_ / "folder.mp3"); }), "Keine reguläre Datei");
    EXPECT_EQ(failure_of([&] { read(dir_ / "pipe.mp3"); }), "Keine reguläre Datei");
    EXPECT_EQ(failure_of([&] {
                  write(dir_ / "pipe.mp3", {{"title", "x"}});
              }),
              "Keine reguläre Datei");
}

TEST_F(HostileTest, Mp4ChunkTableClaimingBillionsOfEntriesFailsQuickly) {
    // TagLib rewrites every chunk offset a save shifts, as many as the table's
    // count says, four bytes at a time; on a plain file stream that grows the
    // file by gigabytes.
    auto path = audio("m4a");
    std::string data = file_bytes(path);
    std::size_t table = data.find("stco");
    ASSERT_NE(table, std::string::npos);
    data.replace(table + 8, 4, "\xff\xff\xff\xff");
    write_bytes(path, data);

    EXPECT_EQ(failure_of([&] {
                  write(path, {{"title", "x"}}, jpeg());
              }),
              "TagLib kann die MP4-Datei nicht speichern");
    EXPECT_EQ(file_bytes(path), data);
}

TEST_F(HostileTest, Mp4AtomOverrunningItsParentIsRefusedBeforeSaving) {
    // TagLib takes such a size as given and allocates it as padding on save.
    auto path = velunor::testing::make_tone(dir_ / "big.m4a", 1.0,
                                            {"-c:a", "aac", "-metadata", "title=Alt"});
    std::string data = file_bytes(path);
    std::size_t list = data.find("ilst");
    ASSERT_NE(list, std::string::npos);
    data.replace(list - 4, 4, "\x60\x00\x00\x00");
    write_bytes(path, data);

    EXPECT_EQ(failure_of([&] {
                  write(path, {{"title", "Neu"}});
              }),
              "Die MP4-Datei ist beschädigt oder unvollständig");
    EXPECT_EQ(file_bytes(path), data);
}

class TruncatedTest : public TagsTest, public ::testing::WithParamInterface<Family> {};

TEST_P(TruncatedTest, CutFilesFailCleanlyOrStillWork) {
    auto whole = audio(GetParam(), "whole");
    write(whole, {{"title", "Ganz"}, {"lyrics", std::string(3000, 'l')}}, jpeg());
    std::string data = file_bytes(whole);
    const std::string& cover = png();
    std::size_t files = entries(dir_.path());
    for (std::size_t size : {std::size_t{3}, std::size_t{12}, std::size_t{64}, std::size_t{700},
                             data.size() / 3, data.size() / 2, data.size() - 64}) {
        fs::path path = dir_ / ("cut." + GetParam().name);
        write_bytes(path, data.substr(0, size));
        std::string read_failure = failure_of([&] { read(path); });
        std::string write_failure = failure_of([&] { write(path, {{"title", "Neu"}}, cover); });
        if (!write_failure.empty()) {
            EXPECT_EQ(file_bytes(path), data.substr(0, size)) << size << ": " << write_failure;
        } else {
            EXPECT_EQ(read(path).tags["title"], "Neu") << size;
        }
        // A file that could not be read cannot have been written either.
        if (!read_failure.empty()) {
            EXPECT_FALSE(write_failure.empty()) << size;
        }
    }
    EXPECT_EQ(entries(dir_.path()), files + 1);  // the cut file, and no leftover copies
}

INSTANTIATE_TEST_SUITE_P(Families, TruncatedTest, ::testing::ValuesIn(families()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velunor::tags::testing
