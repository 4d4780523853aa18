// Cleaning video titles and guessing the song from an engine information record.
#include "lookup/title.h"

#include <gtest/gtest.h>

namespace velunor::lookup {
namespace {

using nlohmann::json;

TEST(LookupTitle, CleanTitleRemovesPlatformAdditions) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A bracket of any kind goes as a whole when it holds a platform phrase, in any letter case,
    // but "(Remastered 2011)" tells versions apart and stays. A bar, its full-width form or a
    // spaced slash cuts off the rest. Blanks, dashes, quotes and underscores are then stripped
    // from the ends only, so "Song – Live — " keeps its inner dash.
    const Case cases[] = {
        {"Artist - Song (Official Music Video) [HD]", "Artist - Song"},
        {"Song | Live at X", "Song"},
        {"Song ｜ Live", "Song"},
        {"Song / B-Side", "Song"},
        {"Song (Remastered 2011)", "Song (Remastered 2011)"},
        {"  - Song -  ", "Song"},
        {"Song (Lyrics)", "Song"},
        {"Song [Lyric Video]", "Song"},
        {"Song {Visualizer}", "Song"},
        {"Song (OFFIZIELLES MUSIKVIDEO)", "Song"},
        {"Song (prod. by Someone)", "Song"},
        {"Song (M/V)", "Song"},
        // "video" must stand as a word of its own.
        {"Song (Videodrome)", "Song (Videodrome)"},
        {"Song  with   gaps", "Song with gaps"},
        {"\"Quoted_\"", "Quoted"},
        {"Song – Live — ", "Song – Live"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_title(c.in), c.out) << c.in;
}

TEST(LookupTitle, GuessSplitsTheVideoTitleAndFallsBackToTheChannel) {
    struct Case {
        json info;
        // The values stand in the order artist, title, album, year, genre, track.
        Guess want;
    };
    // The channel name serves as artist only when neither a song field nor the split gives one;
    // "Artist - Topic" and "ArtistVEVO" both shrink to "Artist", and an empty uploader gives way
    // to the channel. A release year wins over the upload date, of which the first four digits
    // count: 20190503 gives 2019. A numeric track becomes text, and a JSON null is treated like an
    // absent field.
    const Case cases[] = {
        {{{"title", "Artist - Song (Lyrics)"}, {"uploader", "Someone"}},
         {"Artist", "Song", "", "", "", ""}},
        {{{"title", "Song"}, {"channel", "Artist - Topic"}}, {"Artist", "Song", "", "", "", ""}},
        {{{"title", "Song"}, {"uploader", "ArtistVEVO"}}, {"Artist", "Song", "", "", "", ""}},
        {{{"title", "Song"}, {"uploader", ""}, {"channel", "Chan"}},
         {"Chan", "Song", "", "", "", ""}},
        // The first spaced dash splits; en and em dashes count as well.
        {{{"title", "A - B - C"}}, {"A", "B - C", "", "", "", ""}},
        {{{"title", "A – B"}}, {"A", "B", "", "", "", ""}},
        {{{"title", "A—B"}}, {"", "A—B", "", "", "", ""}},
        // The record's own song fields win; the split then only fills the title.
        {{{"title", "X - Y"}, {"artist", "Real"}}, {"Real", "Y", "", "", "", ""}},
        {{{"title", "X - Y"}, {"creator", "Maker"}, {"track", "Tune [HD]"}, {"album", "LP"}},
         {"Maker", "Tune", "LP", "", "", ""}},
        {{{"title", "S"}, {"release_year", 2011}, {"upload_date", "20190503"}},
         {"", "S", "", "2011", "", ""}},
        {{{"title", "S"}, {"upload_date", "20190503"}, {"genre", "Pop"}, {"track_number", 7}},
         {"", "S", "", "2019", "Pop", "7"}},
        {{{"title", nullptr}, {"artist", nullptr}, {"uploader", "  Spaced  "}},
         {"Spaced", "", "", "", "", ""}},
        {json::object(), {}},
    };
    for (const auto& c : cases) {
        Guess g = guess_from_info(c.info);
        // The guess is compared as a whole, so the message prints each field to show which one
        // differs.
        EXPECT_EQ(g, c.want) << c.info.dump() << " gave " << g.artist << " | " << g.title << " | "
                             << g.album << " | " << g.year << " | " << g.genre << " | " << g.track;
    }
}

}  // namespace
}  // namespace velunor::lookup
