#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "http/message.h"

namespace velunor::http {

/// One part of a multipart upload as it begins.
struct UploadPart {
    std::string name;      ///< the form field
    std::string filename;  ///< as the browser sent it; empty for a plain field
    std::string content_type;
};

/// The body of an upload request, delivered part by part as it arrives from the
/// network, so that no upload is ever held in memory whole.
class MultipartReader {
public:
    virtual ~MultipartReader() = default;
    using PartBegin = std::function<void(const UploadPart&)>;
    using PartData = std::function<void(const char* data, std::size_t size)>;
    using PartEnd = std::function<void()>;
    /// Calls the handlers for each part in turn; an exception thrown by a handler
    /// stops the reading and leaves the reader. False when the body could not be read
    /// whole (the connection broke).
    virtual bool read(const PartBegin& begin, const PartData& data, const PartEnd& end) = 0;
};

using Handler = std::function<Response(const Request&)>;
using UploadHandler = std::function<Response(const Request&, MultipartReader&)>;

/// The route table: routes are tried in the order in which they are added; a
/// pattern's `{name}` matches exactly one path segment.
class Router {
public:
    struct Route {
        std::string method;   ///< GET (which also answers HEAD) or POST
        std::string pattern;  ///< as written, e.g. /api/downloads/{job_id}/{action}
        Handler handler;
        UploadHandler upload;  ///< set instead of handler for streamed uploads
    };

    void get(std::string pattern, Handler handler);
    void post(std::string pattern, Handler handler);
    void post_upload(std::string pattern, UploadHandler handler);

    const std::vector<Route>& routes() const { return routes_; }

    /// The pattern as a regular expression over the decoded path.
    static std::string to_regex(const std::string& pattern);

private:
    std::vector<Route> routes_;
};

}  // namespace velunor::http
