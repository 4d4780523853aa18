// Automatic tagging of a downloaded song: real files, real ffmpeg and TagLib, fake
// catalogues and picture servers on loopback.
#include "downloader/auto_tag.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "lookup/song_lookup.h"
#include "lookup_fixture.h"
#include "support/fake_catalogue.h"
#include "support/fake_pictures.h"
#include "support/media.h"
#include "support/temp_dir.h"
#include "tags/tags.h"

namespace velunor::downloader {
namespace {

namespace fs = std::filesystem;
using lookup::fixture::picture;
using lookup::fixture::picture_size;
using nlohmann::json;
using velunor::testing::FakeCatalogue;
using velunor::testing::FakePictures;

// The constructor sets up a run in which everything succeeds: a one-second tone with a typical
// download name, one iTunes match, a Deezer answer without hits, a catalogue cover and a
// thumbnail. A test then replaces the answers it wants to fail and calls tag(), which runs lookup
// and tagger against file_; results are read back from the file on disk.
class DownloaderAutoTag : public ::testing::Test {
  protected:
    DownloaderAutoTag() : pictures_(lookup::fixture::test_ca()) {
        file_ =
            velunor::testing::make_tone(dir_ / "Artist - Song (Official Video) [abc123].mp3", 1);
        art_ = picture(60, 60);
        // song() hands out the 100x100bb address while the picture lies at 1200x1200bb, so finding
        // these bytes in a file proves that the address was rewritten to the large size.
        pictures_.serve("/art/1200x1200bb.jpg", "image/jpeg", art_);
        // The thumbnail differs from the square 60x60 catalogue cover in shape and format, so the
        // cover found in a file tells where it came from.
        thumbs_.answer("/thumb.png", picture(1280, 720, "png"), 200, "image/png");
        deezer_.answer("/search", R"({"data": []})");
        itunes({song("Album")});
    }

    // The album is the one value tests vary. From the rest, the date gives year 2011, track 1 of
    // 10 gives "1/10" and disc 1 of 2 gives "1/2".
    json song(const std::string& album) const {
        return {{"artistName", "Artist"},
                {"trackName", "Song"},
                {"collectionName", album},
                {"artworkUrl100", pictures_.url("localhost", "/art/100x100bb.jpg")},
                {"releaseDate", "2011-05-03T07:00:00Z"},
                {"primaryGenreName", "Pop"},
                {"trackNumber", 1},
                {"trackCount", 10},
                {"discNumber", 1},
                {"discCount", 2}};
    }
    void itunes(const std::vector<json>& results) {
        itunes_.answer("/search", json{{"results", results}}.dump());
    }

    // The upload year 2019 differs from the catalogue's 2011, so the year in a result shows
    // whether the match or the guess supplied it.
    json info() const {
        return {{"title", "Artist - Song (Official Video)"},
                {"uploader", "ArtistVEVO"},
                {"upload_date", "20190503"},
                {"thumbnail", thumbs_.base_url() + "/thumb.png"}};
    }

    // An empty base address stands for the fixture's own server; tests pass a closed port to make
    // a catalogue unreachable. Lookup and tagger are built anew per call and work on whatever
    // file_ names at that moment, so a test that wants another file must set file_ first.
    AutoTagResult tag(const json& information, std::string itunes_base = "",
                      std::string deezer_base = "") {
        auto client = lookup::fixture::real_client();
        auto songs = std::make_shared<lookup::SongLookup>(
            client,
            lookup::CatalogueSettings{itunes_base.empty() ? itunes_.base_url() : itunes_base,
                                      deezer_base.empty() ? deezer_.base_url() : deezer_base});
        return AutoTagger(songs, client, which("ffmpeg"))(information, file_);
    }

    velunor::testing::TempDir dir_;
    fs::path file_;
    std::string art_;
    FakeCatalogue itunes_, deezer_, thumbs_;
    FakePictures pictures_;
};

TEST_F(DownloaderAutoTag, MatchGivesTagsNameAndTheCatalogueCover) {
    AutoTagResult r = tag(info());
    EXPECT_EQ(r.name, "Artist - Song.mp3");
    EXPECT_FALSE(r.error);
    // Comparing the dumped text pins the order of the members as well as their values.
    EXPECT_EQ(r.meta.dump(),
              R"({"source":"iTunes","cover":"iTunes","title":"Song","artist":"Artist",)"
              R"("album":"Album","year":"2011"})");

    tags::ReadResult read = tags::read(file_);
    EXPECT_EQ(read.tags["title"], "Song");
    EXPECT_EQ(read.tags["artist"], "Artist");
    EXPECT_EQ(read.tags["album"], "Album");
    EXPECT_EQ(read.tags["albumartist"], "Artist");
    EXPECT_EQ(read.tags["year"], "2011");
    EXPECT_EQ(read.tags["genre"], "Pop");
    EXPECT_EQ(read.tags["track"], "1/10");
    EXPECT_EQ(read.tags["disc"], "1/2");
    // The catalogue's picture goes in as delivered; the thumbnail is not fetched.
    EXPECT_EQ(read.cover, art_);
    EXPECT_EQ(thumbs_.count("/thumb.png"), 0);
}

TEST_F(DownloaderAutoTag, UnreachableCatalogueCoverFallsBackToTheSquaredThumbnail) {
    pictures_.serve("/art/1200x1200bb.jpg", "text/plain", "gone", 404);
    // The match comes without an album here, so that the album given with the download information
    // can show through.
    itunes({song("")});
    json information = info();
    information["album"] = "Guessed LP";
    AutoTagResult r = tag(information);
    EXPECT_EQ(r.meta["source"], "iTunes");
    EXPECT_EQ(r.meta["cover"], "Thumbnail");
    // A match without an album keeps the guessed one.
    EXPECT_EQ(r.meta["album"], "Guessed LP");
    tags::ReadResult read = tags::read(file_);
    ASSERT_TRUE(read.cover);
    // The thumbnail was served as PNG, so the JPEG signature shows that it was converted; 1280x720
    // is cut to its shorter side, 720.
    EXPECT_EQ(read.cover->substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(picture_size(*read.cover), std::make_pair(720, 720));
    EXPECT_EQ(read.tags["album"], "Guessed LP");
}

TEST_F(DownloaderAutoTag, PicturesTooLargeToDecodeAreNoCover) {
    const std::string vast = velunor::testing::black_png(16000, 16000);
    pictures_.serve("/art/1200x1200bb.jpg", "image/png", vast);
    // The catalogue's is passed over for the thumbnail.
    AutoTagResult r = tag(info());
    EXPECT_EQ(r.meta["source"], "iTunes");
    EXPECT_EQ(r.meta["cover"], "Thumbnail");
    EXPECT_EQ(picture_size(*tags::read(file_).cover), std::make_pair(720, 720));

    // With the thumbnail as large, the song is tagged and named without a picture.
    thumbs_.answer("/thumb.png", vast, 200, "image/png");
    // A fresh tone is needed: the first run already put a cover into the earlier file, which would
    // hide whether this run wrote one.
    file_ = velunor::testing::make_tone(dir_ / "fresh.mp3", 1);
    r = tag(info());
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.name, "Artist - Song.mp3");
    EXPECT_EQ(r.meta["cover"], "");
    tags::ReadResult read = tags::read(file_);
    EXPECT_EQ(read.tags["title"], "Song");
    EXPECT_FALSE(read.cover);
}

TEST(DownloaderEngineCover, AThumbnailTooLargeToDecodeIsTakenOutOfTheFile) {
    velunor::testing::TempDir dir;
    const std::string vast = velunor::testing::black_png(16000, 16000);
    const std::string small = picture(64, 36);
    for (const char* name : {"vast.mp3", "vast.m4a", "small.mp3"}) {
        fs::path file = velunor::testing::make_tone(dir / name, 1);
        // Both "vast" files, MP3 and M4A, must lose their picture; "small.mp3" is the control that
        // has to keep it.
        bool large = std::string_view(name).starts_with("vast");
        tags::write(file, {{"title", "Lied"}}, large ? vast : small);
        // Without a picture in the file beforehand, its absence afterwards would prove nothing.
        ASSERT_TRUE(tags::read(file).cover) << name;
        drop_oversized_cover(file);
        tags::ReadResult read = tags::read(file);
        EXPECT_EQ(read.cover.has_value(), !large) << name;
        EXPECT_EQ(read.tags["title"], "Lied") << name;
    }
    // What has no tags to read stays as it is.
    velunor::testing::write_text(dir / "clip.mkv", "not read");
    drop_oversized_cover(dir / "clip.mkv");
    EXPECT_EQ(read_file(dir / "clip.mkv"), "not read");
}

TEST_F(DownloaderAutoTag, WithoutAMatchTheGuessIsWritten) {
    std::string down = "http://127.0.0.1:" + std::to_string(velunor::testing::closed_port());
    AutoTagResult r = tag(info(), down, down);
    EXPECT_EQ(r.name, "Artist - Song.mp3");
    // Artist and title are split out of "Artist - Song (Official Video)", the year is cut from
    // upload date 20190503, and the album stays empty because the information has none.
    EXPECT_EQ(r.meta.dump(),
              R"({"source":"YouTube-Titel","cover":"Thumbnail","title":"Song","artist":"Artist",)"
              R"("album":"","year":"2019"})");
    tags::ReadResult read = tags::read(file_);
    EXPECT_EQ(read.tags["artist"], "Artist");
    EXPECT_EQ(read.tags["title"], "Song");
    EXPECT_EQ(read.tags["year"], "2019");
    EXPECT_EQ(read.tags["albumartist"], "");
    EXPECT_TRUE(read.cover);

    // Neither cover can be had: no picture, and the cover source stays empty.
    pictures_.serve("/art/1200x1200bb.jpg", "text/plain", "gone", 404);
    json information = info();
    information.erase("thumbnail");
    fs::path fresh = velunor::testing::make_tone(dir_ / "fresh.mp3", 1);
    // The first run put the thumbnail into the old file, so this one starts on a new tone. tag()
    // gets no addresses here and reaches the catalogue again, hence the iTunes source.
    file_ = fresh;
    r = tag(information);
    EXPECT_EQ(r.meta["source"], "iTunes");
    EXPECT_EQ(r.meta["cover"], "");
    EXPECT_FALSE(tags::read(fresh).cover);
}

TEST_F(DownloaderAutoTag, AFailedWriteKeepsTheFileAndTellsWhy) {
    // The name still ends in .mp3 but the content is text, so lookup and naming succeed and just
    // the writing of tags fails.
    velunor::testing::write_text(file_, "this is no audio file");
    AutoTagResult r = tag(info());
    EXPECT_EQ(r.name, "Artist - Song.mp3");
    EXPECT_EQ(r.error,
              "Tags konnten nicht geschrieben werden: Dateiformat wird für Tags nicht unterstützt");
    EXPECT_EQ(r.meta["source"], "iTunes");
    EXPECT_EQ(read_file(file_), "this is no audio file");
}

TEST_F(DownloaderAutoTag, WithoutATitleTheEngineNameStays) {
    std::string down = "http://127.0.0.1:" + std::to_string(velunor::testing::closed_port());
    // Without a title there is nothing to build a name from, so the file's own name comes back,
    // "[abc123]" included.
    AutoTagResult r = tag(json::object(), down, down);
    EXPECT_EQ(r.name, "Artist - Song (Official Video) [abc123].mp3");
    EXPECT_EQ(r.meta["source"], "YouTube-Titel");
    EXPECT_EQ(r.meta["cover"], "");

    // A title alone names the file.
    r = tag({{"title", "Only Title [HD]"}}, down, down);
    EXPECT_EQ(r.name, "Only Title.mp3");
}

TEST(DownloaderSafeName, RemovesWhatFilesCannotCarry) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Forbidden and control characters are dropped, not replaced, and dots and blanks are trimmed
    // at both ends; if nothing remains, the name is "download". The cap counts characters, not
    // bytes: after 149 x the two-byte "ä" still fits as the 150th and "ö" falls off.
    const Case cases[] = {
        {"AC/DC - What? Now: \"Yes\"", "ACDC - What Now Yes"},
        {"a\\b*c<d>e|f", "abcdef"},
        {std::string("tab\there\x01\x1f"), "tabhere"},
        {" ..Dots and blanks.. ", "Dots and blanks"},
        {"/:*?", "download"},
        {"", "download"},
        {" . ", "download"},
        {std::string(200, 'x'), std::string(150, 'x')},
        {std::string(149, 'x') + "äö", std::string(149, 'x') + "ä"},
        {"Ünïcödé – Titel", "Ünïcödé – Titel"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velunor::downloader
