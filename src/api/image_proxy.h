#pragma once

#include "http/message.h"

namespace velunor::lookup {
class ImageProxy;
}

namespace velunor::api {

/// GET /api/img?u=<picture address>: the picture through the proxy, cached by
/// browsers for a day. The proxy's refusals become error documents; a request
/// without `u` is a validation failure (422).
http::Response image_proxy(const http::Request& request, lookup::ImageProxy& proxy);

}  // namespace velunor::api
