#include "core/json_writer.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "support/temp_dir.h"

namespace velunor {
namespace {

TEST(JsonWriter, OneLineWithSpacesAndAsciiEscapes) {
    nlohmann::ordered_json v = {
        {"b", 1}, {"a", {1.5, nullptr, true, "x"}}, {"t", "Grüße – 🎵\n\"q\""}};
    EXPECT_EQ(
        write_json_line(v),
        R"({"b": 1, "a": [1.5, null, true, "x"], "t": "Gr\u00fc\u00dfe \u2013 \ud83c\udfb5\n\"q\""})");
    EXPECT_EQ(write_json_line(nlohmann::ordered_json::array()), "[]");
    EXPECT_EQ(write_json_line({{"e", nlohmann::ordered_json::object()}}), R"({"e": {}})");
    EXPECT_EQ(nlohmann::ordered_json::parse(write_json_line(v)), v);
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    testing::TempDir dir;
    write_file_atomic(dir / "f.json", "one");
    write_file_atomic(dir / "f.json", "two");
    EXPECT_EQ(read_file(dir / "f.json"), "two");
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_THROW(write_file_atomic(dir / "missing" / "f.json", "x"), std::system_error);
}

TEST(Text, CodePointsAreCountedAndCutWhole) {
    EXPECT_EQ(code_point_count("aä🎵"), 3u);
    EXPECT_EQ(cut_code_points("aä🎵b", 3), "aä🎵");
    EXPECT_EQ(cut_code_points("aä", 5), "aä");
    EXPECT_EQ(trim("  x y \n"), "x y");
    // By bytes: never half a character, whatever the cut.
    EXPECT_EQ(cut_bytes("aä🎵b", 2), "a");
    EXPECT_EQ(cut_bytes("aä🎵b", 3), "aä");
    EXPECT_EQ(cut_bytes("aä🎵b", 6), "aä");
    EXPECT_EQ(cut_bytes("aä🎵b", 7), "aä🎵");
    EXPECT_EQ(cut_bytes("aä", 9), "aä");
    // Bytes that are no UTF-8 are characters of their own: a cut inside a run of stray
    // continuation bytes keeps all before it, and only a started character is dropped.
    EXPECT_EQ(cut_bytes("..\"" + std::string(227, '\xb2'), 200), "..\"" + std::string(197, '\xb2'));
    EXPECT_EQ(cut_bytes(std::string(10, '\x80'), 4), std::string(4, '\x80'));
    EXPECT_EQ(cut_bytes("a\xb2\xb2\xb2\xb2\xb2", 3), "a\xb2\xb2");
    EXPECT_EQ(cut_bytes("a\xb2\xc3\xa4", 3), "a\xb2");
    EXPECT_EQ(cut_bytes("a\xf0\x9f\x8e\xb5\x80", 5), "a\xf0\x9f\x8e\xb5");
}

TEST(Text, HidePathsKeepsOnlyFileNames) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ffmpeg-Fehler: /srv/data/work/conv/ab12/Lied.wav: Invalid data",
         "ffmpeg-Fehler: Lied.wav: Invalid data"},
        {"Error: [Errno 28] No space left on device: '/data/out/x1/Song - A.mp3.part'",
         "Error: [Errno 28] No space left on device: 'Song - A.mp3.part'"},
        {"open(/tmp/a/b) failed", "open(b) failed"},
        {"/only", "/only"},
        {"see https://example.org/a/b and /", "see https://example.org/a/b and /"},
        {"folder /data/work/", "folder …"},
        {"kein Pfad", "kein Pfad"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hide_paths(c.in), c.out) << c.in;
}

TEST(Text, JsonDepthCountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool within;
    } cases[] = {
        {"{}", 1, true},
        {"[[]]", 1, false},
        {R"({"a": [1, {"b": 2}]})", 3, true},
        {R"({"a": [1, {"b": 2}]})", 2, false},
        {R"({"a": "[[[[[[[["})", 1, true},        // brackets in a string
        {R"({"a": "\"[[[[", "b": 1})", 1, true},  // an escaped quote stays in the string
        {R"(["\\", [[]]])", 2, false},            // an escaped backslash ends before the quote
        {"]]]]][[", 2, true},                     // closing brackets never go below zero
        {std::string(50000, '[') + std::string(50000, ']'), 32, false},
        {std::string(32, '[') + std::string(32, ']'), 32, true},
        {"not json", 1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_depth_within(c.text, c.limit), c.within) << c.text.substr(0, 40);
    }
}

TEST(Files, IsWithinComparesWholeComponents) {
    EXPECT_TRUE(is_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(is_within("/a/b", "/a/b"));
    EXPECT_TRUE(is_within("/a/b", "/a/b/"));
    EXPECT_FALSE(is_within("/a/bc", "/a/b"));
    EXPECT_FALSE(is_within("/a", "/a/b"));
}

}  // namespace
}  // namespace velunor
