#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "lookup/candidate.h"

namespace velunor {
struct Config;
}

namespace velunor::lookup {

/// Where the two music catalogues answer, and how long one request may take.
struct CatalogueSettings {
    std::string itunes_api = "https://itunes.apple.com";
    std::string deezer_api = "https://api.deezer.com";
    std::chrono::milliseconds timeout{8000};

    static CatalogueSettings from_config(const Config& config);
};

/// Finds the real song behind a guessed artist and title in the iTunes Search API
/// and the Deezer API. Keeps no state between calls: any number of threads may
/// search at once, each call making its own requests.
class SongLookup {
  public:
    SongLookup(std::shared_ptr<HttpClient> client, CatalogueSettings settings);

    /// The hits of both catalogues (at most `limit` from each), scored against the
    /// artist and the cleaned title, best first, iTunes first on equal scores. A
    /// catalogue that fails or answers nonsense adds nothing; both queries go out at
    /// the same time. Empty when there is nothing to search for.
    std::vector<Candidate> search(std::string_view artist, std::string_view title,
                                  int limit = 8) const;

    /// The hit to tag a file with: among those scoring at least `threshold`, the
    /// best-ranked of the first three that is no compilation (Deezer hits completed
    /// by their details first), else the highest-scoring one; a missing year or
    /// genre is taken from hits of the same title. Absent when nothing qualifies.
    std::optional<Candidate> best_match(std::string_view artist, std::string_view title,
                                        double threshold = 0.72) const;

    /// One catalogue query for `term`. Throws HttpError or CatalogueError.
    std::vector<Candidate> itunes(const std::string& term, int limit) const;
    std::vector<Candidate> deezer(const std::string& term, int limit) const;

    /// A Deezer hit with year, genre, track, disc, album artist and the compilation
    /// mark from its track and album; unchanged when either request fails.
    Candidate deezer_details(const Candidate& candidate) const;

  private:
    std::string get_json(const std::string& url) const;

    std::shared_ptr<HttpClient> client_;
    CatalogueSettings settings_;
};

}  // namespace velunor::lookup
