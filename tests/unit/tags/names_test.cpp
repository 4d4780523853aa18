// The pure helpers: names, picture types, number pairs and client values.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tags/tags.h"

namespace velunor::tags {
namespace {

TEST(TagNames, IsTaggableLooksAtTheLastSuffixOnly) {
    struct Case {
        const char* path;
        bool taggable;
    };
    // Leading dots start no suffix, so "..mp3" has none, although std::filesystem would report
    // ".mp3" for it. "a..flac" has a name before its dots and counts, and a trailing slash leaves
    // an empty last name.
    for (const Case& c :
         {Case{"Song.MP3", true}, Case{"x.opus", true}, Case{"/a/b.c/track.M4b", true},
          Case{"a..flac", true}, Case{"song.mp3.part", false}, Case{"notes.txt", false},
          Case{".mp3", false}, Case{"..mp3", false}, Case{"mp3", false}, Case{"dir.mp3/", false},
          Case{"", false}}) {
        EXPECT_EQ(is_taggable(c.path), c.taggable) << c.path;
    }
}

TEST(TagNames, MimeKnowsPngAndCallsEverythingElseJpeg) {
    // The length is given because the data holds zero bytes, where a plain literal would end:
    // eight bytes of signature and two more.
    EXPECT_EQ(mime(std::string("\x89PNG\r\n\x1a\n\0\0", 10)), "image/png");
    EXPECT_EQ(mime("\xff\xd8\xff\xe0"), "image/jpeg");
    EXPECT_EQ(mime("RIFF\x10\0\0\0WEBPVP8 "), "image/jpeg");
    EXPECT_EQ(mime("\x89PNG\r\n\x1a"), "image/jpeg");  // signature cut short
    EXPECT_EQ(mime(""), "image/jpeg");
}

TEST(TagNames, SplitNum) {
    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    struct Case {
        const char* text;
        Pair pair;
    };
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // A missing half counts as 0, but a malformed half voids the whole pair, as in "3/x". Leading
    // zeros do not mean octal: "012" is 12. A number past 64 bits stops at the maximum; wrapping
    // round would give an ordinary-looking value that hides the overflow.
    for (const Case& c :
         {Case{"3/12", {3, 12}}, Case{"3", {3, 0}}, Case{"/12", {0, 12}}, Case{"3/", {3, 0}},
          Case{"3/x", {0, 0}}, Case{"x", {0, 0}}, Case{"", {0, 0}}, Case{"  ", {0, 0}},
          Case{" 03 / 012 ", {3, 12}}, Case{"-3", {0, 0}}, Case{"3.5", {0, 0}},
          Case{"1/2/3", {0, 0}}, Case{"99999999999999999999", {MAX, 0}}}) {
        EXPECT_EQ(split_num(c.text), c.pair) << c.text;
    }
}

TEST(TagNames, ValuesFromJsonGiveTextForEveryValue) {
    auto values = values_from_json(nlohmann::json::parse(
        R"({"title": "Titel", "year": 2021, "track": null, "genre": true, "disc": 1.5})"));
    // Null becomes an empty text, which a later write takes as an order to delete the field.
    // Strings come without their JSON quotes.
    EXPECT_EQ(values, (TagValues{{"title", "Titel"},
                                 {"year", "2021"},
                                 {"track", ""},
                                 {"genre", "true"},
                                 {"disc", "1.5"}}));
    // An array has no field names to take values from.
    EXPECT_THROW(values_from_json(nlohmann::json::parse("[1]")), std::invalid_argument);
}

TEST(TagNames, SongTagsAsJsonKeepTheFieldOrder) {
    SongTags tags;
    tags["title"] = "T";
    tags["lyrics"] = "L";
    tags.duration = 61.3;
    tags.bitrate = 320;
    // Only two fields were set, yet all eleven appear, the others as empty strings, followed by
    // the two read-only keys.
    EXPECT_EQ(tags.to_json().dump(),
              R"({"title":"T","artist":"","album":"","albumartist":"","year":"","genre":"",)"
              R"("track":"","disc":"","composer":"","comment":"","lyrics":"L",)"
              R"("_duration":61.3,"_bitrate":320})");
    // Duration and bitrate are plain members; the index operator takes field names only and throws
    // for their JSON keys.
    EXPECT_THROW(tags["_duration"], std::out_of_range);
}

}  // namespace
}  // namespace velunor::tags
