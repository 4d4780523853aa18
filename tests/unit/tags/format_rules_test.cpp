// Rules that belong to one tag family: ID3 versions and encodings, the order of
// comment, lyrics and picture frames, MP4 number pairs, Ogg picture values, and
// copying between families.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <taglib/asffile.h>
#include <taglib/asftag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/xiphcomment.h>

#include "core/user_error.h"
#include "support/media.h"
#include "tags/tags.h"
#include "unit/tags/tag_fixtures.h"

namespace velunor::tags::testing {
namespace {

using ::testing::ElementsAre;

using RulesTest = TagsTest;

// The ID3 version byte of the file's tag and the text-encoding byte of its TIT2
// frame, found in the raw bytes.
std::pair<int, int> id3_version_and_title_encoding(const std::filesystem::path& path) {
    // Searches the bytes directly, because a tag library would hand back the decoded title and
    // hide how it was stored.
    std::string data = file_bytes(path);
    // The tag header, not the "ID3 " chunk name of WAV files.
    std::size_t tag = data.find("ID3\x03");
    if (tag == std::string::npos) tag = data.find("ID3\x04");
    std::size_t frame = data.find("TIT2");
    // No real version or encoding is negative, so a missing tag or title frame fails the caller's
    // comparison instead of indexing past a failed search.
    if (tag == std::string::npos || frame == std::string::npos) return {-1, -1};
    // The version byte follows the three letters "ID3". A frame header is ten bytes long (four of
    // name, four of size, two of flags), so the encoding byte of a text frame is the eleventh.
    return {data[tag + 3], data[frame + 10]};
}

TEST_F(RulesTest, Id3VersionAndTextEncodingPerContainer) {
    struct Case {
        const char* family;
        int version;
        int encoding;  // 1: UTF-16 with BOM, 3: UTF-8
    };
    // ID3v2.3 knows no UTF-8, which came with version 2.4, so MP3 files need UTF-16 for text
    // beyond Latin-1. "Größe" would fit into Latin-1 (encoding 0); the expected 1 shows that
    // UTF-16 is used even then.
    for (const Case& c : {Case{"mp3", 3, 1}, Case{"wav", 4, 3}, Case{"aiff", 4, 3}}) {
        auto path = audio(c.family);
        write(path, {{"title", "Größe"}});
        EXPECT_EQ(id3_version_and_title_encoding(path), std::make_pair(c.version, c.encoding))
            << c.family;
        EXPECT_EQ(read(path).tags["title"], "Größe") << c.family;
    }
}

TEST_F(RulesTest, Mp3IsSavedAsVersion23EvenWhenNothingChanges) {
    auto path = velunor::testing::make_tone(dir_ / "v24.mp3", 1.0,
                                            {"-c:a", "libmp3lame", "-metadata", "title=Alt"});
    // The file has to start as version 2.4, otherwise the check for 3 after the write would prove
    // nothing.
    ASSERT_EQ(id3_version_and_title_encoding(path).first, 4);  // ffmpeg's default
    // No fields and no cover: the version must change through the save alone, and the old title
    // must come through it.
    write(path, {});
    EXPECT_EQ(id3_version_and_title_encoding(path).first, 3);
    EXPECT_EQ(read(path).tags["title"], "Alt");
}

TEST_F(RulesTest, Mp3Id3v1TagIsKeptInStepButNeverAdded) {
    // Two MP3 files that differ in having an ID3v1 tag get the same write; only the first may have
    // one afterwards, with the new title in it.
    auto with_v1 = velunor::testing::make_tone(
        dir_ / "v1.mp3", 1.0,
        {"-c:a", "libmp3lame", "-write_id3v1", "1", "-metadata", "title=Alt"});
    auto without_v1 = audio("mp3");
    write(with_v1, {{"title", "Neu"}});
    write(without_v1, {{"title", "Neu"}});
    // Opened with TagLib itself, since the result of read() does not tell which of the two tags a
    // title came from.
    TagLib::MPEG::File one(with_v1.c_str());
    TagLib::MPEG::File other(without_v1.c_str());
    ASSERT_TRUE(one.hasID3v1Tag());
    EXPECT_EQ(one.ID3v1Tag()->title(), "Neu");
    EXPECT_FALSE(other.hasID3v1Tag());
}

TEST_F(RulesTest, Mp3FullDateSurvivesTheVersion23YearFrames) {
    auto path = audio("mp3");
    // Version 2.3 has no frame for a full date: the year goes into TYER and day and month into
    // TDAT, and reading has to join them again.
    write(path, {{"year", "2021-03-04"}});
    EXPECT_EQ(read(path).tags["year"], "2021-03-04");
    // A bare year must also clear the old day and month; if they stayed behind, the date could
    // read back as 1999-03-04.
    write(path, {{"year", "1999"}});
    EXPECT_EQ(read(path).tags["year"], "1999");
    EXPECT_EQ(probe_tags(path)["date"], "1999");
}

TEST_F(RulesTest, FirstNonEmptyCommentAndLyricsAndFirstPictureWin) {
    auto path = audio("mp3");
    {
        using namespace TagLib;
        MPEG::File file(path.c_str());
        // The argument true creates the ID3v2 tag if the file has none, so the pointer can be used
        // at once.
        ID3v2::Tag* tag = file.ID3v2Tag(true);
        auto comment = [&](const char* text, const char* description) {
            auto* frame = new ID3v2::CommentsFrame(String::UTF8);
            frame->setLanguage("eng");
            frame->setDescription(description);
            frame->setText(text);
            // The tag takes ownership of an added frame, which is why the frames are created with
            // new and not deleted here.
            tag->addFrame(frame);
        };
        auto lyrics = [&](const char* text) {
            auto* frame = new ID3v2::UnsynchronizedLyricsFrame(String::UTF8);
            frame->setText(text);
            tag->addFrame(frame);
        };
        auto picture = [&](const char* data, ID3v2::AttachedPictureFrame::Type type) {
            auto* frame = new ID3v2::AttachedPictureFrame;
            frame->setType(type);
            frame->setPicture(ByteVector(data));
            tag->addFrame(frame);
        };
        // The empty comment comes first and must be passed over. "Zweiter" then wins although its
        // description is not empty, so neither position alone nor the description decides.
        comment("", "");
        comment("Zweiter", "iTunNORM");
        comment("Dritter", "");
        lyrics("");
        lyrics("Text");
        // The back cover is added before the front cover, so a reader that prefers the front cover
        // type would return "front" and fail.
        picture("back", ID3v2::AttachedPictureFrame::BackCover);
        picture("front", ID3v2::AttachedPictureFrame::FrontCover);
        // Without DoNotDuplicate TagLib fills empty fields from the ID3v1 tag, and
        // an empty comment there deletes every COMM frame.
        ASSERT_TRUE(file.save(MPEG::File::ID3v2, File::StripNone, ID3v2::v4, File::DoNotDuplicate));
    }
    ReadResult r = read(path);
    EXPECT_EQ(r.tags["comment"], "Zweiter");
    EXPECT_EQ(r.tags["lyrics"], "Text");
    EXPECT_EQ(r.cover, "back");

    // Writing a comment replaces every comment frame, whatever its description.
    write(path, {{"comment", "Neu"}}, std::string("\xff\xd8 new"));
    TagLib::MPEG::File file(path.c_str());
    // Three comment frames and two pictures shrink to one each, while both lyrics frames stay, the
    // empty one included.
    EXPECT_EQ(file.ID3v2Tag()->frameList("COMM").size(), 1u);
    EXPECT_EQ(file.ID3v2Tag()->frameList("USLT").size(), 2u);  // lyrics were not given
    EXPECT_EQ(file.ID3v2Tag()->frameList("APIC").size(), 1u);
    EXPECT_EQ(read(path).tags["comment"], "Neu");
}

// Stores a track pair past write() and its checks. ASSERT_TRUE needs a function returning void,
// and on failure it leaves this helper only, not the calling test.
void set_mp4_pair(const std::filesystem::path& path, int number, int total) {
    TagLib::MP4::File file(path.c_str());
    file.tag()->setItem("trkn", TagLib::MP4::Item(number, total));
    ASSERT_TRUE(file.save());
}

TEST_F(RulesTest, WmaWriteRemovesExtendedAttributesThatShadowTheNewValues) {
    auto path = audio("wma");
    {
        // Old values as other writers leave them: under the field's own name, in
        // any letter case, beside the content description.
        TagLib::ASF::File file(path.c_str());
        ASSERT_TRUE(file.isValid());
        TagLib::ASF::Tag* tag = file.tag();
        // The three names differ in letter case on purpose; the mood attribute is the control that
        // must survive.
        tag->setAttribute("Title", TagLib::ASF::Attribute(TagLib::String("Alter Titel")));
        tag->setAttribute("AUTHOR", TagLib::ASF::Attribute(TagLib::String("Alter Künstler")));
        tag->setAttribute("description", TagLib::ASF::Attribute(TagLib::String("Alt")));
        tag->setAttribute("WM/Mood", TagLib::ASF::Attribute(TagLib::String("ruhig")));
        ASSERT_TRUE(file.save());
    }
    write(path, {{"title", "Neu"}, {"artist", "Künstlerin"}, {"comment", "frisch"}});

    TagLib::ASF::File file(path.c_str());
    ASSERT_TRUE(file.isValid());
    // A fresh File object reads what is on disk, not the tag object that was edited above.
    const auto& attributes = file.tag()->attributeListMap();
    for (const char* gone : {"Title", "AUTHOR", "description"}) {
        EXPECT_FALSE(attributes.contains(gone)) << gone;
    }
    EXPECT_TRUE(attributes.contains("WM/Mood"));  // unrelated attributes stay
    // These getters read the content description, the place the new values belong. The argument
    // true asks for UTF-8, as in the literals here; the default Latin-1 would make "Künstlerin"
    // differ.
    EXPECT_EQ(file.tag()->title().to8Bit(true), "Neu");
    EXPECT_EQ(file.tag()->artist().to8Bit(true), "Künstlerin");
    EXPECT_EQ(file.tag()->comment().to8Bit(true), "frisch");
    auto tags = read(path).tags;
    EXPECT_EQ(tags["title"], "Neu");
    EXPECT_EQ(tags["artist"], "Künstlerin");
}

TEST_F(RulesTest, Mp4NumberPairs) {
    auto path = audio("m4a");
    // Set through TagLib because "0/12" given to write() reads back empty from MP4 files. A pair
    // another program left this way still shows its total.
    set_mp4_pair(path, 0, 12);
    EXPECT_EQ(read(path).tags["track"], "0/12");
    // With both halves zero the pair counts as no track at all, not as "0/0".
    set_mp4_pair(path, 0, 0);
    EXPECT_EQ(read(path).tags["track"], "");

    // The pair's fields are 16 bits wide, unsigned.
    write(path, {{"track", "40000/65535"}});
    EXPECT_EQ(read(path).tags["track"], "40000/65535");
    std::string before = file_bytes(path);
    // The number one past the limit, a total too large beside a good number, and a value too big
    // even for 64 bits. The title in the same call is valid, so the unchanged bytes at the end
    // show that one bad field stops the whole write.
    for (const char* text : {"65536", "1/70000", "99999999999999999999999"}) {
        try {
            write(path, {{"title", "nie gespeichert"}, {"track", text}});
            ADD_FAILURE() << text << " was accepted";
        } catch (const UserError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::BadInput);
            EXPECT_THAT(e.what(), ::testing::HasSubstr("65535"));
        }
    }
    EXPECT_EQ(file_bytes(path), before);
}

TEST_F(RulesTest, OggPictureValuesThatAreNoBase64OrNoPictureAreSkipped) {
    auto path = audio("ogg");
    const std::string& cover = png();
    // Written by another library, so that the odd values really are in the file.
    run_python(R"(
import base64, sys
from mutagen.flac import Picture
from mutagen.oggvorbis import OggVorbis
f = OggVorbis(sys.argv[1])
p = Picture(); p.type = 3; p.mime = 'image/png'; p.data = open(sys.argv[2], 'rb').read()
f['metadata_block_picture'] = ['kein*base64!', base64.b64encode(b'kein Bildblock').decode(),
                               base64.b64encode(p.write()).decode()]
f['TiTlE'] = ['Gemischte Schreibweise']
f.save()
)",
               {path.string(), (dir_ / "cover.png").string()});
    ReadResult r = read(path);
    // The first value holds a character outside the base64 alphabet and the second decodes to
    // plain text, so the cover is found only if reading goes on to the third.
    EXPECT_EQ(r.cover, cover);
    // Names of Vorbis comment fields ignore letter case.
    EXPECT_EQ(r.tags["title"], "Gemischte Schreibweise");
}

TEST_F(RulesTest, CopyCarriesFieldsAndCoverFromMp3ToFlac) {
    auto source = audio("mp3", "source");
    auto target = audio("flac", "target");
    write(source, {{"title", "Quelle"}, {"artist", "Die Quelle"}, {"track", "3/12"}}, jpeg());
    // Artist is set in both files and must be overwritten; album is set only in the target and
    // must survive.
    write(target, {{"artist", "Alt"}, {"album", "Zielalbum"}});

    // Qualified, because path arguments would also bring std::filesystem::copy into an unqualified
    // call.
    tags::copy(source, target);

    ReadResult r = read(target);
    EXPECT_EQ(r.tags["artist"], "Die Quelle");
    EXPECT_EQ(r.tags["album"], "Zielalbum");  // empty in the source: left alone
    EXPECT_EQ(r.cover, jpeg());
    TagLib::FLAC::File flac(target.c_str());
    EXPECT_EQ(flac.xiphComment()->fieldListMap()["ARTIST"].front(), "Die Quelle");
    EXPECT_EQ(flac.xiphComment()->fieldListMap()["TRACKNUMBER"].front(), "3/12");
    // Fatal on a wrong count, since front() on an empty list is not allowed.
    ASSERT_EQ(flac.pictureList().size(), 1u);
    EXPECT_EQ(flac.pictureList().front()->type(), TagLib::FLAC::Picture::FrontCover);
    EXPECT_EQ(flac.pictureList().front()->description(), "Cover");
}

TEST_F(RulesTest, CopyNeverFailsAndTouchesNoUntaggableTarget) {
    auto source = audio("mp3", "source");
    write(source, {{"title", "Quelle"}});
    auto notes = dir_ / "notes.txt";
    write_bytes(notes, "Notizen");
    auto broken = dir_ / "broken.mp3";
    write_bytes(broken, "kein Ton");
    auto target = audio("flac", "target");
    std::string target_before = file_bytes(target);

    // In turn: a target with no tag family, a source that is no audio, a source that does not
    // exist, and a target in a missing folder. An exception from one of the calls would fail the
    // test, so no further check is needed for that.
    tags::copy(source, notes);
    tags::copy(broken, target);
    tags::copy(dir_ / "missing.mp3", target);
    tags::copy(source, dir_ / "missing" / "x.flac");

    EXPECT_EQ(file_bytes(notes), "Notizen");
    EXPECT_EQ(file_bytes(target), target_before);
}

}  // namespace
}  // namespace velunor::tags::testing
