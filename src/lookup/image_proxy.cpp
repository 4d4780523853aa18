/*
 * Answers picture requests from memory or from the allowed hosts. `ImageProxy::get` checks the
 * address, asks the cache, and otherwise fetches, checks the bytes and stores the result; since
 * pictures are stored only after passing those checks, a hit skips them. The cache pairs a list in
 * order of use with an index of iterators into it, and both change together with the byte count
 * under one mutex.
 */
#include "lookup/image_proxy.h"

#include "core/picture_size.h"
#include "core/text.h"
#include "core/user_error.h"
#include "lookup/covers.h"

namespace velunor::lookup {

ImageCache::ImageCache(std::size_t max_entries, std::size_t max_bytes, double ttl_seconds,
                       std::shared_ptr<const Clock> clock)
    : max_entries_(max_entries),
      max_bytes_(max_bytes),
      ttl_(ttl_seconds),
      clock_(std::move(clock)) {}

std::optional<Picture> ImageCache::find(const std::string& address) {
    auto now = clock_->steady();
    std::lock_guard lock(mutex_);
    auto it = index_.find(address);
    // An entry is stale once its age reaches `ttl_` exactly. It is not removed here: it keeps
    // counting in `size()` and `bytes()` until a store renews or evicts it.
    if (it == index_.end() || it->second->stored <= now - ttl_) return std::nullopt;
    // `splice` relinks the node without moving it, so the iterator held in `index_` stays valid.
    entries_.splice(entries_.end(), entries_, it->second);
    // The copy shares the bytes through their pointer, so a caller can go on using them after the
    // entry is evicted.
    return it->second->picture;
}

void ImageCache::store(const std::string& address, Picture picture) {
    auto now = clock_->steady();
    std::lock_guard lock(mutex_);
    std::size_t size = picture.bytes ? picture.bytes->size() : 0;
    if (auto it = index_.find(address); it != index_.end()) {
        // The old size must go before the new one is added below, or `bytes_` would drift upwards
        // with each renewal.
        bytes_ -= it->second->size;
        it->second->stored = now;
        it->second->picture = std::move(picture);
        it->second->size = size;
    } else {
        entries_.push_back({address, now, std::move(picture), size});
        index_.emplace(address, std::prev(entries_.end()));
    }
    bytes_ += size;
    // A picture larger than `max_bytes_` pushes out everything, itself included; the loop then
    // ends with an empty list and a count of 0. The front entry is popped last because the two
    // lines before it still read it.
    while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
        bytes_ -= entries_.front().size;
        index_.erase(entries_.front().address);
        entries_.pop_front();
    }
}

std::size_t ImageCache::bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t ImageCache::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

ImageProxy::ImageProxy(std::shared_ptr<HttpClient> client, std::vector<std::string> hosts,
                       std::shared_ptr<const Clock> clock)
    : client_(std::move(client)),
      hosts_(std::move(hosts)),
      cache_(MAX_ENTRIES, MAX_CACHE_BYTES, TTL_SECONDS, std::move(clock)) {}

Picture ImageProxy::get(const std::string& address) {
    // Comes before the cache, so a forbidden address gets the same answer whatever is stored.
    if (!cover_host_ok(address, hosts_))
        throw UserError(ErrorKind::BadInput, "Bildadresse nicht erlaubt");
    // No lock spans the fetch: two requests that miss the same address both fetch it, and the
    // later store replaces the earlier entry.
    if (auto hit = cache_.find(address)) return *hit;

    HttpRequest request;
    request.url = address;
    request.timeout = TIMEOUT;
    // One byte past the limit tells an over-long picture from one that just fits.
    request.max_body = MAX_BYTES + 1;
    request.public_only = true;
    // Without this test an allowed host could send the fetch on to any other public one.
    request.allow_redirect = [this](const std::string& next) {
        return cover_host_ok(next, hosts_);
    };
    HttpResponse response;
    try {
        response = client_->get(request);
    } catch (const HttpError&) {
        throw UserError(ErrorKind::OutsideService, "Bild nicht erreichbar");
    }
    if (!response.ok()) throw UserError(ErrorKind::OutsideService, "Bild nicht erreichbar");

    // The type is taken from the bytes, never from the answer: a picture host that
    // serves SVG (or anything else a browser would run) must not put it into the
    // program's own origin.
    std::string type(picture_type(response.body));
    if (type.empty() || response.truncated || response.body.size() > MAX_BYTES) {
        throw UserError(ErrorKind::BadInput, "Kein gültiges Bild");
    }
    // The visitor's browser would decode it whole: a few kilobytes of header can ask
    // for gigabytes there.
    switch (check_picture(response.body)) {
        case PictureCheck::Fits:
            break;
        case PictureCheck::Unreadable:
            throw UserError(ErrorKind::BadInput, "Kein gültiges Bild");
        case PictureCheck::TooLarge:
            throw UserError(ErrorKind::BadInput,
                            "Bild zu groß (höchstens 8000 × 8000 Pixel und 40 Megapixel)");
    }
    // Cache and caller share this one constant string, so neither can change the other's bytes.
    Picture picture{std::make_shared<const std::string>(std::move(response.body)), type};
    cache_.store(address, picture);
    return picture;
}

}  // namespace velunor::lookup
