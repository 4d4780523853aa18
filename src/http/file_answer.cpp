/*
 * Decides how a file is answered without opening it. `plan_file_answer` takes the size, type and
 * `Range` header, has `parse_ranges` turn the header into inclusive byte ranges, and builds
 * status, headers and an ordered list of body pieces. The plan's length must equal the bytes those
 * pieces produce. `content_type_for` picks a type from the file name alone.
 */
#include "http/file_answer.h"

#include <fmt/format.h>

#include <charconv>
#include <map>

#include "core/ids.h"
#include "core/text.h"

namespace velunor::http {

namespace {

constexpr std::size_t MAX_RANGES = 16;

bool read_number(std::string_view text, std::uint64_t& value) {
    // Eighteen digits stay below 10^18, so the value fits in 64 bits and later sums cannot start
    // from an overflowed number.
    if (text.empty() || text.size() > 18) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters, as in "12x".
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// For 200 bytes, "bytes=0-99, -50" gives {0, 99} and {150, 199}. Ranges keep the order asked and
// are neither sorted nor merged. One malformed item discards the whole list, and `out` is then
// left empty.
RangeAsk parse_ranges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
    out.clear();
    std::string_view spec = header;
    if (!starts_with(spec, "bytes=")) return RangeAsk::Whole;
    spec.remove_prefix(6);
    std::vector<ByteRange> asked;
    bool any = false;
    while (true) {
        std::size_t comma = spec.find(',');
        std::string item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
        std::size_t dash = item.find('-');
        // An empty item, as after a trailing comma, also ends here.
        if (dash == std::string::npos) return RangeAsk::Whole;
        // Both views point into `item`, so they are valid only within this round.
        std::string_view from(item.data(), dash),
            to(item.data() + dash + 1, item.size() - dash - 1);
        std::uint64_t a = 0, b = 0;
        any = true;
        // Counts the ranges kept so far; those dropped for lying past the end do not add to it.
        if (asked.size() >= MAX_RANGES) return RangeAsk::Whole;
        if (from.empty()) {  // the last b bytes
            if (!read_number(to, b)) return RangeAsk::Whole;
            // A suffix longer than the file is cut to it: "-500" of 100 bytes gives {0, 99}. "-0"
            // selects nothing and is dropped.
            if (b > 0 && size > 0) asked.push_back({size - std::min(b, size), size - 1});
        } else {
            if (!read_number(from, a)) return RangeAsk::Whole;
            if (to.empty()) {
                b = size ? size - 1 : 0;
            } else if (!read_number(to, b) || b < a) {
                return RangeAsk::Whole;
            }
            // With 100 bytes, "50-999" becomes {50, 99} and "500-" is dropped. `a < size` also
            // means `size` is at least 1, so `size - 1` cannot wrap.
            if (a < size) asked.push_back({a, std::min(b, size - 1)});
        }
        if (comma == std::string_view::npos) break;
    }
    if (!any) return RangeAsk::Whole;
    if (asked.empty()) return RangeAsk::Unsatisfiable;
    out = std::move(asked);
    return RangeAsk::Partial;
}

FilePlan plan_file_answer(std::uint64_t size, std::string_view type,
                          std::string_view range_header) {
    FilePlan plan;
    std::vector<ByteRange> ranges;
    RangeAsk ask =
        range_header.empty() ? RangeAsk::Whole : parse_ranges(range_header, size, ranges);
    // Overrides even `Unsatisfiable`, which any well-formed range on an empty file would give.
    if (size == 0) ask = RangeAsk::Whole;  // nothing to cut: the empty file whole
    plan.headers.emplace_back("Accept-Ranges", "bytes");
    if (ask == RangeAsk::Unsatisfiable) {
        plan.status = 416;
        // The star form tells the client the real size, so it can ask again.
        plan.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        plan.headers.emplace_back("Content-Type", "application/json");
        plan.body.push_back({R"({"detail": "Range Not Satisfiable"})", {}, false});
        plan.length = plan.body.back().text.size();
        return plan;
    }
    if (ask == RangeAsk::Whole) {
        plan.headers.emplace_back("Content-Type", std::string(type));
        // An empty file gets no piece, because `size - 1` would wrap around.
        if (size > 0) plan.body.push_back({"", {0, size - 1}, true});
        plan.length = size;
        return plan;
    }
    plan.status = 206;
    if (ranges.size() == 1) {
        const ByteRange& r = ranges.front();
        plan.headers.emplace_back("Content-Type", std::string(type));
        plan.headers.emplace_back("Content-Range",
                                  fmt::format("bytes {}-{}/{}", r.first, r.last, size));
        plan.body.push_back({"", r, true});
        // Both ends are inclusive: 0-99 is 100 bytes.
        plan.length = r.last - r.first + 1;
        return plan;
    }
    std::string boundary = new_id(24);
    plan.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& r = ranges[i];
        // The line break before a boundary belongs to the boundary, not to the file bytes before
        // it; the first part has nothing before it and needs none.
        plan.body.push_back(
            {fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                         i ? "\r\n" : "", boundary, type, r.first, r.last, size),
             {},
             false});
        plan.body.push_back({"", r, true});
    }
    plan.body.push_back({fmt::format("\r\n--{}--\r\n", boundary), {}, false});
    // Summed from the finished pieces, so part headers and the closing boundary count too.
    for (const BodyPiece& p : plan.body)
        plan.length += p.from_file ? p.range.last - p.range.first + 1 : p.text.size();
    return plan;
}

std::string content_type_for(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".webmanifest", "application/manifest+json"},
        {".map", "application/json"},
    };
    // Only the last extension counts, in lower case: "LOGO.PNG" gives image/png. A name without a
    // known extension is sent as plain bytes.
    auto it = types.find(to_lower_ascii(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace velunor::http
