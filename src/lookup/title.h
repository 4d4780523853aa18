#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// What a video's own information says about the song in it.
namespace velunor::lookup {

/// Artist, title and the other song data guessed from an engine information
/// record; each member may be empty.
struct Guess {
    std::string artist;
    std::string title;
    std::string album;
    std::string year;
    std::string genre;
    std::string track;

    bool operator==(const Guess&) const = default;
};

/// A video title without what platforms add to a song's name: bracketed noise
/// such as "(Official Video)" or "[HD]", everything from a "|" or "/" on, doubled
/// blanks, and dashes, underscores and quotes at the ends.
std::string clean_title(std::string_view text);

/// The song an engine information record most likely holds: its own song fields
/// when it has them, else "Artist - Title" split from the video title, else the
/// uploader or channel (without " - Topic" and "VEVO") as the artist.
Guess guess_from_info(const nlohmann::json& info);

}  // namespace velunor::lookup
