#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velunor::http {

/// Header names compare without regard to letter case.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using QueryParams = std::multimap<std::string, std::string>;

/// One request as the endpoint sets see it. The server library stays behind the
/// frame, so it can be replaced in one folder.
struct Request {
    std::string method;
    std::string path;                 ///< percent-decoded, without the query
    std::vector<std::string> params;  ///< the route's {name} segments, in order
    std::string body;
    std::string remote_addr;
    Headers headers;
    QueryParams query_params;

    /// The header's first value, "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    std::optional<std::string> query(std::string_view name) const;
};

/// A body made while it is sent, of a length nobody knows beforehand. The frame
/// asks for the next piece on a worker thread whenever the client has taken the
/// last one, so a slow client holds back the making; when the client goes, the
/// stream is dropped unfinished.
class BodyStream {
  public:
    virtual ~BodyStream() = default;
    /// The next piece into `out` (cleared first; may stay empty); false once the
    /// body is complete, with its last bytes in `out`. An exception cuts the answer
    /// off, so the client sees that it is incomplete.
    virtual bool next(std::string& out) = 0;
};

/// One answer. A `file` is streamed from disk in chunks, never read whole; a
/// `stream` goes out chunked as it is made (`body` and `file` are then unused).
struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::filesystem::path> file;
    std::shared_ptr<BodyStream> stream;

    static Response json(const nlohmann::ordered_json& value, int status = 200);
    /// {"ok": true}, the answer of endpoints that only act.
    static Response ok();
    /// The error document {"error": message}.
    static Response error(int status, std::string_view message);

    void set_header(std::string name, std::string value);
};

/// A request whose body or query does not fit the declared shape; answered 422
/// with a description of what did not fit.
class ValidationError : public std::runtime_error {
  public:
    ValidationError(std::string location, std::string message)
        : std::runtime_error(std::move(message)), location_(std::move(location)) {}
    const std::string& location() const { return location_; }

  private:
    std::string location_;
};

/// The body as a JSON object; ValidationError when it is not one.
nlohmann::json json_object_body(const Request& request);

/// The query value `name`; ValidationError when it is missing.
std::string required_query(const Request& request, std::string_view name);

/// The header of a file answer under `name` (RFC 6266: plain when ASCII can carry
/// it, else the percent-encoded UTF-8 form with an ASCII stand-in).
std::string content_disposition(std::string_view name);

}  // namespace velunor::http
