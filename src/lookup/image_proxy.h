#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/http_client.h"

namespace velunor::lookup {

/// A picture as the proxy answers it.
struct Picture {
    std::shared_ptr<const std::string> bytes;
    std::string content_type;
};

/// The pictures the proxy fetched lately, by address: at most `max_entries` holding
/// at most `max_bytes` of pictures together, each valid for `ttl` after it was
/// stored, the least recently used going first when either bound is passed. A hit
/// does not make an entry live longer. One mutex guards it; no lookup or store
/// waits for anything but another lookup or store.
class ImageCache {
  public:
    /// The entries' ages run on `clock`'s steady time.
    ImageCache(std::size_t max_entries, std::size_t max_bytes, double ttl_seconds,
               std::shared_ptr<const Clock> clock);

    /// The valid entry for `address`, which becomes the most recently used one.
    std::optional<Picture> find(const std::string& address);
    /// Stores a fresh entry. A new address becomes the most recently used one; one
    /// that was cached keeps its place. Then evicts down to the limit.
    void store(const std::string& address, Picture picture);

    std::size_t size();
    /// The bytes of all cached pictures together.
    std::size_t bytes();

  private:
    struct Entry {
        std::string address;
        std::chrono::steady_clock::time_point stored;
        Picture picture;
        std::size_t size = 0;  ///< the picture's bytes, as counted in bytes_
    };

    std::size_t max_entries_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::chrono::duration<double> ttl_;
    std::shared_ptr<const Clock> clock_;
    std::mutex mutex_;
    std::list<Entry> entries_;  // least recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

/// The image proxy behind GET /api/img: fetches pictures from the allowed picture
/// hosts for the browser and keeps them in an ImageCache. Safe for many request
/// threads at once; a fetch never holds the cache's lock.
class ImageProxy {
  public:
    static constexpr std::size_t MAX_ENTRIES = 400;
    static constexpr std::size_t MAX_BYTES = 5242880;
    /// All cached pictures together: without it, 400 pictures of the largest kind
    /// would hold two gigabytes.
    static constexpr std::size_t MAX_CACHE_BYTES = 256 * 1048576;
    static constexpr double TTL_SECONDS = 86400;
    static constexpr std::chrono::seconds TIMEOUT{10};

    ImageProxy(std::shared_ptr<HttpClient> client, std::vector<std::string> hosts,
               std::shared_ptr<const Clock> clock = Clock::system());

    /// The picture at `address`, from the cache when it is fresh there. Throws
    /// UserError: 400 "Bildadresse nicht erlaubt" for an address outside the picture
    /// hosts, 502 "Bild nicht erreichbar" when the fetch fails (a redirect out of
    /// them or to an address that is not public included), 400 "Kein gültiges Bild"
    /// for an answer that is no raster picture by its bytes (JPEG, PNG, GIF, WebP,
    /// BMP; never SVG), whose header states no size, or larger than MAX_BYTES, and 400
    /// "Bild zu groß (höchstens 8000 × 8000 Pixel und 40 Megapixel)" for a picture
    /// that would take too much memory to show. The picture's type is the detected one.
    Picture get(const std::string& address);

    const std::vector<std::string>& hosts() const { return hosts_; }
    ImageCache& cache() { return cache_; }

  private:
    std::shared_ptr<HttpClient> client_;
    std::vector<std::string> hosts_;
    ImageCache cache_;
};

}  // namespace velunor::lookup
