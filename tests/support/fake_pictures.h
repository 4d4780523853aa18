#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_ca.h"

namespace velunor::testing {

/// A whole, valid grey PNG of `width` by `height` whose pixels are all black: its
/// rows of zeros compress to a few hundred kilobytes even at 16000 × 16000, while a
/// decoder would allocate the full size. Written with Python's zlib.
std::string black_png(std::uint32_t width, std::uint32_t height);

/// A picture server on 127.0.0.1 speaking real HTTPS with a certificate of a
/// TestCa: pictures, other answers and redirects by path. It counts the requests
/// per path, so a test can tell a cached answer from a fetched one.
class FakePictures {
  public:
    explicit FakePictures(const TestCa& ca);
    ~FakePictures();
    FakePictures(const FakePictures&) = delete;
    FakePictures& operator=(const FakePictures&) = delete;

    int port() const { return port_; }
    /// https://<host>:<port><path>; `host` must be one of the certificate's names.
    std::string url(const std::string& host, const std::string& path) const;

    /// Answers `path` with `body` under the Content-Type `type` (none when empty).
    void serve(const std::string& path, std::string type, std::string body, int status = 200);
    /// Answers `path` with a redirect to `location`.
    void redirect(const std::string& path, std::string location, int status = 302);

    int hits(const std::string& path) const;

  private:
    struct Answer {
        int status = 404;
        std::string type, body, location;
    };
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> hits_;
};

}  // namespace velunor::testing
