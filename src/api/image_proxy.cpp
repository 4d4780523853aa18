#include "api/image_proxy.h"

#include "lookup/image_proxy.h"

namespace velunor::api {

http::Response image_proxy(const http::Request& request, lookup::ImageProxy& proxy) {
    lookup::Picture picture = proxy.get(http::required_query(request, "u"));
    http::Response response;
    response.content_type = picture.content_type;
    response.body = *picture.bytes;
    // The guard leaves a handler's own Cache-Control alone.
    response.set_header("Cache-Control", "public, max-age=86400");
    return response;
}

}  // namespace velunor::api
