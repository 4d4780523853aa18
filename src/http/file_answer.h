#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace velunor::http {

/// One inclusive byte range of a file.
struct ByteRange {
    std::uint64_t first = 0, last = 0;
    bool operator==(const ByteRange&) const = default;
};

enum class RangeAsk { Whole, Partial, Unsatisfiable };

/// Reads a `Range` header against a file of `size` bytes. A header that is not a
/// well-formed "bytes=" list, or asks for more than 16 ranges, is ignored (the whole
/// file), as HTTP allows; ranges past the end are dropped, and when none is left the
/// answer is 416.
RangeAsk parse_ranges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out);

/// A piece of a file answer's body: text of the frame's own, or bytes of the file.
struct BodyPiece {
    std::string text;
    ByteRange range;
    bool from_file = false;
};

/// What a file answer sends: its status and headers decided, its body as pieces that
/// the connection writes from the open file without reading it into memory.
struct FilePlan {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  ///< Content-Type, Content-Range, ...
    std::vector<BodyPiece> body;
    std::uint64_t length = 0;  ///< of the whole body
};

/// The answer for `size` bytes of type `type` under the request's `Range` header
/// (empty when none): the whole file, one range, or every asked range as
/// multipart/byteranges with a Content-Range per part; 416 has a body of its own.
FilePlan plan_file_answer(std::uint64_t size, std::string_view type, std::string_view range_header);

/// The content type of a static file by its extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace velunor::http
