#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace velunor::http {

/// One part of a multipart upload as it begins.
struct UploadPart {
    std::string name;      ///< the form field
    std::string filename;  ///< as the browser sent it; empty for a plain field
    std::string content_type;
};

/// Receives the parts of a body in order. data() may be called many times per part
/// (also with pieces of any size; the bytes are valid only during the call); end()
/// follows every begin() of a part whose closing delimiter was seen.
class MultipartSink {
  public:
    virtual ~MultipartSink() = default;
    virtual void begin(const UploadPart& part) = 0;
    virtual void data(const char* bytes, std::size_t size) = 0;
    virtual void end() = 0;
};

/// One upload's receiver. The frame hands it the body's parts as they arrive from
/// the network, so that no upload is ever held in memory whole and no thread waits
/// for a slow sender, then asks it for the answer. An exception from any call ends
/// the upload with that failure's answer; a receiver dropped without `finish` (the
/// connection broke, or the body proved malformed and was answered 400 by the frame)
/// must leave nothing behind, also of parts that had come whole.
class UploadSink : public MultipartSink {
  public:
    /// The answer once a well-formed body has ended, or at once when none was sent.
    virtual Response finish() = 0;
};

using Handler = std::function<Response(const Request&)>;
/// Checks what it can before the body comes (client id, limits) and returns the
/// receiver of the body.
using UploadHandler = std::function<std::unique_ptr<UploadSink>(const Request&)>;

/// The route table: routes are tried in the order in which they are added; a
/// pattern's `{name}` matches exactly one path segment.
class Router {
  public:
    struct Route {
        std::string method;   ///< GET (which also answers HEAD), POST, PUT, PATCH or DELETE
        std::string pattern;  ///< as written, e.g. /api/downloads/{job_id}/{action}
        Handler handler;
        UploadHandler upload;  ///< set instead of handler for streamed uploads
    };

    void get(std::string pattern, Handler handler);
    void post(std::string pattern, Handler handler);
    void post_upload(std::string pattern, UploadHandler handler);
    void put(std::string pattern, Handler handler);
    void patch(std::string pattern, Handler handler);
    void del(std::string pattern, Handler handler);

    const std::vector<Route>& routes() const { return routes_; }

    /// The first route whose method and pattern take `path` (GET routes take HEAD
    /// too), with its {name} segments in `params`; nullptr when none does.
    const Route* match(std::string_view method, std::string_view path,
                       std::vector<std::string>& params) const;

  private:
    std::vector<Route> routes_;
};

}  // namespace velunor::http
