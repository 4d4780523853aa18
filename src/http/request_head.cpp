/*
 * Finds where a request head ends, parses it under stricter rules than Beast's own, and decodes
 * body bytes, percent escapes and query pairs. find_head_end() comes first and delimits the head;
 * parse_head() then fills a RequestHead through the callbacks of StrictParser, and parse_body()
 * passes decoded bytes to a sink. Head and body share one parser object, so the framing learned
 * from the head governs how the body is read.
 */
#include "http/request_head.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "core/text.h"

namespace velunor::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::size_t find_head_end(std::string_view bytes, HeadProblem& problem) {
    std::size_t fields = 0;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        // The index is tested, not the size of `bytes`: a head of exactly 65536 bytes passes, even
        // when body bytes already follow it.
        if (i >= MAX_HEAD_BYTES) {
            problem = {431, "head larger than 64 KiB"};
            return 0;
        }
        if (c == '\0') {
            problem = {400, "NUL in the head"};
            return 0;
        }
        if (c != '\n') continue;
        // The first test catches an LF at the very start of a line and also keeps bytes[i - 1]
        // from being read at i = 0.
        if (i == line_start || bytes[i - 1] != '\r') {
            problem = {400, "line without CR"};
            return 0;
        }
        // Only a CR stands before this LF. For `GET / HTTP/1.1` followed by an empty line,
        // line_start is 16 and i is 17, so 18 is returned.
        if (i == line_start + 1) {
            // An empty line before the request line is allowed once by HTTP/1.1;
            // browsers never send it, and a smuggled second request would start so.
            if (line_start == 0) {
                problem = {400, "empty line before the request"};
                return 0;
            }
            return i + 1;
        }
        if (line_start > 0) {
            char first = bytes[line_start];
            if (first == ' ' || first == '\t') {
                problem = {400, "folded header line"};
                return 0;
            }
            if (++fields > MAX_HEADER_FIELDS) {
                problem = {431, "more than 100 header fields"};
                return 0;
            }
        }
        line_start = i + 1;
    }
    // `problem` is left untouched here, which sets an unfinished head apart from a refused one.
    return 0;
}

namespace {

bool is_digits(std::string_view s) {
    // Any number of up to 18 digits fits into 64 bits, so an accepted length cannot overflow.
    return !s.empty() && s.size() <= 18 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The methods whose bodies the frame reads; any other method with a body is refused,
// so that the body can never be taken for the next request.
bool takes_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

bool has_control_bytes(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char ch) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
        // without the cast.
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

}  // namespace

/// Beast's parser with the frame's own checks on every field, and the body handed
/// on as it is decoded.
class StrictParser final : public bhttp::basic_parser<true> {
  public:
    RequestHead* head = nullptr;
    HeadProblem problem;
    const RequestParser::BodySink* sink = nullptr;
    // Counted over all fields, so repeats are noticed whatever stands between them. Nothing resets
    // them, so a parser serves a single request.
    std::size_t lengths = 0, codings = 0, hosts = 0;

  private:
    void fail(beast::error_code& ec, int status, std::string why) {
        // The error code only makes Beast stop; status and reason travel in `problem`, which
        // parse_head() prefers to the code's own message.
        problem = {status, std::move(why)};
        ec = bhttp::error::bad_value;
    }

    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                         int version, beast::error_code& ec) override {
        if (version != 10 && version != 11) return fail(ec, 505, "HTTP version");
        // Accepts a path, or `*` with OPTIONS. The empty test comes first because target[0] needs
        // a character.
        if (target.empty() || (target[0] != '/' && !(target == "*" && method == "OPTIONS"))) {
            return fail(ec, 400, "request target not in origin form");
        }
        head->method = std::string(method);
        head->target = std::string(target);
        head->version = version;
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
        ec = bhttp::error::bad_method;  // a request parser never sees one
    }

    void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                       beast::error_code& ec) override {
        if (has_control_bytes(value)) return fail(ec, 400, "control byte in a header value");
        if (name == bhttp::field::content_length) {
            if (++lengths > 1 || !is_digits(value))
                return fail(ec, 400, "Content-Length not one plain number");
        } else if (name == bhttp::field::transfer_encoding) {
            if (++codings > 1 || to_lower_ascii(std::string(value)) != "chunked") {
                return fail(ec, 400, "transfer coding other than chunked");
            }
        }
        if (name == bhttp::field::host && ++hosts > 1) return fail(ec, 400, "two Host fields");
        // Both counters already include this field, so the pair is caught in either order.
        if ((lengths && codings)) return fail(ec, 400, "Content-Length beside Transfer-Encoding");
        head->headers.emplace(std::string(name_text), std::string(value));
    }

    void on_header_impl(beast::error_code& ec) override {
        if (chunked()) {
            head->framing = BodyFraming::Chunked;
        } else if (auto n = content_length(); n && *n > 0) {
            head->framing = BodyFraming::Length;
            head->length = *n;
        }
        if (head->framing != BodyFraming::None && !takes_body(head->method)) {
            return fail(ec, 400, "body on a method that takes none");
        }
        head->keep_alive = keep_alive();
        auto expect = head->headers.find("Expect");
        head->expect_continue = head->version == 11 && expect != head->headers.end() &&
                                to_lower_ascii(std::string(trim(expect->second))) == "100-continue";
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        if (sink && *sink) (*sink)(body.data(), body.size());
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        if (sink && *sink) (*sink)(body.data(), body.size());
        return body.size();
    }

    void on_finish_impl(beast::error_code&) override {}
};

struct RequestParser::Impl {
    StrictParser parser;
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>()) {
    // Lets one put() go on through as much input as it can, instead of stopping after the header
    // or a single piece of body.
    impl_->parser.eager(true);
    // Set above MAX_HEAD_BYTES so that a head accepted by find_head_end() is not refused here for
    // its size.
    impl_->parser.header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES + 2));
    impl_->parser.body_limit(boost::none);  // the frame bounds each route's body itself
}

RequestParser::~RequestParser() = default;

bool RequestParser::parse_head(std::string_view head, RequestHead& out, HeadProblem& problem) {
    StrictParser& p = impl_->parser;
    p.head = &out;
    beast::error_code ec;
    std::size_t used = p.put(boost::asio::const_buffer(head.data(), head.size()), ec);
    // The head is expected to be complete, so a missing end is an error here and not a reason to
    // wait for more.
    if (!ec && !p.is_header_done()) ec = bhttp::error::need_more;
    if (ec) {
        problem = p.problem.status ? p.problem : HeadProblem{400, ec.message()};
        return false;
    }
    // A head without a body may leave the parser done already; the rest is not ours.
    (void)used;
    return true;
}

std::ptrdiff_t RequestParser::parse_body(std::string_view bytes, const BodySink& sink) {
    StrictParser& p = impl_->parser;
    // The parser borrows the caller's object for this call only, so both return paths below clear
    // the pointer.
    p.sink = &sink;
    std::size_t used = 0;
    // Stops at the end of the body, so bytes of a following request are not counted as used.
    while (used < bytes.size() && !p.is_done()) {
        beast::error_code ec;
        std::size_t n =
            p.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;  // also with need_more: what was taken is not offered again
        // An unfinished piece, such as half a chunk-size line, may be left out of `used`; it has
        // to be offered again with more bytes after it.
        if (ec == bhttp::error::need_more) break;
        if (ec) {
            p.sink = nullptr;
            return -1;
        }
        if (n == 0) break;
    }
    p.sink = nullptr;
    return static_cast<std::ptrdiff_t>(used);
}

bool RequestParser::done() const {
    return impl_->parser.is_done();
}

std::string percent_decode(std::string_view text, Plus plus) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // `%2F` gives 2 * 16 + 15 = 47, a slash. For a broken escape such as `%zz` only the
        // percent sign is copied, and the scan goes on behind it. Output is not decoded again, so
        // `%2541` becomes `%41`.
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus == Plus::Space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

void parse_query(std::string_view query, QueryParams& out) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Pairs are split before decoding, so an escaped `&` or `=` stays part of its name or
        // value.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string name = percent_decode(pair.substr(0, eq), Plus::Space);
        // Only the first '=' separates: `a=b=c` has the value `b=c`, and a lone `a` has an empty
        // one.
        std::string value =
            eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), Plus::Space);
        out.emplace(std::move(name), std::move(value));
    }
}

}  // namespace velunor::http
