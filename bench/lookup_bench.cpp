// Song look-up and image proxy benchmarks; driven by bench/lookup.sh.
//
//   lookup_bench match [ROUNDS] [DELAY_MS]
//       best_match against two local catalogues that each answer after DELAY_MS
//       (default 200): the wall time with both queries under way together, as the
//       program runs them, against the same look-up with the requests forced one
//       after the other.
//   lookup_bench pictures PORT CERT KEY PICTURE
//       an HTTPS picture server for the image proxy run: PICTURE at /cover.jpg and
//       its request count at /hits, until killed.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "lookup/song_lookup.h"

namespace {

using namespace velunor;
using Clock = std::chrono::steady_clock;

/// A catalogue on 127.0.0.1 that answers every path from a table after a delay.
class SlowCatalogue {
  public:
    // Blocks until the server is running, so base() can be queried as soon as the object exists.
    SlowCatalogue(std::map<std::string, std::string> answers, int delay_ms)
        : answers_(std::move(answers)) {
        // A worker sleeps through the whole delay of its request, so the pool size limits how many
        // delayed answers can overlap; with a single worker, simultaneous requests would queue and
        // add up their delays.
        server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
        server_.Get(R"(/.*)",
                    [this, delay_ms](const httplib::Request& req, httplib::Response& res) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                        // req.path holds no query string, so one "/search" entry answers whatever
                        // terms are searched for. An unknown path gets its 404 after the same
                        // delay.
                        auto it = answers_.find(req.path);
                        if (it == answers_.end()) {
                            res.status = 404;
                            return;
                        }
                        res.set_content(it->second, "application/json");
                    });
        // Binding comes before the thread starts, so the port picked by the system is already
        // stored when base() builds the address from it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until stop() is called, hence a thread of its own.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // stop() makes the listening thread return; without the join, destroying a still joinable
    // std::thread would end the program.
    ~SlowCatalogue() {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    std::map<std::string, std::string> answers_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

/// Lets one request through at a time: the look-up as it would run with its
/// queries one after the other.
class OneAtATime final : public HttpClient {
  public:
    explicit OneAtATime(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
    HttpResponse get(const HttpRequest& request) override {
        // Held for the whole inner request, including the wait for the answer, so a second query
        // cannot even start before the first is finished.
        std::lock_guard lock(mutex_);
        return inner_->get(request);
    }

  private:
    std::shared_ptr<HttpClient> inner_;
    std::mutex mutex_;
};

// Sorts its own copy and needs at least one value. For an even count it takes the upper of the two
// middle values: of 10 times, index 5, the sixth smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// Median wall time of `rounds` best_match calls, in milliseconds.
double time_matches(const lookup::SongLookup& songs, int rounds, std::string* found) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        std::optional<lookup::Candidate> best = songs.best_match("Artist", "Song (Official Video)");
        // The clock is read before the result text is put together, so only the look-up itself is
        // timed. `found` ends up with the result of the last round.
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        *found = best ? best->source + " / " + best->album : "none";
    }
    return median(times);
}

// Runs the same look-up twice over the same two catalogues and the same underlying client, so the
// lock in OneAtATime is the only difference between the two times.
void match_case(const char* name, const std::map<std::string, std::string>& itunes,
                const std::map<std::string, std::string>& deezer, int rounds, int delay_ms) {
    // Declared first and therefore destroyed last: the servers outlive the client and the look-ups
    // that use them.
    SlowCatalogue it(itunes, delay_ms), dz(deezer, delay_ms);
    auto client = std::make_shared<CurlHttpClient>();
    lookup::CatalogueSettings settings{it.base(), dz.base()};
    lookup::SongLookup together(client, settings);
    lookup::SongLookup in_turn(std::make_shared<OneAtATime>(client), settings);
    std::string a, b;
    double t_together = time_matches(together, rounds, &a);
    double t_in_turn = time_matches(in_turn, rounds, &b);
    // A ratio below 1 means overlapping queries saved time: 200 ms together against 400 ms in turn
    // prints 0.500. Only the match found by the overlapping run is shown.
    std::printf(
        "%-34s together %7.1f ms   one after the other %7.1f ms   ratio %.3f   (match: %s)\n", name,
        t_together, t_in_turn, t_together / t_in_turn, a.c_str());
}

int match(int rounds, int delay_ms) {
    using nlohmann::json;
    // The extra brace level around the fields makes "results" an array with one object; without it
    // the value would be a plain object.
    std::string itunes_hit = json{
        {"results",
         {{{"artistName", "Artist"},
           {"trackName", "Song"},
           {"collectionName", "Album"},
           {"artworkUrl100", "https://is1-ssl.mzstatic.com/a/100x100bb.jpg"},
           {"releaseDate", "2011-01-01T00:00:00Z"},
           {"primaryGenreName",
            "Pop"}}}}}.dump();
    // Same artist and title as the hit above, but on a "Greatest Hits" album and without artwork
    // or genre, for the case in which the Deezer hit is to be chosen.
    std::string itunes_compilation = json{{"results",
                                           {{{"artistName", "Artist"},
                                             {"trackName", "Song"},
                                             {"collectionName", "Greatest Hits"},
                                             {"releaseDate", "2011-01-01T00:00:00Z"}}}}}
                                         .dump();
    std::string deezer_hit = json{{"data",
                                   {{{"id", 7},
                                     {"title", "Song"},
                                     {"artist", {{"name", "Artist"}}},
                                     {"album", {{"title", "LP"}}}}}}}
                                 .dump();
    std::printf("best_match, each catalogue request answered after %d ms, median of %d:\n",
                delay_ms, rounds);
    match_case("iTunes hit chosen", {{"/search", itunes_hit}}, {{"/search", deezer_hit}}, rounds,
               delay_ms);
    // The table follows the ids: the search hit has id 7, "/track/7" names album 70, and
    // "/album/70" supplies record type and genre. Those two detail requests are delayed like the
    // searches.
    match_case(
        "Deezer hit chosen (+2 details)", {{"/search", itunes_compilation}},
        {{"/search", deezer_hit},
         {"/track/7", R"({"album": {"id": 70}, "release_date": "2011-01-01"})"},
         {"/album/70", R"({"record_type": "album", "genres": {"data": [{"name": "Pop"}]}})"}},
        rounds, delay_ms);
    return 0;
}

int pictures(int port, const char* cert, const char* key, const char* picture) {
    // Read once up front, so requests are served from memory and the disk plays no part in them.
    std::ifstream in(picture, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    httplib::SSLServer server(cert, key);
    if (!server.is_valid()) {
        std::fprintf(stderr, "certificate not usable\n");
        return 1;
    }
    // Atomic because the handlers run on the server's worker threads. Only "/cover.jpg" raises it,
    // so asking for "/hits" does not change the count.
    std::atomic<int> hits{0};
    server.Get("/cover.jpg", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content(bytes, "image/jpeg");
    });
    server.Get("/hits", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::to_string(hits.load()), "text/plain");
    });
    // Blocks while serving, which keeps the locals captured by reference in the handlers alive. A
    // port that cannot be bound gives exit code 1.
    return server.listen("127.0.0.1", port) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "match")
        return match(argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 200);
    // Six arguments are the program name, the mode and its four values, all required; any other
    // count falls through to the usage text and exit code 2.
    if (mode == "pictures" && argc == 6)
        return pictures(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
    std::fprintf(
        stderr, "usage: lookup_bench match [ROUNDS] [DELAY_MS] | pictures PORT CERT KEY PICTURE\n");
    return 2;
}
