#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velunor::testing {

/// The LibreOffice download mirror on 127.0.0.1: the stable-release listing at
/// /libreoffice/stable/ and, below it, any package path as `package_size` bytes,
/// sent with a Content-Length or chunked without one, optionally throttled so that
/// a test can act while the download runs. It writes down every path it is asked for.
class FakeMirror {
  public:
    FakeMirror();
    ~FakeMirror();
    FakeMirror(const FakeMirror&) = delete;
    FakeMirror& operator=(const FakeMirror&) = delete;

    /// The base address to configure as `libreoffice_mirror`.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void listing(std::string body);
    /// The listing never ends: links without a version, sent chunked at
    /// `bytes_per_second` (0: at full speed) until the client hangs up.
    void endless_listing(std::size_t bytes_per_second) {
        listing_rate_ = bytes_per_second;
        endless_ = true;
    }
    void package_size(std::size_t bytes) { size_ = bytes; }
    void announce_size(bool yes) { announce_ = yes; }
    /// Bytes per second of package answers; 0 sends at full speed.
    void throttle(std::size_t bytes_per_second) { throttle_ = bytes_per_second; }
    /// Package answers become 404 (the listing stays).
    void refuse_packages(bool yes) { refuse_ = yes; }

    std::vector<std::string> paths() const;

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<std::size_t> size_{1048576}, throttle_{0};
    std::atomic<std::size_t> listing_rate_{0};
    std::atomic<bool> announce_{true}, refuse_{false}, stopping_{false}, endless_{false};
    mutable std::mutex mutex_;
    std::string listing_;
    std::vector<std::string> paths_;
};

}  // namespace velunor::testing
