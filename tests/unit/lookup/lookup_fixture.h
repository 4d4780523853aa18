#pragma once

#include <memory>
#include <string>

#include "core/http_client.h"
#include "support/test_ca.h"

namespace velunor::lookup::fixture {

/// The certificate authority of this test process. SSL_CERT_FILE names it from
/// before main on, so every CurlHttpClient trusts the HTTPS fakes it signed (for
/// "localhost" and "127.0.0.1").
const velunor::testing::TestCa& test_ca();

/// A real HTTP client that trusts test_ca().
std::shared_ptr<HttpClient> real_client();

/// A JPEG picture of `width` by `height`, made with ffmpeg; `format` "png" or
/// "webp" gives that format instead.
std::string picture(int width, int height, const std::string& format = "jpg");

/// Width and height of a picture, read by ffprobe.
std::pair<int, int> picture_size(const std::string& bytes);

}  // namespace velunor::lookup::fixture
