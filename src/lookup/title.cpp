/*
 * Builds a song guess from an information record, going from the most specific source to the
 * vaguest. The record is read through helpers that return an empty string for an absent value, so
 * each fallback in guess_from_info is a plain test for empty. The title passes through clean_title
 * last, wherever it came from.
 */
#include "lookup/title.h"

#include "core/regex.h"
#include "core/text.h"
#include "lookup/unicode.h"

namespace velunor::lookup {

namespace {

/// A member as text: strings as they are, whole numbers in decimal; missing, null,
/// empty and other values count as absent.
std::string member(const nlohmann::json& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
    return {};
}

std::string first_of(const nlohmann::json& info, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        std::string value = member(info, key);
        if (!value.empty()) return value;
    }
    return {};
}

}  // namespace

std::string clean_title(std::string_view text) {
    static const Regex noise(
        R"(\s*[\(\[\{][^\)\]\}]*\b(official|offizielle?s?|video|audio|lyrics?|lyric video|visuali[sz]er|music video|musikvideo|hd|hq|4k|mv|m/v|clip|explicit|clean|live session|prod\.?[^\)\]]*)\b[^\)\]\}]*[\)\]\}])",
        Regex::Case::Insensitive);
    static const Regex trail("\\s*[|\uFF5C/]\\s*.*$");
    static const Regex blanks(R"(\s{2,})");
    // Brackets go before the cut at a separator, since they may hold a slash: "Song (M/V)" becomes
    // "Song" here, while cutting first would leave "Song (M".
    std::string s = noise.replace_all(text, "");
    s = trail.replace_all(s, "");
    s = blanks.replace_all(s, " ");
    return strip_code_points(s, U" -\u2013\u2014_\"'");
}

Guess guess_from_info(const nlohmann::json& info) {
    static const Regex split("^\\s*(.+?)\\s+[-\u2013\u2014]\\s+(.+)$");
    static const Regex topic(R"(\s*-\s*Topic$)");
    static const Regex vevo("VEVO");

    Guess g;
    // Anything but an object gives a guess with every member empty.
    if (!info.is_object()) return g;
    g.artist = first_of(info, {"artist", "creator"});
    std::string title = member(info, "track");
    g.album = member(info, "album");
    if (title.empty()) {
        std::string video_title = member(info, "title");
        // The first group is lazy, so the first dash with blanks on both sides splits: "A-B - C -
        // D" gives "A-B" and "C - D".
        if (auto parts = split.search(video_title)) {
            // An artist from the record's own fields wins, yet the title still loses the part
            // before the dash.
            if (g.artist.empty()) g.artist = (*parts)[1];
            title = (*parts)[2];
        } else {
            title = video_title;
        }
    }
    if (g.artist.empty()) g.artist = first_of(info, {"uploader", "channel"});
    g.artist = strip_white_space(vevo.replace_all(topic.replace_all(g.artist, ""), ""));
    g.title = clean_title(title);
    g.year = member(info, "release_year");
    // The upload date stands in for a missing release year: "20240131" gives "2024".
    if (g.year.empty()) g.year = cut_code_points(member(info, "upload_date"), 4);
    g.genre = member(info, "genre");
    g.track = member(info, "track_number");
    return g;
}

}  // namespace velunor::lookup
