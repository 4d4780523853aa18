/*
 * Runs name_from_pattern over patterns and field maps and compares the file name stem it builds.
 */
#include "downloader/name_pattern.h"

#include <gtest/gtest.h>

namespace velunor::downloader {
namespace {

TEST(NamePattern, EmptyFieldsTakeTheirJoiningTextAlongAndNamesAreMadeSafe) {
    const NameFields full = {{"artist", "Nova"}, {"title", "Run"}, {"album", "Day"},
                             {"uploader", "Up"}, {"year", "2019"}, {"id", "a_B-1"}};
    const NameFields no_artist = {{"title", "Run"}, {"album", "Day"}};
    // The characters / ? " : * vanish without a substitute.
    const NameFields unsafe = {{"artist", "AC/DC"}, {"title", "What? \"Now\": *1*"}};
    struct Case {
        std::string pattern;
        // A reference, so the maps above must outlive the table.
        const NameFields& fields;
        std::string stem;
    };
    // With no artist, " - " goes too and "Run" is left; with no album, year or id the brackets
    // would go the same way. The colon of "{artist}: {title}" is removed although it comes from
    // the pattern. An unclosed brace gives an empty stem.
    const Case cases[] = {
        {std::string(DEFAULT_NAME_PATTERN), full, "Nova - Run"},
        {std::string(DEFAULT_NAME_PATTERN), no_artist, "Run"},
        {"{year} - {artist} - {title} [{id}]", full, "2019 - Nova - Run [a_B-1]"},
        {"{year} - {artist} - {title} [{id}]", no_artist, "Run"},
        {"{title} ({album})", no_artist, "Run (Day)"},
        {"{artist}: {title}", unsafe, "ACDC What Now 1"},
        {" ..{title}.. ", no_artist, "Run"},
        {"{artist}", no_artist, ""},
        {"{title", full, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(name_from_pattern(c.pattern, c.fields), c.stem) << c.pattern;
}

}  // namespace
}  // namespace velunor::downloader
