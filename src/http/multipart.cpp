/*
 * Splits a multipart/form-data body into parts while it streams in, and reads the header values
 * that describe them. Bytes are written at space() and reported through parse(), which lets run()
 * drive the state machine over the range from begin_ to end_ and then makes room for the next
 * read. A part reaches the sink as begin(), zero or more data() calls and end(), in that order.
 * The boundary has to come from the Content-Type first, through multipart_boundary(), because the
 * delimiter searched for is built from it.
 */
#include "http/multipart.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "core/text.h"

namespace velunor::http {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

using Parameters = std::vector<std::pair<std::string, std::string>>;

/// The `; name=value` list after a header's main value, names in lower case. Quoted
/// values unescape only \" and \\, so that a Windows path keeps its backslashes; a
/// parameter without '=' is skipped. nullopt for an unclosed quote or stray text.
std::optional<Parameters> parse_parameters(std::string_view text) {
    Parameters out;
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && is_blank(text[i])) ++i;
    };
    for (;;) {
        skip_blanks();
        if (i == text.size()) return out;
        // Each round must start at a ';', so callers pass the text from its first semicolon on.
        // Stray text after a parameter is refused here too, as in `name="a"x` or `a b=1`.
        if (text[i] != ';') return std::nullopt;
        ++i;
        skip_blanks();
        if (i == text.size() || text[i] == ';') continue;
        std::size_t name_start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ';' && !is_blank(text[i])) ++i;
        std::string name = to_lower_ascii(text.substr(name_start, i - name_start));
        if (name.empty()) return std::nullopt;
        skip_blanks();
        if (i == text.size() || text[i] != '=') continue;
        ++i;
        skip_blanks();
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // The escaped character is taken here, so it cannot close the value: `"a\"b"`
                // gives a"b, while `"C:\tmp"` stays as written.
                if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
                    c = text[i++];
                }
                value += c;
            }
            if (!closed) return std::nullopt;
        } else {
            // An unquoted value runs to the next semicolon and keeps its inner blanks, so `name=a
            // b` gives `a b`.
            std::size_t start = i;
            while (i < text.size() && text[i] != ';') ++i;
            value = trim_blanks(text.substr(start, i - start));
        }
        out.emplace_back(std::move(name), std::move(value));
    }
}

/// The first value of a parameter, if present.
const std::string* parameter(const Parameters& parameters, std::string_view name) {
    for (const auto& [key, value] : parameters) {
        if (key == name) return &value;
    }
    return nullptr;
}

/// A `filename*` value `UTF-8'language'percent-encoded`; nullopt for another charset
/// or a broken escape, so that the plain `filename` is used instead.
std::optional<std::string> decode_extended_value(std::string_view value) {
    std::size_t first = value.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = value.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (to_lower_ascii(value.substr(0, first)) != "utf-8") return std::nullopt;
    std::string out;
    // For `UTF-8''a%20b` the quotes are at 5 and 6, so decoding starts at 7 and yields `a b`. The
    // language between the quotes is ignored.
    for (std::size_t i = second + 1; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        unsigned byte = 0;
        const char* digits = value.data() + i + 1;
        auto [end, ec] = std::from_chars(digits, digits + 2, byte, 16);
        // from_chars stops at the first character that is not a hex digit, so `%4g` parses as 4
        // without an error; only the end pointer shows the missing digit.
        if (ec != std::errc() || end != digits + 2) return std::nullopt;
        out += static_cast<char>(byte);
        i += 2;
    }
    return out;
}

/// Reads a part's header lines (each ending in CRLF) into `part`; the reason when
/// they do not describe a named form-data part.
const char* read_part_head(std::string_view lines, UploadPart& part) {
    bool have_disposition = false, have_type = false;
    while (!lines.empty()) {
        std::size_t cut = lines.find("\r\n");
        std::string_view line = lines.substr(0, cut);
        // Relies on every line ending in CRLF: with none left, cut would be npos and cut + 2 would
        // wrap around to 1.
        lines.remove_prefix(cut + 2);
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            return "stray CR or LF in a part header";
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return "part header line without a name";
        std::string_view name = line.substr(0, colon);
        if (std::any_of(name.begin(), name.end(), is_blank)) return "blank in a part header name";
        std::string_view value = trim_blanks(line.substr(colon + 1));
        std::string lower = to_lower_ascii(name);
        // The first Content-Disposition and the first Content-Type count; repeats and other
        // headers are skipped once the form of their line has been checked.
        if (lower == "content-disposition" && !have_disposition) {
            have_disposition = true;
            std::size_t semicolon = value.find(';');
            if (to_lower_ascii(trim_blanks(value.substr(0, semicolon))) != "form-data") {
                return "part disposition is not form-data";
            }
            if (semicolon == std::string_view::npos) continue;
            auto parameters = parse_parameters(value.substr(semicolon));
            if (!parameters) return "malformed Content-Disposition parameters";
            if (const auto* field = parameter(*parameters, "name")) part.name = *field;
            if (const auto* file = parameter(*parameters, "filename")) part.filename = *file;
            // The extended name wins wherever it stands in the list. If it cannot be decoded or is
            // empty, the plain filename set above remains.
            if (const auto* extended = parameter(*parameters, "filename*")) {
                auto decoded = decode_extended_value(*extended);
                if (decoded && !decoded->empty()) part.filename = std::move(*decoded);
            }
        } else if (lower == "content-type" && !have_type) {
            have_type = true;
            part.content_type = value;
        }
    }
    if (!have_disposition) return "part without Content-Disposition";
    if (part.name.empty()) return "part without a name";
    return nullptr;
}

}  // namespace

bool is_form_data(std::string_view content_type) {
    std::size_t semicolon = content_type.find(';');
    return to_lower_ascii(trim_blanks(content_type.substr(0, semicolon))) == "multipart/form-data";
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    if (!is_form_data(content_type)) return std::nullopt;
    std::size_t semicolon = content_type.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    auto parameters = parse_parameters(content_type.substr(semicolon));
    if (!parameters) return std::nullopt;
    const auto* boundary = parameter(*parameters, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
    return *boundary;
}

// The initialisers build on each other, so delimiter_, capacity_ and buffer_ must stay declared in
// this order. With a boundary of 70 characters the delimiter has 74 bytes and the buffer at least
// 148: a kept piece of at most 73 leaves 75 free.
MultipartParser::MultipartParser(std::string boundary, std::size_t buffer_size)
    : delimiter_("\r\n--" + boundary),
      // Room for a kept partial delimiter and at least as much again for the next read.
      capacity_(std::max(buffer_size, 2 * delimiter_.size())),
      buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {
    // The first delimiter may open the body without a line break before it: a CRLF
    // put in front lets one search find it there as well as after a preamble.
    buffer_[0] = '\r';
    buffer_[1] = '\n';
    end_ = 2;
    // The delimiter would be just CRLF and two dashes, which ordinary data may contain.
    if (boundary.empty()) fail("empty boundary");
}

bool MultipartParser::fail(std::string why) {
    state_ = State::failed;
    error_ = std::move(why);
    return false;
}

bool MultipartParser::parse(std::size_t n, MultipartSink& sink) {
    if (state_ == State::failed) return false;
    if (state_ == State::complete) return true;
    if (n > space_size()) return fail("more bytes reported than fit in the buffer");
    end_ += n;
    try {
        run(sink);
    } catch (...) {
        // The receiver may have taken only some of the data, so the state is set before rethrowing
        // and later calls cannot go on from there.
        fail("the receiver stopped the body");
        begin_ = end_ = 0;
        throw;
    }
    if (state_ == State::complete || state_ == State::failed || begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0) {
        // Only a partial delimiter is ever left over: a few bytes to move.
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return state_ != State::failed;
}

bool MultipartParser::feed(const char* bytes, std::size_t size, MultipartSink& sink) {
    while (size > 0 && state_ != State::failed && state_ != State::complete) {
        // Never 0 here, because parse() leaves at most a partial delimiter behind, so each round
        // makes progress.
        std::size_t n = std::min(size, space_size());
        std::memcpy(space(), bytes, n);
        bytes += n;
        size -= n;
        parse(n, sink);
    }
    return state_ != State::failed;
}

// Searches only the unparsed bytes. A delimiter cut off by the end of a read is not found here;
// partial_delimiter() covers that case.
const char* MultipartParser::find_delimiter() const {
    return static_cast<const char*>(
        memmem(buffer_.get() + begin_, end_ - begin_, delimiter_.data(), delimiter_.size()));
}

std::size_t MultipartParser::partial_delimiter() const {
    const char* to = buffer_.get() + end_;
    // Meant for use after find_delimiter() found nothing, so a whole delimiter need not fit the
    // window. With boundary `AB` the delimiter has 6 bytes; if the unparsed bytes are `xy\r\n-`,
    // the window holds all 5, the CR is the third, and 3 is returned.
    std::size_t window = std::min(end_ - begin_, delimiter_.size() - 1);
    // The earliest CR in the window whose tail matches the delimiter's start gives
    // the longest piece that may still grow into a delimiter.
    for (const char* p = to - window; p < to; ++p) {
        p = static_cast<const char*>(std::memchr(p, '\r', to - p));
        if (!p) break;
        if (std::memcmp(p, delimiter_.data(), to - p) == 0) return to - p;
    }
    return 0;
}

void MultipartParser::run(MultipartSink& sink) {
    char* base = buffer_.get();
    for (;;) {
        switch (state_) {
            case State::complete:
            case State::failed:
                return;
            case State::preamble: {
                if (const char* found = find_delimiter()) {
                    // A body that opens with the delimiter gives 0, since the match starts at the
                    // CRLF put in front. With the line `hi` before it the result is 4: that CRLF
                    // and two letters.
                    std::size_t at = preamble_seen_ + (found - (base + begin_));
                    // The CRLF put in front counts as preamble too.
                    if (at > PREAMBLE_LIMIT + 2) {
                        fail("preamble longer than 64 KiB");
                        return;
                    }
                    begin_ = found - base + delimiter_.size();
                    state_ = State::delimiter_end;
                    padding_ = 0;
                    break;
                }
                std::size_t keep = partial_delimiter();
                // Kept bytes are looked at again in the next call, so they are not counted yet;
                // counting them twice would make the limit depend on how the body was cut.
                preamble_seen_ += end_ - begin_ - keep;
                begin_ = end_ - keep;
                if (preamble_seen_ > PREAMBLE_LIMIT + 2) fail("preamble longer than 64 KiB");
                return;
            }
            case State::data: {
                const char* found = find_delimiter();
                // Without a full delimiter, data is released up to the longest tail that could
                // still become one. If that tail turns out to be data, a later call hands it out.
                std::size_t stop = found ? found - base : end_ - partial_delimiter();
                // The pointer is good only during this call, since parse() moves or reuses the
                // buffer afterwards.
                if (stop > begin_) sink.data(base + begin_, stop - begin_);
                if (!found) {
                    begin_ = stop;
                    return;
                }
                // The CRLF before the dashes belongs to the delimiter, so it is not handed out as
                // part data.
                begin_ = stop + delimiter_.size();
                state_ = State::delimiter_end;
                padding_ = 0;
                sink.end();
                break;
            }
            case State::headers:
                if (begin_ == end_ || !take_headers(sink)) return;
                break;
            default:  // the few bytes of a delimiter line
                // Stops where the header block begins, which take_headers() reads in bulk, or
                // right after the closing delimiter, so that the epilogue is not examined.
                while (begin_ < end_ && state_ != State::headers && state_ != State::complete) {
                    if (!step_delimiter_line(base[begin_++])) return;
                }
                if (begin_ == end_ && state_ != State::headers) return;
                break;
        }
    }
}

bool MultipartParser::step_delimiter_line(char c) {
    switch (state_) {
        case State::delimiter_end:
            if (c == '-') {
                state_ = State::closing_dash;
                return true;
            }
            if (c == '\r') {
                state_ = State::line_feed;
                return true;
            }
            if (!is_blank(c)) return fail("unexpected bytes after a delimiter");
            state_ = State::padding;
            [[fallthrough]];
        case State::padding:
            if (c == '\r') {
                state_ = State::line_feed;
                return true;
            }
            if (!is_blank(c)) return fail("unexpected bytes after a delimiter");
            // Keeps padding_ at or below HEADER_LIMIT, without which the subtraction in
            // take_headers() could wrap.
            if (++padding_ > HEADER_LIMIT) return fail("part header block longer than 16 KiB");
            return true;
        case State::closing_dash:
            if (c != '-') return fail("unexpected bytes after a delimiter");
            state_ = State::complete;
            return true;
        case State::line_feed:
            if (c != '\n') return fail("delimiter line without LF");
            state_ = State::headers;
            head_.assign("\r\n");
            return true;
        default:
            return fail("internal: not in a delimiter line");
    }
}

bool MultipartParser::take_headers(MultipartSink& sink) {
    // head_ starts with the CRLF of the delimiter line, so that a part without header
    // lines ends its block at once with CRLF CRLF like any other.
    std::size_t limit = 2 + HEADER_LIMIT - padding_;
    std::size_t old_size = head_.size();
    std::size_t take = std::min(end_ - begin_, limit - old_size);
    head_.append(buffer_.get() + begin_, take);
    // Up to three bytes of the CRLF CRLF may have come with an earlier read, so the search backs
    // up by three; older text need not be scanned again.
    std::size_t found = head_.find("\r\n\r\n", old_size >= 3 ? old_size - 3 : 0);
    if (found == std::string::npos) {
        begin_ += take;
        if (head_.size() >= limit) return fail("part header block longer than 16 KiB");
        return false;
    }
    // Bytes appended beyond the block are part data and stay unparsed in the buffer. For the
    // single header line `A: b` in one read, old_size is 2 and found is 6, so 8 bytes are
    // consumed: four characters and two CRLFs.
    begin_ += found + 4 - old_size;
    UploadPart part;
    // Taking `found` characters from offset 2 keeps the CRLF of the last header line, which
    // read_part_head() needs, and drops that of the empty line. Without header lines found is 0
    // and the text is empty.
    if (const char* why = read_part_head(std::string_view(head_).substr(2, found), part)) {
        return fail(why);
    }
    state_ = State::data;
    sink.begin(part);
    return true;
}

}  // namespace velunor::http
