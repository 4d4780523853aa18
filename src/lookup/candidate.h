#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// One catalogue hit, and how the two catalogues' answers become hits.
namespace velunor::lookup {

/// One song of a catalogue answer, with its score once `search` has compared it.
/// Text members the catalogue leaves out or sends as null are empty.
struct Candidate {
    std::string source;           ///< "iTunes" or "Deezer"
    std::optional<long long> id;  ///< Deezer's track id; iTunes hits have none
    std::string title;
    std::string artist;
    std::string album;
    std::string albumartist;
    std::string year;
    std::string genre;
    std::string track;  ///< "3/12", "3" or empty
    std::string disc;
    std::string cover_url;            ///< the large picture for the file
    std::string cover_thumb;          ///< the small one for previews
    double score = 0;                 ///< 0 to 1, three decimals
    std::optional<bool> compilation;  ///< set by `best_match` and the Deezer details

    bool operator==(const Candidate&) const = default;

    /// The record clients see, members in the order above; `id` and `compilation`
    /// only when set.
    nlohmann::ordered_json to_json() const;
};

/// A catalogue answer that cannot be read: not JSON, not the expected shape, or a
/// member of an unusable type.
class CatalogueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The hits of an iTunes Search API answer (its `results`), in answer order.
/// Throws CatalogueError.
std::vector<Candidate> parse_itunes(std::string_view body);

/// The hits of a Deezer search answer (its `data`), in answer order.
/// Throws CatalogueError.
std::vector<Candidate> parse_deezer(std::string_view body);

/// The Deezer album id of a Deezer track answer; nullopt when it names none.
/// Throws CatalogueError.
std::optional<long long> deezer_album_id(std::string_view track_body);

/// `candidate` completed from Deezer's track and album answers: year and genre
/// always, track, disc, album artist and the compilation mark when the answers
/// supply them. Throws CatalogueError.
Candidate with_deezer_details(const Candidate& candidate, std::string_view track_body,
                              std::string_view album_body);

/// Whether a hit looks like a compilation rather than the artist's own album: a
/// various-artists album artist, a compilation word in the album title, or an
/// album title longer than 80 code points.
bool is_compilation(const Candidate& candidate);

}  // namespace velunor::lookup
