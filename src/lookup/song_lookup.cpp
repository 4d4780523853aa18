/*
 * Finds a song in the iTunes and Deezer catalogues and picks the hit that suits its tags best.
 * `search` asks both, scores the hits against the wanted song and sorts them; `best_match` builds
 * on it, ranks the hits again to avoid compilations, looks up Deezer details for the leaders and
 * fills gaps from hits of the same title. A failing catalogue counts as having no hits, and
 * failing details leave the hit as it was. The object keeps only its client and settings, so
 * nothing carries over between calls.
 */
#include "lookup/song_lookup.h"

#include <algorithm>
#include <future>
#include <numeric>

#include "core/config.h"
#include "lookup/similarity.h"
#include "lookup/title.h"
#include "lookup/unicode.h"

namespace velunor::lookup {

namespace {

// Asked of each catalogue, so `best_match` may have twice as many hits to choose from.
constexpr int BEST_MATCH_LIMIT = 15;
// Large enough to outweigh a clearly better text match: a compilation scoring 0.95 ranks at 0.65,
// behind an ordinary album at 0.70.
constexpr double COMPILATION_PENALTY = 0.3;
// Settles close calls only: 0.90 with the bonus beats 0.91 without it, but not 0.93.
constexpr double SAME_ALBUM_BONUS = 0.02;
// Bounds the waiting, as each Deezer hit examined can cost two further requests.
constexpr std::size_t EXAMINED = 3;

/// The hits of one catalogue, or none when its query failed.
std::vector<Candidate> quietly(const std::function<std::vector<Candidate>()>& query) {
    try {
        return query();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

CatalogueSettings CatalogueSettings::from_config(const Config& config) {
    CatalogueSettings s;
    s.itunes_api = config.services.itunes_api;
    s.deezer_api = config.services.deezer_api;
    return s;
}

SongLookup::SongLookup(std::shared_ptr<HttpClient> client, CatalogueSettings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {}

std::string SongLookup::get_json(const std::string& url) const {
    HttpRequest request;
    request.url = url;
    request.timeout = settings_.timeout;
    return fetch(*client_, request);
}

std::vector<Candidate> SongLookup::itunes(const std::string& term, int limit) const {
    std::string query =
        form_encode({{"term", term}, {"entity", "song"}, {"limit", std::to_string(limit)}});
    return parse_itunes(get_json(settings_.itunes_api + "/search?" + query));
}

std::vector<Candidate> SongLookup::deezer(const std::string& term, int limit) const {
    std::string query = form_encode({{"q", term}, {"limit", std::to_string(limit)}});
    return parse_deezer(get_json(settings_.deezer_api + "/search?" + query));
}

Candidate SongLookup::deezer_details(const Candidate& candidate) const {
    // iTunes hits carry no id, so there is nothing to ask for.
    if (!candidate.id) return candidate;
    try {
        // The requests cannot run side by side: the album id is known only from the track answer.
        std::string track =
            get_json(settings_.deezer_api + "/track/" + std::to_string(*candidate.id));
        std::optional<long long> album_id = deezer_album_id(track);
        if (!album_id) return candidate;
        std::string album = get_json(settings_.deezer_api + "/album/" + std::to_string(*album_id));
        return with_deezer_details(candidate, track, album);
    } catch (const std::exception&) {
        // Details are taken whole or not at all; a failed album request also drops what the track
        // answer said.
        return candidate;
    }
}

std::vector<Candidate> SongLookup::search(std::string_view artist, std::string_view title,
                                          int limit) const {
    std::string wanted_title = clean_title(title);
    std::string term = strip_white_space(std::string(artist) + " " + wanted_title);
    // Trimming turns a missing artist and title into an empty term, which is answered without any
    // request.
    if (term.empty()) return {};

    // Both catalogues are asked at once: the look-up then waits for the slower one
    // instead of for both in turn.
    std::future<std::vector<Candidate>> from_deezer;
    try {
        // The lambda refers to `term` and `limit` in this frame. That holds because `get` below
        // waits for the thread, and the future's destructor would wait too.
        from_deezer = std::async(std::launch::async,
                                 [&] { return quietly([&] { return deezer(term, limit); }); });
    } catch (const std::system_error&) {
        // No thread to spare: the second query follows the first.
    }
    std::vector<Candidate> found = quietly([&] { return itunes(term, limit); });
    // The future is valid unless starting the thread failed; in that case Deezer is asked here.
    std::vector<Candidate> second =
        from_deezer.valid() ? from_deezer.get() : quietly([&] { return deezer(term, limit); });
    found.insert(found.end(), std::make_move_iterator(second.begin()),
                 std::make_move_iterator(second.end()));

    // Scores use the cleaned title, the same text that was searched for. Rounding before the sort
    // lets hits that differ only beyond the third decimal count as equal.
    for (Candidate& c : found)
        c.score = round_score(score(artist, wanted_title, c.artist, c.title));
    // iTunes hits come first, so a stable sort keeps them ahead on equal scores.
    std::stable_sort(found.begin(), found.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    return found;
}

std::optional<Candidate> SongLookup::best_match(std::string_view artist, std::string_view title,
                                                double threshold) const {
    std::vector<Candidate> kept;
    for (Candidate& c : search(artist, title, BEST_MATCH_LIMIT)) {
        // The threshold applies to the plain score: a compilation at 0.80 passes a threshold of
        // 0.70 although it will rank at 0.50.
        if (c.score >= threshold) kept.push_back(std::move(c));
    }
    if (kept.empty()) return std::nullopt;

    std::vector<double> rank(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        Candidate& c = kept[i];
        // A first judgement from the hit's own text; Deezer details may replace it below.
        c.compilation = is_compilation(c);
        double r = c.score;
        if (*c.compilation) r -= COMPILATION_PENALTY;
        if (norm(c.album) == norm(c.title)) r += SAME_ALBUM_BONUS;
        rank[i] = r;
    }
    std::vector<std::size_t> order(kept.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts positions rather than hits, so `kept` stays in score order for the fallback and the
    // loop over kin. Equal ranks keep that order too.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rank[a] > rank[b]; });

    std::optional<Candidate> best;
    // Stops at the first hit that is not a compilation, so later ones cost no requests.
    for (std::size_t n = 0; n < std::min(EXAMINED, order.size()) && !best; ++n) {
        // A copy, since `kept` is read again below.
        Candidate c = kept[order[n]];
        if (c.source == "Deezer") c = deezer_details(c);
        if (!c.compilation.value_or(false)) best = std::move(c);
    }
    // When each examined hit is a compilation, the highest plain score wins, without the penalty
    // and without Deezer details.
    if (!best) best = kept.front();

    // Other hits of the same song fill in what the chosen one lacks.
    std::string best_title = norm(best->title);
    std::string year;
    std::string genre;
    for (const Candidate& kin : kept) {
        if (norm(kin.title) != best_title) continue;
        // The earliest year wins, as a reissue would otherwise date the song too late. Years are
        // compared as text, which orders four-digit ones correctly: "1987" comes before "2003".
        if (!kin.year.empty() && (year.empty() || kin.year < year)) year = kin.year;
        // The first genre found stays, so it comes from the highest-scoring hit that has one.
        if (genre.empty()) genre = kin.genre;
    }
    if (best->year.empty()) best->year = year;
    if (best->genre.empty()) best->genre = genre;
    return best;
}

}  // namespace velunor::lookup
