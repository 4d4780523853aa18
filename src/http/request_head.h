#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"

namespace velunor::http {

/// How a request's body is framed, as far as the head says.
enum class BodyFraming { None, Length, Chunked };

/// A request head read off the connection: what the frame needs before any body
/// byte is read.
struct RequestHead {
    std::string method;
    std::string target;  ///< as sent
    int version = 11;    ///< 10 or 11
    Headers headers;
    BodyFraming framing = BodyFraming::None;
    std::uint64_t length = 0;  ///< with BodyFraming::Length
    bool keep_alive = true;
    bool expect_continue = false;
};

/// Why a request is refused; each is answered with `status` and the connection ends.
struct HeadProblem {
    int status = 0;   ///< 400, 431 or 501
    std::string why;  ///< for the log
};

/// Limits of one head: larger heads are refused with 431 before they are parsed.
constexpr std::size_t MAX_HEAD_BYTES = 65536;
constexpr std::size_t MAX_HEADER_FIELDS = 100;

/// Where the head at the start of `bytes` ends (the index after its empty line), 0
/// when more bytes are needed, or a problem (then also 0). Heads are read strictly:
/// every line ends in CRLF, no NUL, no folded lines, at most MAX_HEADER_FIELDS fields
/// and MAX_HEAD_BYTES bytes. Two readers of one connection (a proxy in front and this
/// server) must agree on where each request ends, so anything they could read apart
/// is refused.
std::size_t find_head_end(std::string_view bytes, HeadProblem& problem);

/// One request's parse on the HTTP/1.1 parser: its head, then its body's bytes as
/// they come (chunks decoded). A length must be one plain number, "chunked" must be
/// the only transfer coding and never stand beside a length, field values carry no
/// control bytes, and only POST, PUT and PATCH, whose bodies the frame reads, may carry
/// a body.
class RequestParser {
  public:
    RequestParser();
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    /// Parses a complete head (as `find_head_end` delimited it).
    bool parse_head(std::string_view head, RequestHead& out, HeadProblem& problem);

    using BodySink = std::function<void(const char* data, std::size_t size)>;
    /// Feeds body bytes; `sink` gets the decoded body. Returns how many of `bytes`
    /// were used (the rest belongs to the next request), or -1 when the body is framed
    /// wrongly.
    std::ptrdiff_t parse_body(std::string_view bytes, const BodySink& sink);
    /// The body has ended.
    bool done() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// What a "+" means: itself in a path, a space in a query.
enum class Plus { Literal, Space };

/// `text` with %XX escapes decoded (malformed ones stay as they are).
std::string percent_decode(std::string_view text, Plus plus);

/// The query's name=value pairs, decoded.
void parse_query(std::string_view query, QueryParams& out);

}  // namespace velunor::http
