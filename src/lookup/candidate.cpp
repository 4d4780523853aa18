/*
 * Turns the JSON answers of the iTunes and Deezer catalogues into Candidate values. The small
 * readers at the top set the policy for both: a missing or null member becomes an empty value,
 * while one of the wrong type throws CatalogueError and so ends the parse of the whole answer.
 * Deezer's search list fills only part of a candidate; deezer_album_id finds the album to ask for,
 * and with_deezer_details adds year, genre and numbers from the track and album answers.
 * is_compilation judges a candidate by its text alone.
 */
#include "lookup/candidate.h"

#include "core/regex.h"
#include "core/text.h"
#include "lookup/unicode.h"

namespace velunor::lookup {

namespace {

using nlohmann::json;

json parse_object(std::string_view body) {
    // The false turns off the parser's exceptions; bad input comes back as a discarded value,
    // which is reported as a CatalogueError instead.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) throw CatalogueError("answer is not JSON");
    if (!doc.is_object()) throw CatalogueError("answer is not a JSON object");
    return doc;
}

/// A member that the catalogue may omit or send as null.
const json* find(const json& object, const char* key) {
    // The pointer returned leads into object and is valid only as long as the document lives.
    if (!object.is_object()) throw CatalogueError(std::string("no object around member ") + key);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

/// A nested object that may be missing; an empty one stands in for it.
const json& object_member(const json& object, const char* key) {
    // Static, because the function returns a reference that must outlive the call.
    static const json none = json::object();
    const json* v = find(object, key);
    if (!v) return none;
    if (!v->is_object()) throw CatalogueError(std::string("member ") + key + " is no object");
    return *v;
}

/// A text member: strings as they are, whole numbers in decimal; absent is empty.
std::string text(const json& object, const char* key) {
    const json* v = find(object, key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_integer()) return v->dump();
    throw CatalogueError(std::string("member ") + key + " is no text");
}

std::optional<long long> whole(const json& object, const char* key) {
    const json* v = find(object, key);
    if (!v) return std::nullopt;
    // A number with a fraction part is refused, even 3.0, since the parser stores it as floating
    // point.
    if (!v->is_number_integer())
        throw CatalogueError(std::string("member ") + key + " is no whole number");
    return v->get<long long>();
}

/// A count such as a track number: absent, null and 0 give nullopt.
std::optional<long long> count(const json& object, const char* key) {
    std::optional<long long> n = whole(object, key);
    // An empty optional does not equal 0, so an absent member passes through as nullopt.
    return n == 0 ? std::nullopt : n;
}

/// "3/12", or "3" when the total is unknown.
std::string position(long long number, std::optional<long long> total) {
    return total ? std::to_string(number) + "/" + std::to_string(*total) : std::to_string(number);
}

const json& list_member(const json& doc, const char* key) {
    static const json empty = json::array();
    const json* v = find(doc, key);
    // A missing list reads as an empty one, so an answer without results gives no candidates and
    // no error.
    if (!v) return empty;
    if (!v->is_array()) throw CatalogueError(std::string("member ") + key + " is no list");
    return *v;
}

std::string replace_every(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

nlohmann::ordered_json Candidate::to_json() const {
    nlohmann::ordered_json j;
    j["source"] = source;
    // Left out when unset, like compilation below; the other members are written even when empty.
    if (id) j["id"] = *id;
    j["title"] = title;
    j["artist"] = artist;
    j["album"] = album;
    j["albumartist"] = albumartist;
    j["year"] = year;
    j["genre"] = genre;
    j["track"] = track;
    j["disc"] = disc;
    j["cover_url"] = cover_url;
    j["cover_thumb"] = cover_thumb;
    j["score"] = score;
    if (compilation) j["compilation"] = *compilation;
    return j;
}

std::vector<Candidate> parse_itunes(std::string_view body) {
    static const Regex single_or_ep(R"(\s+-\s+(Single|EP)$)");
    json doc = parse_object(body);
    std::vector<Candidate> out;
    for (const json& r : list_member(doc, "results")) {
        Candidate c;
        c.source = "iTunes";
        c.title = text(r, "trackName");
        c.artist = text(r, "artistName");
        // Only a suffix at the very end goes: "Halo - Single" becomes "Halo", while "Halo - Single
        // Mixes" stays.
        c.album = single_or_ep.replace_all(text(r, "collectionName"), "");
        c.albumartist = text(r, "collectionArtistName");
        if (c.albumartist.empty()) c.albumartist = c.artist;
        // The year is the start of the date: 1999-05-01 gives 1999.
        c.year = cut_code_points(text(r, "releaseDate"), 4);
        c.genre = text(r, "primaryGenreName");
        // A number without its total is still worth writing; the count alone is
        // what Deezer's details give in the same case.
        if (auto n = count(r, "trackNumber")) c.track = position(*n, whole(r, "trackCount"));
        if (auto n = count(r, "discNumber")) c.disc = position(*n, whole(r, "discCount"));
        std::string artwork = text(r, "artworkUrl100");
        // An address without this size mark stays as it is, so cover and thumbnail are then the
        // same picture.
        c.cover_url = replace_every(artwork, "100x100bb", "1200x1200bb");
        c.cover_thumb = artwork;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<Candidate> parse_deezer(std::string_view body) {
    json doc = parse_object(body);
    std::vector<Candidate> out;
    for (const json& r : list_member(doc, "data")) {
        Candidate c;
        c.source = "Deezer";
        // The id is what later leads to the track's details; year, genre, track and disc stay
        // empty here.
        c.id = whole(r, "id");
        c.title = text(r, "title");
        const json& artist = object_member(r, "artist");
        const json& album = object_member(r, "album");
        c.artist = text(artist, "name");
        c.album = text(album, "title");
        // The search entry's artist stands in until the album's own artist is known.
        c.albumartist = c.artist;
        c.cover_url = text(album, "cover_xl");
        if (c.cover_url.empty()) c.cover_url = text(album, "cover_big");
        c.cover_thumb = text(album, "cover_medium");
        out.push_back(std::move(c));
    }
    return out;
}

std::optional<long long> deezer_album_id(std::string_view track_body) {
    json track = parse_object(track_body);
    return whole(object_member(track, "album"), "id");
}

Candidate with_deezer_details(const Candidate& candidate, std::string_view track_body,
                              std::string_view album_body) {
    json track = parse_object(track_body);
    json album = parse_object(album_body);
    // Works on a copy, so the caller's candidate stays unchanged.
    Candidate c = candidate;
    c.year = cut_code_points(text(track, "release_date"), 4);
    // The album's date is used only when the track has none.
    if (c.year.empty()) c.year = cut_code_points(text(album, "release_date"), 4);
    // The genre is replaced outright, and stays empty if the album names none; track, disc and
    // album artist keep their old values when the details lack them.
    c.genre.clear();
    const json& genres = list_member(object_member(album, "genres"), "data");
    if (!genres.empty()) c.genre = text(genres.front(), "name");
    // Track 3 of an album with 12 gives 3/12; a total of 0 or none gives just 3.
    if (auto n = count(track, "track_position")) c.track = position(*n, count(album, "nb_tracks"));
    if (auto n = count(track, "disk_number")) c.disc = std::to_string(*n);
    if (std::string name = text(object_member(album, "artist"), "name"); !name.empty())
        c.albumartist = name;
    // Other record types leave the flag as it was; it is not set to false.
    if (text(album, "record_type") == "compile") c.compilation = true;
    return c;
}

bool is_compilation(const Candidate& candidate) {
    static const Regex words(
        R"(\b(anthology|compilation|best of|the best|greatest hits|hits|selection|session|sessions|collection|episode|mixed by|mix(ed)? compiled|sampler|lounge|vol\.?\s*\d|volume|top \d+|\d+ (tracks|songs|titres)|summer|winter|playlist|radio|charts?|essentials|workout|chill)\b)",
        Regex::Case::Insensitive);
    // Lowered first, so the names below must be written in small letters.
    std::string albumartist = lower(candidate.albumartist);
    if (albumartist == "various artists" || albumartist == "verschiedene interpreten" ||
        albumartist == "multi-interpr\u00e8tes") {
        return true;
    }
    // The word boundaries take whole words only: "chill" does not match inside "Chillout". Without
    // such a word, a title of 81 code points counts as a compilation and one of 80 does not.
    return words.matches(candidate.album) || code_point_count(candidate.album) > 80;
}

}  // namespace velunor::lookup
