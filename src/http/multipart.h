#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace velunor::http {

/// The boundary of a `multipart/form-data` Content-Type (type name and parameter name
/// case-insensitive, value quoted or not, 1..70 characters); nullopt for any other type
/// or a missing/empty/too long boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

/// Whether the type names `multipart/form-data`, with or without a usable boundary.
bool is_form_data(std::string_view content_type);

/// Parses a multipart/form-data body as it streams in, without holding it: the
/// caller reads straight into the parser's own buffer (no copy), the parser hands
/// out part data as pointers into it, and only a possible partial delimiter or an
/// unfinished header block is kept for the next read. The outcome depends only on
/// the bytes, never on how they were cut into reads.
class MultipartParser {
  public:
    /// Longest preamble skipped before the first delimiter.
    static constexpr std::size_t PREAMBLE_LIMIT = 64 * 1024;
    /// Longest header block of one part (padding after its delimiter included).
    static constexpr std::size_t HEADER_LIMIT = 16 * 1024;

    explicit MultipartParser(std::string boundary, std::size_t buffer_size = 256 * 1024);
    MultipartParser(const MultipartParser&) = delete;
    MultipartParser& operator=(const MultipartParser&) = delete;

    /// Where the next bytes go, and how many fit (always > 0; once the body is
    /// complete or failed, whatever is written there is ignored).
    char* space() { return buffer_.get() + end_; }
    std::size_t space_size() const { return capacity_ - end_; }
    /// Parses the `n` bytes just written at space(). False once the body is malformed
    /// (then error() tells why in a short English text for the log); after that and
    /// after complete(), further calls return false / do nothing. An exception thrown
    /// by the sink leaves the parser failed and propagates.
    bool parse(std::size_t n, MultipartSink& sink);
    /// Copies `size` bytes through space()/parse() in as many steps as needed (tests, fuzzer).
    bool feed(const char* bytes, std::size_t size, MultipartSink& sink);
    /// The closing delimiter was seen (bytes after it, the epilogue, are ignored).
    bool complete() const { return state_ == State::complete; }
    bool failed() const { return state_ == State::failed; }
    const std::string& error() const { return error_; }

  private:
    enum class State {
        preamble,       ///< skipping to the first delimiter
        delimiter_end,  ///< just after a delimiter: "--", padding or CRLF follow
        closing_dash,   ///< one '-' seen after a delimiter
        padding,        ///< spaces or tabs after a delimiter
        line_feed,      ///< the CR ending the delimiter line seen
        headers,        ///< collecting a part's header block
        data,           ///< handing out a part's data
        complete,
        failed,
    };

    void run(MultipartSink& sink);
    bool step_delimiter_line(char c);
    bool take_headers(MultipartSink& sink);
    bool fail(std::string why);
    const char* find_delimiter() const;
    std::size_t partial_delimiter() const;

    std::string delimiter_;  ///< CRLF "--" boundary
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    std::size_t begin_ = 0;  ///< first byte not yet parsed
    std::size_t end_ = 0;    ///< end of the bytes written so far
    State state_ = State::preamble;
    std::size_t preamble_seen_ = 0;
    std::size_t padding_ = 0;
    std::string head_;  ///< CRLF plus the header block read so far
    std::string error_;
};

}  // namespace velunor::http
