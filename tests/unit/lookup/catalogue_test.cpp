// Reading catalogue answers, searching both catalogues and choosing the best match,
// against fake catalogues on loopback.
#include <gtest/gtest.h>

#include "lookup/candidate.h"
#include "lookup/similarity.h"
#include "lookup/song_lookup.h"
#include "lookup_fixture.h"
#include "support/fake_catalogue.h"

namespace velunor::lookup {
namespace {

using nlohmann::json;
using velunor::testing::FakeCatalogue;

// Builds one complete iTunes result. Members in extra are merged last, so a test can replace a
// default, set it to null or add a member such as collectionArtistName.
json itunes_song(const std::string& artist, const std::string& title, const std::string& album,
                 json extra = json::object()) {
    json r = {{"wrapperType", "track"},
              {"kind", "song"},
              {"artistName", artist},
              {"trackName", title},
              {"collectionName", album},
              {"artworkUrl100", "https://is1-ssl.mzstatic.com/image/thumb/a/100x100bb.jpg"},
              {"releaseDate", "2011-05-03T07:00:00Z"},
              {"primaryGenreName", "Pop"},
              {"trackNumber", 1},
              {"trackCount", 10},
              {"discNumber", 1},
              {"discCount", 1}};
    r.update(extra);
    return r;
}

// The album id is ten times the song's, so song 7 belongs to album 70. As in a search answer,
// there is no date, genre or position; those have to come from the detail requests. The three
// cover sizes have different addresses, which shows the one a reader picks.
json deezer_song(long long id, const std::string& artist, const std::string& title,
                 const std::string& album) {
    return {{"id", id},
            {"title", title},
            {"artist", {{"id", 1}, {"name", artist}}},
            {"album",
             {{"id", id * 10},
              {"title", album},
              {"cover_medium", "https://e-cdns-images.dzcdn.net/250.jpg"},
              {"cover_big", "https://e-cdns-images.dzcdn.net/500.jpg"},
              {"cover_xl", "https://e-cdns-images.dzcdn.net/1000.jpg"}}},
            {"type", "track"}};
}

std::string itunes_answer(const std::vector<json>& results) {
    return json{{"resultCount", results.size()}, {"results", results}}.dump();
}
std::string deezer_answer(const std::vector<json>& data) {
    return json{{"data", data}, {"total", data.size()}}.dump();
}

TEST(LookupCatalogue, ReadsItunesResults) {
    // The first result has no album artist of its own, the second names one, and the third has
    // null, zero or missing totals where the others have values.
    std::vector<json> results = {
        itunes_song("Artist", "Song", "Song - Single"),
        itunes_song("Various", "Other", "Hits - EP", {{"collectionArtistName", "Various Artists"}}),
        // No total beside the number, and members sent as null.
        itunes_song("Solo", "Third", "Album",
                    {{"trackCount", nullptr},
                     {"trackNumber", 7},
                     {"discNumber", 0},
                     {"collectionName", nullptr},
                     {"artworkUrl100", nullptr},
                     {"releaseDate", nullptr},
                     {"primaryGenreName", nullptr}}),
    };
    std::vector<Candidate> found = parse_itunes(itunes_answer(results));
    ASSERT_EQ(found.size(), 3u);
    const Candidate& a = found[0];
    EXPECT_EQ(a.source, "iTunes");
    // An iTunes candidate has no id, and its JSON form further down leaves the member out
    // altogether.
    EXPECT_FALSE(a.id);
    EXPECT_EQ(a.title, "Song");
    // The suffix " - Single" is cut off, as " - EP" is from the second result, so that the album
    // can equal the title; best_match relies on that when scores tie.
    EXPECT_EQ(a.album, "Song");
    // With no collectionArtistName in the result, the track's artist stands in as album artist.
    EXPECT_EQ(a.albumartist, "Artist");
    EXPECT_EQ(a.year, "2011");
    EXPECT_EQ(a.genre, "Pop");
    EXPECT_EQ(a.track, "1/10");
    EXPECT_EQ(a.disc, "1/1");
    // The size in the artwork address is rewritten from 100x100 to 1200x1200 for the cover, while
    // the thumbnail address stays as delivered.
    EXPECT_EQ(a.cover_url, "https://is1-ssl.mzstatic.com/image/thumb/a/1200x1200bb.jpg");
    EXPECT_EQ(a.cover_thumb, "https://is1-ssl.mzstatic.com/image/thumb/a/100x100bb.jpg");
    EXPECT_EQ(found[1].album, "Hits");
    EXPECT_EQ(found[1].albumartist, "Various Artists");
    const Candidate& c = found[2];
    // A number without a total stands alone, "7" and not "7/". Disc number 0 counts as unknown, so
    // the disc is empty although a disc count of 1 is there.
    EXPECT_EQ(c.track, "7");
    EXPECT_EQ(c.disc, "");
    EXPECT_EQ(c.album, "");
    EXPECT_EQ(c.cover_url, "");
    EXPECT_EQ(c.year, "");
    EXPECT_EQ(c.genre, "");

    // The dump fixes the member order too. The score is 0.0 because parsing does not score;
    // search() does that later.
    EXPECT_EQ(
        a.to_json().dump(),
        R"({"source":"iTunes","title":"Song","artist":"Artist","album":"Song","albumartist":"Artist",)"
        R"("year":"2011","genre":"Pop","track":"1/10","disc":"1/1",)"
        R"("cover_url":"https://is1-ssl.mzstatic.com/image/thumb/a/1200x1200bb.jpg",)"
        R"("cover_thumb":"https://is1-ssl.mzstatic.com/image/thumb/a/100x100bb.jpg","score":0.0})");

    // Broken JSON and a member of the wrong type both throw, which search() turns into "no hits
    // from this catalogue". An answer without a results list is no error but an empty list.
    EXPECT_THROW(parse_itunes("<html>"), CatalogueError);
    EXPECT_THROW(parse_itunes(R"({"results": [{"trackName": ["list"]}]})"), CatalogueError);
    EXPECT_TRUE(parse_itunes(R"({"resultCount": 0})").empty());
}

TEST(LookupCatalogue, ReadsDeezerResultsAndDetails) {
    std::vector<json> data = {deezer_song(3135556, "Daft Punk", "Harder", "Discovery")};
    data.push_back(
        {{"id", 5}, {"title", "Bare"}, {"artist", nullptr}, {"album", {{"cover_big", "big.jpg"}}}});
    // The second entry has a null artist and just the middle cover size, to show what is filled in
    // and what stays empty.
    std::vector<Candidate> found = parse_deezer(deezer_answer(data));
    ASSERT_EQ(found.size(), 2u);
    const Candidate& d = found[0];
    EXPECT_EQ(d.source, "Deezer");
    EXPECT_EQ(d.id, 3135556);
    EXPECT_EQ(d.artist, "Daft Punk");
    EXPECT_EQ(d.albumartist, "Daft Punk");
    EXPECT_EQ(d.album, "Discovery");
    // Year and track stay empty after parsing a search answer; with_deezer_details fills them in.
    EXPECT_EQ(d.year, "");
    EXPECT_EQ(d.track, "");
    EXPECT_EQ(d.cover_url, "https://e-cdns-images.dzcdn.net/1000.jpg");
    EXPECT_EQ(d.cover_thumb, "https://e-cdns-images.dzcdn.net/250.jpg");
    EXPECT_EQ(found[1].artist, "");
    // The largest cover is preferred and the next smaller one steps in when it is missing. The
    // thumbnail has no such fallback and stays empty.
    EXPECT_EQ(found[1].cover_url, "big.jpg");
    EXPECT_EQ(found[1].cover_thumb, "");
    // Searching backwards from position 0 can match at the start alone, so this checks the
    // beginning of the text, with the id right after the source.
    EXPECT_EQ(d.to_json().dump().rfind(R"({"source":"Deezer","id":3135556,"title":"Harder",)", 0),
              0u);

    std::string track =
        R"({"id": 3135556, "release_date": "2001-03-07", "track_position": 4, "disk_number": 1,
                            "album": {"id": 302127}})";
    std::string album =
        R"js({"id": 302127, "release_date": "2001-03-12", "nb_tracks": 14, "record_type": "album",
                            "genres": {"data": [{"id": 113, "name": "Dance"}, {"name": "Electro"}]},
                            "artist": {"name": "Daft Punk (Album)"}})js";
    // The track answer names its album, and that id is what the second detail request is made
    // with.
    EXPECT_EQ(deezer_album_id(track), 302127);
    // The details are put into a new candidate and d stays as it was, which is why the sparse case
    // below can start from d again and still finds "Daft Punk" as album artist.
    Candidate full = with_deezer_details(d, track, album);
    EXPECT_EQ(full.year, "2001");
    // Of several genres the first one counts. The track combines both answers: position 4 from the
    // track, total 14 from the album.
    EXPECT_EQ(full.genre, "Dance");
    EXPECT_EQ(full.track, "4/14");
    EXPECT_EQ(full.disc, "1");
    EXPECT_EQ(full.albumartist, "Daft Punk (Album)");
    EXPECT_FALSE(full.compilation);

    // Sparse answers: the album's date, the position alone, nothing for disc 0.
    Candidate sparse = with_deezer_details(
        d, R"({"track_position": 2, "disk_number": 0, "album": {"id": 1}})",
        R"({"release_date": "1999-01-01", "nb_tracks": 0, "record_type": "compile", "genres": {"data": []}})");
    EXPECT_EQ(sparse.year, "1999");
    EXPECT_EQ(sparse.genre, "");
    EXPECT_EQ(sparse.track, "2");
    EXPECT_EQ(sparse.disc, "");
    EXPECT_EQ(sparse.albumartist, "Daft Punk");
    // The record type "compile" marks the candidate although neither its album artist nor its
    // album title suggests a compilation.
    EXPECT_EQ(sparse.compilation, true);
    // Deezer's answer for an unknown id names no album.
    EXPECT_EQ(deezer_album_id(R"({"error": {"type": "DataException", "code": 800}})"),
              std::nullopt);
}

TEST(LookupCatalogue, CompilationMarks) {
    struct Case {
        const char* albumartist;
        std::string album;
        bool compilation;
    };
    // Album artists are compared without regard to case and in several languages. Title words have
    // to stand alone: "Bravo Hits Vol. 3" is marked, "Hitsville" is not. Length counts as well: 80
    // characters pass as an ordinary album, 81 do not.
    const Case cases[] = {
        {"Artist", "Discovery", false},
        {"VARIOUS ARTISTS", "Discovery", true},
        {"Verschiedene Interpreten", "X", true},
        {"Multi-Interprètes", "X", true},
        {"Artist", "The Greatest Hits of 1999", true},
        {"Artist", "Bravo Hits Vol. 3", true},
        {"Artist", "Top 100 Summer", true},
        {"Artist", "20 Songs", true},
        {"Artist", "Hitsville", false},
        {"Artist", "Chillout", false},
        {"Artist", std::string(81, 'a'), true},
        {"Artist", std::string(80, 'a'), false},
    };
    for (const auto& c : cases) {
        // A new candidate per case with just these two members set, so that nothing else can
        // decide the outcome.
        Candidate candidate;
        candidate.albumartist = c.albumartist;
        candidate.album = c.album;
        EXPECT_EQ(is_compilation(candidate), c.compilation) << c.albumartist << " / " << c.album;
    }
}

/// Both catalogues as local fakes, and a look-up that asks them.
class LookupSearch : public ::testing::Test {
  protected:
    // The time-out is a parameter so that a test of a slow catalogue need not wait out the default
    // of eight seconds.
    SongLookup lookup(std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
        return SongLookup(fixture::real_client(),
                          {itunes_.base_url(), deezer_.base_url(), timeout});
    }
    void itunes(const std::vector<json>& results) {
        itunes_.answer("/search", itunes_answer(results));
    }
    void deezer(const std::vector<json>& data) { deezer_.answer("/search", deezer_answer(data)); }

    FakeCatalogue itunes_, deezer_;
};

TEST_F(LookupSearch, SearchScoresAndOrdersBothCatalogues) {
    // Hit A has the wrong artist and stands before the perfect hit B, so B can come out first only
    // through sorting. On the Deezer side, D differs from the perfect C by "(Live)".
    itunes({itunes_song("Someone", "Song", "A"), itunes_song("Artist", "Song", "B")});
    deezer({deezer_song(1, "Artist", "Song", "C"), deezer_song(2, "Artist", "Song (Live)", "D")});
    // The "(Official Video)" in the query is removed before searching and scoring; the request and
    // the scores checked below use plain "Song".
    std::vector<Candidate> found = lookup().search("Artist", "Song (Official Video)");

    ASSERT_EQ(found.size(), 4u);
    // Equal scores: iTunes first, then each catalogue's own order.
    EXPECT_EQ(found[0].source, "iTunes");
    EXPECT_EQ(found[0].album, "B");
    EXPECT_EQ(found[0].score, 1.0);
    EXPECT_EQ(found[1].source, "Deezer");
    EXPECT_EQ(found[1].album, "C");
    EXPECT_EQ(found[1].score, 1.0);
    // For A and D the test asks for descending order alone, without saying which of them comes
    // third.
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_GE(found[i - 1].score, found[i].score);
    for (const Candidate& c : found) {
        // The stored score is the rounded one, worked out from the cleaned title.
        EXPECT_EQ(c.score, round_score(score("Artist", "Song", c.artist, c.title)));
        EXPECT_FALSE(c.compilation);
    }

    auto it = itunes_.requests();
    auto dz = deezer_.requests();
    ASSERT_EQ(it.size(), 1u);
    ASSERT_EQ(dz.size(), 1u);
    EXPECT_EQ(it[0].target, "/search?term=Artist+Song&entity=song&limit=8");
    EXPECT_EQ(dz[0].target, "/search?q=Artist+Song&limit=8");
    EXPECT_EQ(it[0].user_agent, "Mozilla/5.0 Velunor");
    EXPECT_EQ(dz[0].user_agent, "Mozilla/5.0 Velunor");

    // Nothing to search for: no request at all.
    EXPECT_TRUE(lookup().search("  ", "(Official Video)").empty());
    // The count is still 1 from the first search: blanks and a title made up of nothing but a
    // removable addition leave an empty query.
    EXPECT_EQ(itunes_.requests().size(), 1u);
}

TEST_F(LookupSearch, BothQueriesAreUnderWayTogether) {
    itunes({itunes_song("Artist", "Song", "A")});
    deezer({deezer_song(1, "Artist", "Song", "B")});
    // Each answer takes 1.5 s. One after the other, the second request would only
    // arrive once the first was answered; together, both arrive before either is.
    itunes_.delay(std::chrono::milliseconds(1500));
    deezer_.delay(std::chrono::milliseconds(1500));
    std::vector<Candidate> found = lookup().search("Artist", "Song");
    ASSERT_EQ(found.size(), 2u);
    auto first = itunes_.requests().at(0).arrived, second = deezer_.requests().at(0).arrived;
    // One after the other, the requests would arrive at least 1500 ms apart; together, almost at
    // once. A limit of 1000 ms leaves room for a slow machine and still tells the two apart.
    EXPECT_LT(std::chrono::abs(second - first), std::chrono::milliseconds(1000));
}

TEST_F(LookupSearch, AFailingCatalogueAddsNothing) {
    deezer({deezer_song(1, "Artist", "Song", "B")});
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    // The three failures occur at different stages: the status, the parsing of the text, and the
    // reading of a result from valid JSON.
    const Case cases[] = {
        {"error status", "{}", 500},
        {"not JSON", "<html>busy</html>", 200},
        {"a result of the wrong shape", R"({"results": [{"trackName": {"x": 1}}]})", 200},
    };
    for (const auto& c : cases) {
        itunes_.answer("/search", c.body, c.status);
        std::vector<Candidate> found = lookup().search("Artist", "Song");
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_EQ(found[0].source, "Deezer") << c.what;
    }

    // Too slow for the time-out.
    itunes({itunes_song("Artist", "Song", "A")});
    // The answer itself would be a perfect hit, so its absence is due to the 300 ms time-out
    // running out before the three seconds are over.
    itunes_.delay(std::chrono::seconds(3));
    std::vector<Candidate> found = lookup(std::chrono::milliseconds(300)).search("Artist", "Song");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].source, "Deezer");
}

TEST(LookupUnreachable, SearchIsEmptyAndThereIsNoMatch) {
    std::string nowhere = "http://127.0.0.1:" + std::to_string(velunor::testing::closed_port());
    SongLookup lookup(fixture::real_client(), {nowhere, nowhere});
    EXPECT_TRUE(lookup.search("Artist", "Song").empty());
    // An unreachable catalogue gives an empty result and no exception, so callers can go on
    // without a match.
    EXPECT_FALSE(lookup.best_match("Artist", "Song"));
}

TEST_F(LookupSearch, BestMatchPrefersTheArtistsOwnRelease) {
    // A perfect hit on a compilation ranks 0.7, below a slightly worse hit on the
    // artist's own album.
    itunes({itunes_song("Artist", "Song", "Greatest Hits"),
            itunes_song("Artist", "Songs", "Own Album")});
    deezer({});
    std::optional<Candidate> best = lookup().best_match("Artist", "Song");
    ASSERT_TRUE(best);
    EXPECT_EQ(best->album, "Own Album");
    EXPECT_EQ(best->compilation, false);
    // The returned score is below 1.0 because "Songs" is not quite "Song"; the album won by its
    // rank, not by a better score.
    EXPECT_LT(best->score, 1.0);
    // best_match asks for 15 hits per catalogue where search() asks for 8.
    EXPECT_EQ(itunes_.requests().at(0).params.find("limit")->second, "15");
    EXPECT_EQ(deezer_.requests().at(0).params.find("limit")->second, "15");

    // Only compilations qualify: the best-scoring one.
    itunes({itunes_song("Artist", "Song", "Greatest Hits"),
            itunes_song("Artist", "Song!", "Summer Hits")});
    best = lookup().best_match("Artist", "Song");
    ASSERT_TRUE(best);
    EXPECT_EQ(best->album, "Greatest Hits");
    EXPECT_EQ(best->compilation, true);

    // Below the threshold: nothing.
    itunes({itunes_song("Completely", "Different", "X")});
    EXPECT_FALSE(lookup().best_match("Artist", "Song"));
}

TEST_F(LookupSearch, BestMatchTakesTheSingleWhoseAlbumIsItsTitle) {
    // Equal scores; the single's album equals the title once " - Single" is gone.
    itunes(
        {itunes_song("Artist", "Song", "Record"), itunes_song("Artist", "Song", "Song - Single")});
    deezer({});
    // "Record" comes first in the answer with the same score, so going by catalogue order would
    // pick it; the album that equals the title has to decide.
    std::optional<Candidate> best = lookup().best_match("Artist", "Song");
    ASSERT_TRUE(best);
    EXPECT_EQ(best->album, "Song");
}

TEST_F(LookupSearch, DeezerMatchIsCompletedByItsDetails) {
    itunes({});
    deezer({deezer_song(7, "Artist", "Song", "Album")});
    deezer_.answer("/track/7",
                   R"({"id": 7, "release_date": "2004-02-02", "track_position": 3, "disk_number": 2,
                                   "album": {"id": 70}})");
    deezer_.answer("/album/70",
                   R"({"id": 70, "nb_tracks": 11, "genres": {"data": [{"name": "Rock"}]},
                                    "artist": {"name": "Band"}, "record_type": "album"})");
    // The winning hit's id 7 leads to /track/7, whose answer names album 70, which leads to
    // /album/70. Track 3 and the total 11 are joined to "3/11", and the album's artist "Band"
    // replaces the hit's own.
    std::optional<Candidate> best = lookup().best_match("Artist", "Song");
    ASSERT_TRUE(best);
    EXPECT_EQ(best->year, "2004");
    EXPECT_EQ(best->genre, "Rock");
    EXPECT_EQ(best->track, "3/11");
    EXPECT_EQ(best->disc, "2");
    EXPECT_EQ(best->albumartist, "Band");
    EXPECT_EQ(best->compilation, false);
}

TEST_F(LookupSearch, FailedDetailsAreFilledFromHitsOfTheSameSong) {
    // The Deezer hit wins (the iTunes ones are compilations); its details fail, so
    // year and genre come from the other hits of the same title.
    itunes({itunes_song("Artist", "Song", "Greatest Hits",
                        {{"releaseDate", "2015-01-01"}, {"primaryGenreName", ""}}),
            itunes_song("Artist X", "Song", "Best of",
                        {{"releaseDate", "2009-01-01"}, {"primaryGenreName", "Soul"}}),
            itunes_song("Artist", "Another", "Hits", {{"releaseDate", "1990-01-01"}})});
    deezer({deezer_song(7, "Artist", "Song", "Album")});
    // With the track request failing, the album id is not known, so the album is not asked for
    // either; the request counts below check this.
    deezer_.answer("/track/7", "{}", 500);
    std::optional<Candidate> best = lookup().best_match("Artist", "Song!");
    ASSERT_TRUE(best);
    EXPECT_EQ(best->source, "Deezer");
    // Of the two iTunes hits titled "Song", 2009 is the earlier year; 1990 belongs to "Another"
    // and does not count.
    EXPECT_EQ(best->year, "2009");
    // The first hit's genre is empty and is passed over for the next one's "Soul".
    EXPECT_EQ(best->genre, "Soul");
    EXPECT_EQ(best->track, "");
    EXPECT_EQ(deezer_.count("/track/7"), 1);
    EXPECT_EQ(deezer_.count("/album/70"), 0);

    // With no kin of that title the gaps stay.
    itunes({});
    // /track/7 still fails and iTunes now has no hits, so nothing is left to take a year or genre
    // from.
    best = lookup().best_match("Artist", "Song");
    ASSERT_TRUE(best);
    EXPECT_EQ(best->year, "");
    EXPECT_EQ(best->genre, "");
}

TEST_F(LookupSearch, ThreeCompilationsByRankGiveTheHighestScore) {
    // Three Deezer hits that look like albums rank first, but their details say
    // compilation; the fourth, the artist's own (lower) hit, is never looked at.
    itunes({itunes_song("Artist", "Songs", "Own Album")});
    deezer({deezer_song(1, "Artist", "Song", "A"), deezer_song(2, "Artist", "Song", "B"),
            deezer_song(3, "Artist", "Song", "C")});
    // Song 1 leads to album 10, song 2 to 20 and song 3 to 30, and each album answer says
    // "compile". No dates are given, so the year cannot come from the details.
    for (int id : {1, 2, 3}) {
        deezer_.answer("/track/" + std::to_string(id), json{{"album", {{"id", id * 10}}}}.dump());
        deezer_.answer("/album/" + std::to_string(id * 10), R"({"record_type": "compile"})");
    }
    std::optional<Candidate> best = lookup().best_match("Artist", "Song");
    ASSERT_TRUE(best);
    // The highest-scoring hit as the search returned it, details left out.
    EXPECT_EQ(best->source, "Deezer");
    // A, B and C score the same, so the first in Deezer's order is returned.
    EXPECT_EQ(best->album, "A");
    // This is the judgement made from the search hit itself, not the "compile" from its album
    // details.
    EXPECT_EQ(best->compilation, false);
    // Its kin are the three Deezer hits; the iTunes one has another title.
    EXPECT_EQ(best->year, "");
}

}  // namespace
}  // namespace velunor::lookup
