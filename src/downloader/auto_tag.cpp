/*
 * Turns what the engine reports about an audio download into tags, a cover and a file name. The
 * guess from the video's information is the base, a catalogue match overrides it field by field,
 * and the merged values feed the written tags, the reported metadata and the new name alike. The
 * two free functions stand apart from the tagger: one strips unfit embedded pictures, the other
 * makes text usable as a file name.
 */
#include "downloader/auto_tag.h"

#include "core/picture_size.h"
#include "core/text.h"
#include "downloader/job.h"
#include "lookup/covers.h"
#include "lookup/song_lookup.h"
#include "lookup/title.h"
#include "tags/tags.h"

namespace velunor::downloader {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME = 150;
constexpr std::size_t MAX_ERROR = 400;

}  // namespace

AutoTagger::AutoTagger(std::shared_ptr<const lookup::SongLookup> songs,
                       std::shared_ptr<HttpClient> http, std::optional<fs::path> ffmpeg,
                       std::shared_ptr<ChildSet> covers)
    : songs_(std::move(songs)),
      http_(std::move(http)),
      ffmpeg_(std::move(ffmpeg)),
      covers_(std::move(covers)) {}

AutoTagResult AutoTagger::operator()(const nlohmann::json& info, const fs::path& file) const {
    lookup::Guess guess = lookup::guess_from_info(info);

    // Stays empty both when nothing matches and when the look-up throws, so the guess stands in
    // either case.
    std::optional<lookup::Candidate> match;
    try {
        match = songs_->best_match(guess.artist, guess.title);
    } catch (const std::exception&) {
        // A catalogue answer that could not be used counts as no match.
    }

    tags::TagValues values = {{"artist", guess.artist}, {"title", guess.title},
                              {"album", guess.album},   {"year", guess.year},
                              {"genre", guess.genre},   {"track", guess.track}};
    if (match) {
        const std::pair<const char*, const std::string*> found[] = {
            {"title", &match->title}, {"artist", &match->artist},
            {"album", &match->album}, {"albumartist", &match->albumartist},
            {"year", &match->year},   {"genre", &match->genre},
            {"track", &match->track}, {"disc", &match->disc}};
        // An empty catalogue field leaves the guess alone: a match without a genre keeps the
        // guessed one. "albumartist" and "disc" have no guess and enter the map only from here.
        for (const auto& [field, value] : found) {
            if (!value->empty()) values[field] = *value;
        }
    }

    std::optional<std::string> cover;
    std::string cover_source;
    if (match && !match->cover_url.empty()) {
        // An empty answer is no picture; written, it would only remove the file's own.
        if (auto bytes = lookup::fetch_bytes(*http_, match->cover_url); bytes && !bytes->empty()) {
            // A picture whose size cannot be told or is too large counts as none.
            cover = lookup::catalogue_cover(*bytes, ffmpeg_, covers_);
            if (cover) cover_source = match->source;
        }
    }
    // Also reached when a match had a cover that could not be fetched or used, not only when there
    // was no match.
    if (!cover) {
        if (std::string address = thumb(info); !address.empty()) {
            if (auto bytes = lookup::fetch_bytes(*http_, address); bytes && !bytes->empty()) {
                cover = lookup::thumbnail_cover(*bytes, ffmpeg_, covers_);
                if (cover) cover_source = "Thumbnail";
            }
        }
    }

    AutoTagResult result;
    try {
        // A throw here sets only the error; the name and metadata below are built from `values`
        // all the same.
        tags::write(file, values, cover);
    } catch (const std::exception& e) {
        result.error = cut_code_points(
            std::string("Tags konnten nicht geschrieben werden: ") + e.what(), MAX_ERROR);
    }

    auto value = [&](const char* field) {
        auto it = values.find(field);
        return it == values.end() ? std::string() : it->second;
    };
    result.meta = {{"source", match ? match->source : "YouTube-Titel"},
                   {"cover", cover ? cover_source : ""},
                   {"title", value("title")},
                   {"artist", value("artist")},
                   {"album", value("album")},
                   {"year", value("year")}};

    std::string artist = value("artist"), title = value("title");
    // Artist "A/B" and title "C?" give "AB - C"; without an artist the title stands alone, and
    // without a title the file keeps its own stem, cleaned.
    std::string stem = !artist.empty() && !title.empty() ? safe_name(artist + " - " + title)
                       : !title.empty()                  ? safe_name(title)
                                                         : safe_name(file.stem().string());
    result.name = stem + file.extension().string();
    std::string uploader = text_of(info, "uploader");
    if (uploader.empty()) uploader = text_of(info, "channel");
    result.name_fields = {{"artist", artist},        {"title", title},
                          {"album", value("album")}, {"year", value("year")},
                          {"uploader", uploader},    {"id", text_of(info, "id")}};
    return result;
}

void drop_oversized_cover(const fs::path& file) {
    try {
        if (!tags::is_taggable(file.filename().string())) return;
        std::optional<std::string> cover = tags::read(file).cover;
        if (!cover || cover->empty() || check_picture(*cover) == PictureCheck::Fits) return;
        tags::write(file, {}, std::string(), tags::RemoveCover::Yes);
    } catch (const std::exception&) {
        // A file whose tags cannot be read or written keeps what it has.
    }
}

std::string safe_name(std::string_view text) {
    std::string kept;
    for (char c : text) {
        // Where char is signed, the bytes of an umlaut are negative and would pass for control
        // characters; the cast keeps them. Since the dropped characters are all ASCII, UTF-8
        // sequences stay whole.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) continue;
        kept += c;
    }
    // Trimming follows the removal because that can expose new ends: "?. Song" becomes ". Song"
    // and then "Song".
    std::size_t begin = kept.find_first_not_of(" .");
    if (begin == std::string::npos) return "download";
    std::size_t end = kept.find_last_not_of(" .");
    // The limit covers the stem only; the tagger adds the extension afterwards.
    return cut_code_points(std::string_view(kept).substr(begin, end - begin + 1), MAX_NAME);
}

}  // namespace velunor::downloader
