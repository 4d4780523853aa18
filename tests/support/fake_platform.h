#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velunor::testing {

/// A media platform on 127.0.0.1 for the engine to download from: files of a
/// folder under /media/ (with Range requests and an optional throttle, so that a
/// download is still running when a test pauses it), plus pages and feeds that the
/// engine's generic extractor expands into playlists. It writes down every Range
/// and Cookie header sent for a media file.
class FakePlatform {
  public:
    explicit FakePlatform(std::filesystem::path media_dir);
    ~FakePlatform();

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::string media_url(const std::string& name) const { return url("/media/" + name); }

    /// Bytes per second for /media/ answers; 0 sends at full speed.
    void throttle(std::size_t bytes_per_second) { throttle_ = bytes_per_second; }
    /// Adds a page or feed served at `path` with `type`. A `path` with a query
    /// ("/watch?v=a") answers that exact query only, before a page of the bare path.
    void page(const std::string& path, const std::string& type, const std::string& body);
    /// An HTML page at `path` that describes one video by `json_ld`, the JSON text of
    /// a schema.org VideoObject, as the engine's generic extractor reads it.
    void video_page(const std::string& path, const std::string& json_ld);
    /// An RSS feed of the named media files, entries titled as given.
    void feed(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& title_and_file);

    /// Answers the page or feed at `path` only after `wait`, every time.
    void delay(const std::string& path, std::chrono::milliseconds wait);

    std::vector<std::string> ranges_seen() const;
    std::vector<std::string> cookies_seen() const;

  private:
    std::filesystem::path media_dir_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<std::size_t> throttle_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::string>> pages_;
    std::vector<std::string> ranges_;
    std::vector<std::string> cookies_;
    std::map<std::string, std::chrono::milliseconds> delays_;
};

}  // namespace velunor::testing
