// Round trips through every container family on real files made by ffmpeg, with
// ffprobe and ffmpeg as independent readers of what we wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "support/media.h"
#include "tags/tags.h"
#include "unit/tags/tag_fixtures.h"

namespace velunor::tags::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FamilyTest : public TagsTest, public ::testing::WithParamInterface<Family> {};

std::string family_name(const ::testing::TestParamInfo<Family>& info) {
    return info.param.name;
}

const TagValues ALL_FIELDS = {
    {"title", "Grüße aus 東京 – Teil 2 🎵"},
    {"artist", "Zoë Ørsted"},
    {"album", "Ängste & Träume"},
    {"albumartist", "Verschiedene Künstler"},
    {"year", "2021"},
    {"genre", "Elektronik"},
    {"track", "3/12"},
    {"disc", "1/2"},
    {"composer", "Jürgen Ščerba"},
    {"comment", "Ein Kommentar\nmit zwei Zeilen"},
    {"lyrics", "Erste Zeile\nZweite Zeile – ÄÖÜ"},
};

TEST_P(FamilyTest, AllFieldsAndCoverRoundTripAndOtherReadersAgree) {
    const Family& family = GetParam();
    auto path = audio(family);

    ReadResult fresh = read(path);
    for (const std::string& value : fresh.tags.values) EXPECT_EQ(value, "");
    EXPECT_FALSE(fresh.cover.has_value());
    EXPECT_NEAR(fresh.tags.duration, 1.0, 0.11);
    EXPECT_GT(fresh.tags.bitrate, 0);

    write(path, ALL_FIELDS, jpeg());
    ReadResult back = read(path);
    for (const auto& [field, value] : ALL_FIELDS) {
        // WMA files have no disc attribute.
        std::string expected = family.wma && field == "disc" ? "" : value;
        EXPECT_EQ(back.tags[field], expected) << field;
    }
    if (family.wma) {
        EXPECT_FALSE(back.cover.has_value());
    } else {
        EXPECT_EQ(back.cover, jpeg());
    }
    EXPECT_NEAR(back.tags.duration, fresh.tags.duration, 0.051);

    // What another program makes of the file: the tags, the picture and the audio.
    auto seen = probe_tags(path);
    EXPECT_EQ(seen["title"], ALL_FIELDS.at("title"));
    EXPECT_EQ(seen["artist"], ALL_FIELDS.at("artist"));
    EXPECT_EQ(seen["album"], ALL_FIELDS.at("album"));
    EXPECT_EQ(seen["genre"], ALL_FIELDS.at("genre"));
    if (family.name == "mp3" || family.name == "m4a" || family.name == "flac") {
        EXPECT_EQ(probe_pictures(path), 1);
    }
    EXPECT_EQ(decode_errors(path), "");

    // An empty title deletes it alone; values are trimmed; read-only keys and
    // unknown names change nothing.
    write(path, {{"title", ""}, {"artist", " \u00a0Neu\t "}, {"_duration", "99"}, {"x", "y"}});
    ReadResult changed = read(path);
    EXPECT_EQ(changed.tags["title"], "");
    EXPECT_EQ(changed.tags["artist"], "Neu");
    EXPECT_EQ(changed.tags["album"], ALL_FIELDS.at("album"));
    EXPECT_EQ(changed.tags["lyrics"], ALL_FIELDS.at("lyrics"));
    EXPECT_EQ(changed.cover, back.cover);
    EXPECT_EQ(changed.tags.duration, back.tags.duration);
}

TEST_P(FamilyTest, TrackAndDiscTexts) {
    const Family& family = GetParam();
    auto path = audio(family);
    struct Case {
        const char* text;
        const char* in_mp4;  // number pairs: the text as the pair reads back
    };
    for (const Case& c : {Case{"3/12", "3/12"}, Case{"3", "3"}, Case{"0/12", ""}, Case{"x", ""},
                          Case{" 7 / 9 ", "7/9"}}) {
        write(path, {{"track", c.text}, {"disc", c.text}});
        ReadResult r = read(path);
        std::string stored = family.mp4 ? c.in_mp4 : trim(c.text);
        EXPECT_EQ(r.tags["track"], stored) << c.text;
        EXPECT_EQ(r.tags["disc"], family.wma ? "" : stored) << c.text;
    }
}

TEST_P(FamilyTest, CoverRules) {
    const Family& family = GetParam();
    auto path = audio(family);
    write(path, {{"title", "Mit Bild"}}, png());
    if (family.wma) {
        EXPECT_FALSE(read(path).cover.has_value());
        return;
    }
    EXPECT_EQ(read(path).cover, png());
    EXPECT_THAT(picture_labels(path), ElementsAre("image/png"));

    // A zero-byte cover removes the pictures, except in MP4 files.
    write(path, {}, std::string());
    if (family.mp4) {
        EXPECT_EQ(read(path).cover, png());
    } else {
        EXPECT_FALSE(read(path).cover.has_value());
        EXPECT_THAT(picture_labels(path), IsEmpty());
    }

    // A new cover together with removal ends with exactly the new cover.
    write(path, {}, jpeg(), RemoveCover::Yes);
    EXPECT_EQ(read(path).cover, jpeg());
    EXPECT_THAT(picture_labels(path), ElementsAre("image/jpeg"));

    // Without a cover argument the picture stays; removal alone takes it away.
    write(path, {{"title", "Noch mit Bild"}});
    EXPECT_EQ(read(path).cover, jpeg());
    write(path, {}, std::nullopt, RemoveCover::Yes);
    EXPECT_FALSE(read(path).cover.has_value());
    EXPECT_EQ(read(path).tags["title"], "Noch mit Bild");
    EXPECT_EQ(decode_errors(path), "");
}

using OtherWriterTest = FamilyTest;

TEST_P(OtherWriterTest, ReadsTagsThatFfmpegWrote) {
    const Family& family = GetParam();
    std::vector<std::string> args = family.codec;
    if (family.name == "aiff") args.insert(args.end(), {"-write_id3v2", "1"});
    args.insert(args.end(), {"-metadata", "title=Fremder Titel – ä", "-metadata", "artist=Fremde",
                             "-metadata", "album=Anderswo"});
    auto path = velunor::testing::make_tone(dir_ / ("other." + family.name), 1.0, args);
    ReadResult r = read(path);
    EXPECT_EQ(r.tags["title"], "Fremder Titel – ä");
    EXPECT_EQ(r.tags["artist"], "Fremde");
    EXPECT_EQ(r.tags["album"], "Anderswo");
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyTest, ::testing::ValuesIn(families()), family_name);

// ffmpeg keeps WAV tags only in a RIFF INFO list, which is not where the WAV
// family's tags live.
std::vector<Family> families_but_wav() {
    std::vector<Family> all = families();
    std::erase_if(all, [](const Family& f) { return f.name == "wav"; });
    return all;
}
INSTANTIATE_TEST_SUITE_P(Families, OtherWriterTest, ::testing::ValuesIn(families_but_wav()),
                         family_name);

}  // namespace
}  // namespace velunor::tags::testing
