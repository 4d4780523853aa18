/*
 * Checks a ZIP archive that is produced piece by piece, using Python's zipfile as an independent
 * reader. An archive is built from pairs of entry name and file path; next() then fills a string
 * with the following bytes and returns whether more will come, and the pieces joined in order are
 * the archive. A missing file is reported by the constructor, a file that changes during packing
 * by an exception from next(). Entry names are made unique by archive_names, which is also tested
 * on its own.
 */
#include "converter/result_archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/file_descriptor.h"
#include "core/process.h"
#include "core/user_error.h"
#include "support/temp_dir.h"

namespace velunor::converter {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
using testing::write_text;

/// What Python's zipfile finds in `zip`: per entry its name, size, method, offset
/// of its header and, for small entries, the bytes in hexadecimal.
json read_with_python(const std::filesystem::path& zip) {
    // Entries of 1 MiB or more give null for their data, so a huge file is neither read nor
    // printed as hexadecimal. The flag bit 0x800 marks a name stored as UTF-8.
    RunResult r =
        run_process({.argv = {"/usr/bin/python3", "-c",
                              "import sys, json, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "print(json.dumps([{'name': i.filename, 'size': i.file_size,\n"
                              "  'method': i.compress_type, 'offset': i.header_offset,\n"
                              "  'utf8': bool(i.flag_bits & 0x800),\n"
                              "  'data': z.read(i).hex() if i.file_size < (1 << 20) else None}\n"
                              "  for i in z.infolist()]))",
                              zip.string()}},
                    300s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // After a failed run the callers get an empty array, and their check of the entry count stops
    // them before they index into it.
    return r.exit_code == 0 ? json::parse(r.out) : json::array();
}

// Gives two lower-case digits per byte, as Python's hex() does. The loop variable is unsigned
// because a plain char may be negative for bytes from 0x80 on.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

TEST(ResultArchive, NamesAreSafeAndUnique) {
    struct Case {
        std::vector<std::string> given, expected;
    };
    // Names are compared without regard to case but keep their own spelling, so LIED.MP3 as the
    // third of its kind becomes "LIED (3).MP3". Folder parts are dropped before the comparison. A
    // leading dot does not start an extension, so the number for ".mp3" goes at the end.
    const Case cases[] = {
        {{"lied.mp3", "lied.mp3", "LIED.MP3", "lied.mp3"},
         {"lied.mp3", "lied (2).mp3", "LIED (3).MP3", "lied (4).mp3"}},
        // A name that looks like a made one does not take a later one's place.
        {{"a (2).mp3", "a.mp3", "a.mp3"}, {"a (2).mp3", "a.mp3", "a (3).mp3"}},
        {{"../../etc/passwd", "ordner/bild.png", "ohne", "ohne"},
         {"passwd", "bild.png", "ohne", "ohne (2)"}},
        {{".mp3", ".mp3"}, {".mp3", ".mp3 (2)"}},
    };
    for (const Case& c : cases) EXPECT_EQ(archive_names(c.given), c.expected);
}

TEST(ResultArchive, ArchiveOpensWithTheSameBytesStored) {
    TempDir dir;
    std::string tone(300000, '\0');
    // Runs through the values 0 to 250 in a cycle of 251 bytes (0, 7, 14 and so on; i = 36 gives
    // 252 % 251 = 1), so a lost or shifted block shows up. Bytes above 127 are included.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<char>(i * 7 % 251);
    write_text(dir / "a.mp3", tone);
    write_text(dir / "b.mp3", "zweite Datei");
    write_text(dir / "leer.txt", "");
    ResultArchive archive({{"Grüße.mp3", dir / "a.mp3"},
                           {"Grüße.mp3", dir / "b.mp3"},
                           {"leer.txt", dir / "leer.txt"}});
    std::string zip, piece;
    bool more = true;
    while (more) {
        // The call that returns false may still deliver the last bytes, so the piece is added
        // before the loop ends.
        more = archive.next(piece);
        EXPECT_LE(piece.size(), 2 * ResultArchive::STEP);
        zip += piece;
    }
    // Asking again after the end is allowed: it returns false and clears the piece left from the
    // call before.
    EXPECT_FALSE(archive.next(piece));
    EXPECT_TRUE(piece.empty());
    write_text(dir / "out.zip", zip);

    json entries = read_with_python(dir / "out.zip");
    ASSERT_EQ(entries.size(), 3u) << entries.dump();
    const std::pair<std::string, std::string> expected[] = {
        {"Grüße.mp3", tone}, {"Grüße (2).mp3", "zweite Datei"}, {"leer.txt", ""}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i]["name"], expected[i].first);
        EXPECT_EQ(entries[i]["method"], 0) << "stored, not compressed";
        EXPECT_EQ(entries[i]["size"], expected[i].second.size());
        // Compared inside EXPECT_TRUE so that a failure does not print the 600,000 digits of the
        // first entry.
        EXPECT_TRUE(entries[i]["data"] == hex(expected[i].second)) << entries[i]["name"];
    }
    EXPECT_TRUE(entries[0]["utf8"]);
}

TEST(ResultArchive, MissingFileIsRefusedBeforeAnyByte) {
    TempDir dir;
    write_text(dir / "da.mp3", "x");
    try {
        // The first file exists and only the second is missing, so the constructor must look at
        // all of them. No call of next() is needed to find out, which lets a caller report the
        // error before sending anything.
        ResultArchive archive({{"da.mp3", dir / "da.mp3"}, {"weg.mp3", dir / "weg.mp3"}});
        FAIL() << "a missing file was taken";
    } catch (const UserError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::NotFound);
        EXPECT_STREQ(e.what(), "Datei nicht mehr vorhanden");
    }
}

TEST(ResultArchive, FileShrinkingWhilePackedFailsInsteadOfLying) {
    TempDir dir;
    // Three steps of data are more than one piece may hold, so part of the file is still unread
    // when it is cut to 10 bytes.
    write_text(dir / "a.bin", std::string(3 * ResultArchive::STEP, 'a'));
    ResultArchive archive({{"a.bin", dir / "a.bin"}});
    std::string piece;
    ASSERT_TRUE(archive.next(piece));
    ASSERT_EQ(::truncate((dir / "a.bin").c_str(), 10), 0);
    // Which call notices the loss is left open, so the loop goes on until one throws; reaching a
    // normal end would fail the test.
    EXPECT_THROW(
        {
            while (archive.next(piece)) {
            }
        },
        std::runtime_error);
}

/// Over 4 GiB of a sparse file (nothing real on disk) and a small file behind it,
/// whose header then lies past 4 GiB: both need ZIP64 records. The archive is put
/// back together as a sparse file too (runs of zeros become holes), so Python can
/// check the central directory and the small file's bytes.
TEST(ResultArchive, LargeFileGetsZip64AndMemoryStaysSmall) {
    TempDir dir;
    // 4,294,979,641 bytes, just over the 4,294,967,295 that a 32-bit size field can hold.
    constexpr std::uint64_t BIG = (4ull << 30) + 12345;
    {
        FileDescriptor big(::open((dir / "gross.wav").c_str(), O_CREAT | O_WRONLY, 0644));
        ASSERT_TRUE(big);
        // Extending an empty file this way makes one large hole, which reads as zeros.
        ASSERT_EQ(::ftruncate(big.get(), static_cast<off_t>(BIG)), 0);
    }
    write_text(dir / "klein.mp3", "hinter vier GiB");

    // On Linux ru_maxrss is the process's peak in KiB and does not go down, so the difference
    // shows how far packing raised it.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    FileDescriptor out(::open((dir / "out.zip").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
    ASSERT_TRUE(out);
    // Both the length so far and the position of the next piece, so it must also grow for pieces
    // that are not written.
    std::uint64_t total = 0;
    std::size_t largest = 0;
    {
        ResultArchive archive({{"gross.wav", dir / "gross.wav"}, {"klein.mp3", dir / "klein.mp3"}});
        std::string piece;
        bool more = true;
        while (more) {
            more = archive.next(piece);
            largest = std::max(largest, piece.size());
            bool zeros = std::all_of(piece.begin(), piece.end(), [](char c) { return c == 0; });
            if (!zeros) {
                // Writes at a given position, so a skipped piece of zeros leaves a hole of the
                // right length before the next one.
                ASSERT_EQ(
                    ::pwrite(out.get(), piece.data(), piece.size(), static_cast<off_t>(total)),
                    static_cast<ssize_t>(piece.size()));
            }
            total += piece.size();
        }
    }
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Sets the full length even if the last piece was skipped as zeros.
    ASSERT_EQ(::ftruncate(out.get(), static_cast<off_t>(total)), 0);
    out.close();

    EXPECT_GT(total, BIG);
    EXPECT_LE(largest, 2 * ResultArchive::STEP);
    // 8 MiB at most for more than 4 GiB of data, which rules out holding the file in memory.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 8 * 1024) << "KiB of peak memory growth";

    json entries = read_with_python(dir / "out.zip");
    ASSERT_EQ(entries.size(), 2u) << entries.dump();
    EXPECT_EQ(entries[0]["name"], "gross.wav");
    EXPECT_EQ(entries[0]["size"].get<std::uint64_t>(), BIG);
    EXPECT_EQ(entries[1]["name"], "klein.mp3");
    // The small file's header comes after all the data of the large one, so its offset does not
    // fit into 32 bits either. Reading its bytes back shows that the offset is right.
    EXPECT_GT(entries[1]["offset"].get<std::uint64_t>(), BIG);
    EXPECT_EQ(entries[1]["data"], hex("hinter vier GiB"));
}

}  // namespace
}  // namespace velunor::converter
