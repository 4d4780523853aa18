/*
 * Drives a streaming multipart/form-data parser with hand-written bodies and compares what reaches
 * its sink with the expected callbacks. A Recorder turns the callbacks into a list of lines, and
 * outcome_of joins that list with the parser's complete and failed state into one comparable
 * Outcome. Bodies go in either through feed, which takes the caller's bytes, or by writing to
 * space() and then calling parse with the count, and both ways must agree. Parser and recorder
 * serve one body, since both carry state from call to call. The last test checks how the boundary
 * is read from a Content-Type value.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velunor::http {
namespace {

/// Writes down what the parser reports: one line per begin/end, the data between
/// them joined whatever the pieces were.
class Recorder final : public MultipartSink {
  public:
    std::vector<std::string> events;

    void begin(const UploadPart& part) override {
        // A failed check is only noted and recording goes on, so the final comparison still shows
        // the whole sequence of events.
        if (open_) ADD_FAILURE() << "begin inside an open part";
        open_ = true;
        events.push_back("begin " + part.name + "|" + part.filename + "|" + part.content_type);
    }
    void data(const char* bytes, std::size_t size) override {
        if (!open_) ADD_FAILURE() << "data outside a part";
        if (size == 0) ADD_FAILURE() << "empty data call";
        // Lines from begin and end do not start with "data ", so the first piece of a part opens a
        // new line and later pieces extend it: "Hal" and "lo" give "data Hallo". A part without
        // data leaves no data line at all.
        if (events.empty() || events.back().rfind("data ", 0) != 0) events.push_back("data ");
        // The explicit size keeps NUL bytes, which the binary test data contains.
        events.back().append(bytes, size);
    }
    void end() override {
        if (!open_) ADD_FAILURE() << "end without begin";
        open_ = false;
        events.push_back("end");
    }

  private:
    bool open_ = false;
};

// Holds the three things that must not depend on how the bytes were cut. A false complete with an
// empty error means the body stopped early without being wrong.
struct Outcome {
    std::vector<std::string> events;
    bool complete = false;
    std::string error;  ///< empty unless failed

    // All three members take part, so a failing body must also have reported the same events
    // before it failed.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this through argument-dependent lookup and prints both sides of a failed
// comparison with it.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "{";
    for (const auto& e : o.events) out << "[" << e << "] ";
    return out << "complete=" << o.complete << " error=" << o.error << "}";
}

Outcome outcome_of(const MultipartParser& parser, Recorder& recorder) {
    // An Outcome shows failure only by a non-empty error, so a failed parser without a text would
    // look like an unfinished body. The check rules that out.
    if (parser.failed()) {
        EXPECT_FALSE(parser.error().empty());
    }
    return {recorder.events, parser.complete(), parser.failed() ? parser.error() : ""};
}

/// Feeds `body` cut into pieces at `cuts` (ascending positions).
Outcome feed_cut(const std::string& boundary, const std::string& body,
                 const std::vector<std::size_t>& cuts, std::size_t buffer_size = 256 * 1024) {
    // Without cuts the body goes in as a single feed. A cut at 0 or at body.size() makes a piece
    // of zero bytes, which must not change the result. With cuts {3} and a body of ten bytes the
    // pieces are 3 and 7 bytes long.
    MultipartParser parser(boundary, buffer_size);
    Recorder recorder;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        // Feeding goes on after a failure: later calls must keep returning false and report
        // nothing more, or the outcome would differ from that of a single feed.
        bool ok = parser.feed(body.data() + from, cut - from, recorder);
        EXPECT_EQ(ok, !parser.failed());
        from = cut;
    }
    bool ok = parser.feed(body.data() + from, body.size() - from, recorder);
    EXPECT_EQ(ok, !parser.failed());
    return outcome_of(parser, recorder);
}

/// Writes one byte at a time straight into the parser's buffer, as a reader would.
Outcome feed_bytewise(const std::string& boundary, const std::string& body,
                      std::size_t buffer_size) {
    MultipartParser parser(boundary, buffer_size);
    Recorder recorder;
    for (char c : body) {
        // The loop does not stop when the parser fails, so there must be room for a byte after a
        // failure as well.
        EXPECT_GT(parser.space_size(), 0u);
        *parser.space() = c;
        bool ok = parser.parse(1, recorder);
        EXPECT_EQ(ok, !parser.failed());
    }
    return outcome_of(parser, recorder);
}

// A whole header block of 48 bytes including its closing empty line, so part data can follow
// directly.
const std::string kField = "Content-Disposition: form-data; name=\"title\"\r\n\r\n";

// The leading CRLF belongs to the delimiter and not to the data before it, so this fits only after
// an earlier part. The delimiter that ends the new part is left to the caller.
std::string part(const std::string& head, const std::string& data) {
    return "\r\n--XyZ\r\n" + head + data;
}

// Each body is parsed whole, cut in two at every position, one byte at a time and
// through a 64-byte buffer; every way must report the same.
TEST(MultipartParser, BodiesGiveTheSameEventsHoweverTheyArrive) {
    const std::string file_head =
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.mp3\"\r\n"
        "Content-Type: audio/mpeg\r\n\r\n";
    // The length is given because a plain C string would end at the NUL and lose the last three
    // bytes.
    const std::string binary("ID3\0\x01\xff", 6);
    // Fills the block up to the limit: 16384 less 48 for kField and 9 for the pad line's name and
    // CRLF leaves 16327 bytes.
    std::string long_header_pad(16384 - kField.size() - std::strlen("X-Pad: \r\n"), 'p');
    // The pad value starts at offset 53, so the row that inserts one more "p" at offset 60 only
    // lengthens that value and leaves the headers well formed.
    std::string longest_head =
        "Content-Disposition: form-data; name=\"title\"\r\nX-Pad: " + long_header_pad + "\r\n\r\n";
    ASSERT_EQ(longest_head.size(), 16384u);
    // With CRLF and two dashes in front the delimiter has 74 bytes, more than the buffer size of
    // 64 used below, and the outcome must still be the same.
    std::string long_boundary(70, 'b');

    struct Case {
        const char* what;
        // The CRLF right before a delimiter is not data: "\r\n\r\n--XyZ--" after a header block
        // leaves one CRLF as data. "\n\n--XyZ" is data throughout, because no CRLF stands before
        // the dashes. Only at the very start of a body does a delimiter need no CRLF.
        std::string body;
        // A part ends as soon as the boundary matches, before the bytes behind it are judged. So
        // "abc\r\n--XyZx" records "end" first and fails afterwards.
        std::vector<std::string> events;
        // False for failed and for unfinished bodies. After "abc\r\n--Xy" only "abc" is reported,
        // as the rest could still become a delimiter. Once the closing delimiter is read, an
        // epilogue does not change the result, even if it looks like another part.
        bool complete;
        // Limits hold to the byte: a header block of 16384 bytes passes and one of 16385 fails.
        // Padding after a delimiter draws on the same budget, so 16385 spaces give the same error.
        // A part whose header block fails is not announced with begin.
        std::string error;
        // Only the row with the 70-byte boundary sets this; the others take the default, so their
        // delimiters must be written with XyZ.
        std::string boundary = "XyZ";
    } cases[] = {
        {"field and file",
         "--XyZ\r\n" + kField + "Hallo" + part(file_head, binary) + "\r\n--XyZ--\r\n",
         {"begin title||", "data Hallo", "end", "begin file|a.mp3|audio/mpeg", "data " + binary,
          "end"},
         true,
         ""},
        {"empty part data",
         "--XyZ\r\n" + kField + part(kField, "") + "\r\n--XyZ--",
         {"begin title||", "end", "begin title||", "end"},
         true,
         ""},
        {"data with delimiter look-alikes",
         "--XyZ\r\n" + kField + "a\r\n--Xy\r\n--X\r\n-\r\n--XyQ\r\r\n\n--XyZ\r\n--XyZ--",
         {"begin title||", "data a\r\n--Xy\r\n--X\r\n-\r\n--XyQ\r\r\n\n--XyZ", "end"},
         true,
         ""},
        {"data ends in CR",
         "--XyZ\r\n" + kField + "line\r\r\n--XyZ--",
         {"begin title||", "data line\r", "end"},
         true,
         ""},
        {"data is one CRLF",
         "--XyZ\r\n" + kField + "\r\n\r\n--XyZ--",
         {"begin title||", "data \r\n", "end"},
         true,
         ""},
        {"preamble and epilogue",
         "preamble --XyZ\r\nmore\r\n--XyZ\r\n" + kField + "x\r\n--XyZ--\r\nepilogue\r\n--XyZ\r\nx",
         {"begin title||", "data x", "end"},
         true,
         ""},
        {"empty line before the first delimiter",
         "\r\n--XyZ\r\n" + kField + "x\r\n--XyZ--",
         {"begin title||", "data x", "end"},
         true,
         ""},
        {"no parts", "--XyZ--", {}, true, ""},
        {"padding after delimiters",
         "--XyZ \t \r\n" + kField + "x\r\n--XyZ\t\r\n" + kField + "y\r\n--XyZ--  ",
         {"begin title||", "data x", "end", "begin title||", "data y", "end"},
         true,
         ""},
        {"missing final delimiter, ends in data",
         "--XyZ\r\n" + kField + "abc\r\n--Xy",
         {"begin title||", "data abc"},
         false,
         ""},
        {"missing final delimiter, ends after a delimiter",
         "--XyZ\r\n" + kField + "abc\r\n--XyZ",
         {"begin title||", "data abc", "end"},
         false,
         ""},
        {"ends in a header block", "--XyZ\r\nContent-Disposition: form-data; na", {}, false, ""},
        {"empty body", "", {}, false, ""},
        {"only a preamble", "no delimiter here\r\n--Xy", {}, false, ""},
        {"garbage after delimiter",
         "--XyZ\r\n" + kField + "abc\r\n--XyZx\r\n",
         {"begin title||", "data abc", "end"},
         false,
         "unexpected bytes after a delimiter"},
        {"single dash after delimiter",
         "--XyZ-x\r\n" + kField,
         {},
         false,
         "unexpected bytes after a delimiter"},
        {"padding then garbage",
         "--XyZ  x\r\n" + kField,
         {},
         false,
         "unexpected bytes after a delimiter"},
        {"CR without LF", "--XyZ\rX" + kField, {}, false, "delimiter line without LF"},
        {"header block at its limit",
         "--XyZ\r\n" + longest_head + "x\r\n--XyZ--",
         {"begin title||", "data x", "end"},
         true,
         ""},
        {"header block one byte over",
         "--XyZ\r\n" + longest_head.substr(0, 60) + "p" + longest_head.substr(60) + "x\r\n--XyZ--",
         {},
         false,
         "part header block longer than 16 KiB"},
        {"header block without end",
         "--XyZ\r\n" + std::string(20000, 'h'),
         {},
         false,
         "part header block longer than 16 KiB"},
        {"padding eats the header budget",
         "--XyZ" + std::string(16385, ' ') + "\r\n",
         {},
         false,
         "part header block longer than 16 KiB"},
        {"no Content-Disposition",
         "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--",
         {},
         false,
         "part without Content-Disposition"},
        {"no header lines at all",
         "--XyZ\r\n\r\nx\r\n--XyZ--",
         {},
         false,
         "part without Content-Disposition"},
        {"no name",
         "--XyZ\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\n",
         {},
         false,
         "part without a name"},
        {"empty name",
         "--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n",
         {},
         false,
         "part without a name"},
        {"not form-data",
         "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\n",
         {},
         false,
         "part disposition is not form-data"},
        {"unclosed quote",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n",
         {},
         false,
         "malformed Content-Disposition parameters"},
        {"text after a quoted value",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"b\r\n\r\n",
         {},
         false,
         "malformed Content-Disposition parameters"},
        {"header line without colon",
         "--XyZ\r\n" + kField.substr(0, kField.size() - 2) + "nonsense\r\n\r\n",
         {},
         false,
         "part header line without a name"},
        {"bare LF in a header",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\nb\"\r\n\r\n",
         {},
         false,
         "stray CR or LF in a part header"},
        {"later part fails, earlier ones stand",
         "--XyZ\r\n" + kField + "ok" + part("Content-Type: x\r\n\r\n", "y"),
         {"begin title||", "data ok", "end"},
         false,
         "part without Content-Disposition"},
        {"names quoted, escaped, bare, any order, any case",
         "--XyZ\r\ncontent-DISPOSITION:Form-Data ;FILENAME=\"C:\\Users\\a \\\"b\\\" \\\\x;y.txt\""
         "; Name=\"f\\\\ield\"; other\r\nCONTENT-TYPE: \t text/plain ; charset=utf-8 \r\n\r\n"
         "x" +
             part("Content-Disposition: form-data; name=plain ; filename=bare.txt \r\n\r\n", "y") +
             "\r\n--XyZ--",
         {"begin f\\ield|C:\\Users\\a \"b\" \\x;y.txt|text/plain ; charset=utf-8", "data x", "end",
          "begin plain|bare.txt|", "data y", "end"},
         true,
         ""},
        {"filename* wins, but only when it decodes",
         "--XyZ\r\nContent-Disposition: form-data; filename*=UTF-8''%E2%82%AC%20rates.txt; "
         "name=a; filename=\"fallback.txt\"\r\n\r\n" +
             part("Content-Disposition: form-data; name=b; filename=\"f.txt\"; "
                  "filename*=iso-8859-1''%E4.txt\r\n\r\n",
                  "") +
             part("Content-Disposition: form-data; name=c; filename=\"g.txt\"; "
                  "filename*=utf-8'de'%E4%2\r\n\r\n",
                  "") +
             "\r\n--XyZ--",
         {"begin a|\xE2\x82\xAC rates.txt|", "end", "begin b|f.txt|", "end", "begin c|g.txt|",
          "end"},
         true,
         ""},
        {"repeated headers and parameters: the first counts",
         "--XyZ\r\nContent-Disposition: form-data; name=a; name=b\r\nContent-Type: one\r\n"
         "Content-Disposition: form-data; name=c\r\nContent-Type: two\r\n\r\n\r\n--XyZ--",
         {"begin a||one", "end"},
         true,
         ""},
        {"longest boundary",
         "--" + long_boundary + "\r\n" + kField + "a\r\n--" + long_boundary.substr(0, 69) +
             "\r\n--" + long_boundary + "--",
         {"begin title||", "data a\r\n--" + long_boundary.substr(0, 69), "end"},
         true,
         "",
         long_boundary},
        {"preamble at its limit",
         std::string(MultipartParser::PREAMBLE_LIMIT, '.') + "\r\n--XyZ\r\n" + kField +
             "\r\n--XyZ--",
         {"begin title||", "end"},
         true,
         ""},
        {"preamble one byte over",
         std::string(MultipartParser::PREAMBLE_LIMIT + 1, '.') + "\r\n--XyZ\r\n" + kField,
         {},
         false,
         "preamble longer than 64 KiB"},
        {"endless preamble", std::string(100000, '-'), {}, false, "preamble longer than 64 KiB"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Outcome expected{k.events, k.complete, k.error};
        // The default buffer of 256 KiB is larger than the longest body here. The next two calls
        // repeat the case with 64, where the parser cannot count on having the whole body at hand.
        EXPECT_EQ(feed_cut(k.boundary, k.body, {}), expected);
        EXPECT_EQ(feed_cut(k.boundary, k.body, {}, 64), expected);
        EXPECT_EQ(feed_bytewise(k.boundary, k.body, 64), expected);
        // Cutting at every position costs a parse of the whole body each; the long
        // bodies are cut near their interesting ends only.
        for (std::size_t cut = 0; cut <= k.body.size(); ++cut) {
            // A body of 20007 bytes is cut at 0 to 200 and at 19807 to 20007, 402 places in all.
            // Bodies of up to 2000 bytes are cut everywhere.
            if (k.body.size() > 2000 && cut > 200 && cut + 200 < k.body.size()) continue;
            SCOPED_TRACE("cut at " + std::to_string(cut));
            Outcome got = feed_cut(k.boundary, k.body, {cut}, 64);
            // Ends the test at the first bad cut, so one fault does not print a failure for
            // hundreds of cuts.
            ASSERT_EQ(got, expected);
        }
    }
}

TEST(MultipartParser, LargeBodyComesOutByteForByte) {
    const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
    const std::string delimiter = "\r\n--" + boundary;
    // The fixed seed makes runs repeatable. Data and read sizes draw from the same generator, so
    // an added draw shifts everything after it.
    std::mt19937 random(1234);
    // Random bytes sprinkled with every proper prefix of the delimiter, each broken
    // off right before it would be whole.
    auto make_data = [&](std::size_t size) {
        std::string data;
        // The last round starts below size and adds at most delimiter.size() bytes, so the string
        // does not have to grow again.
        data.reserve(size + delimiter.size());
        while (data.size() < size) {
            if (random() % 512 == 0) {
                // Gives 1 up to delimiter.size() - 1, so at least the CR is copied and
                // delimiter[length] below is still a valid character.
                std::size_t length = 1 + random() % (delimiter.size() - 1);
                data.append(delimiter, 0, length);
                // Flipping one bit guarantees a different byte. For length 2 the expected '-'
                // (0x2D) becomes a CR (0x0D), so the broken prefix is followed at once by what may
                // be the start of another.
                data += static_cast<char>(delimiter[length] ^ 0x20);
            } else {
                data += static_cast<char>(random());
            }
        }
        return data;
    };
    std::string first = make_data(5'000'000), second = make_data(5'000'000);
    // Random bytes could complete a delimiter by chance. The part would then end early and the
    // expected events would be wrong, so this is settled before parsing.
    ASSERT_EQ(first.find(delimiter), std::string::npos);
    ASSERT_EQ(second.find(delimiter), std::string::npos);
    // The delimiter string carries its CRLF, so the opening one is spelled out without it. A
    // one-byte field sits between the two large files to show that small and large parts can
    // alternate.
    std::string body =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a.bin\"\r\n\r\n" + first +
        delimiter + "\r\n" + kField + "x" + delimiter +
        "\r\nContent-Disposition: form-data; name=\"b\"; filename=\"b.bin\"\r\n\r\n" + second +
        delimiter + "--\r\n";

    // Reads of changing sizes straight into the parser's buffer, as from a socket.
    MultipartParser parser(boundary);
    Recorder recorder;
    std::size_t at = 0;
    while (at < body.size()) {
        // Takes the smallest of the free space, the bytes left and a random size from 1 to 300000.
        // The loop only moves on if space_size() is above zero in each round.
        std::size_t n = std::min({parser.space_size(), body.size() - at,
                                  static_cast<std::size_t>(1 + random() % 300'000)});
        // The bytes must be in place before parse is told their count. The pointer is asked for
        // again in each round and not kept across parse.
        std::memcpy(parser.space(), body.data() + at, n);
        ASSERT_TRUE(parser.parse(n, recorder));
        at += n;
    }
    EXPECT_TRUE(parser.complete());
    // Three parts with begin, one joined data line and end each: indexes 0 to 2, 3 to 5 and 6 to
    // 8.
    ASSERT_EQ(recorder.events.size(), 9u);
    EXPECT_EQ(recorder.events[0], "begin a|a.bin|");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print five million bytes on a mismatch.
    EXPECT_TRUE(recorder.events[1] == "data " + first);
    EXPECT_EQ(recorder.events[4], "data x");
    EXPECT_EQ(recorder.events[6], "begin b|b.bin|");
    EXPECT_TRUE(recorder.events[7] == "data " + second);
}

TEST(MultipartParser, SinkExceptionStopsTheParser) {
    struct Refusing final : MultipartSink {
        void begin(const UploadPart&) override {}
        // Stands for a sink that refuses data midway; begin has already been called by then.
        void data(const char*, std::size_t) override { throw std::runtime_error("zu groß"); }
        void end() override {}
    } sink;
    MultipartParser parser("XyZ");
    std::string body = "--XyZ\r\n" + kField + "data\r\n--XyZ--";
    // The sink's exception must reach the caller unchanged in type and not be turned into a false
    // return value.
    EXPECT_THROW(parser.feed(body.data(), body.size(), sink), std::runtime_error);
    EXPECT_TRUE(parser.failed());
    // A further feed reports false and does not throw, although this sink would throw again if it
    // were given data.
    EXPECT_FALSE(parser.feed("x", 1, sink));
    // Even a failed parser offers room, so a caller that reads into space() does not end up asking
    // for zero bytes.
    EXPECT_GT(parser.space_size(), 0u);

    // A count larger than the space offered is the caller's fault, never an overrun.
    MultipartParser other("XyZ", 64);
    EXPECT_FALSE(other.parse(other.space_size() + 1, sink));
    EXPECT_TRUE(other.failed());
}

TEST(MultipartBoundary, FromContentType) {
    // The value must name multipart/form-data in any letter case, and the parameter must be called
    // boundary as a whole, so xboundary does not count. Lengths from 1 to 70 are accepted. Quotes
    // are removed and protect what they enclose: "a b;c" keeps its space and semicolon, while a
    // missing closing quote gives no boundary.
    struct Case {
        std::string content_type;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
         "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
        {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", "a b;c"},
        {"  multipart/form-data ; charset=utf-8;  boundary = x ", "x"},
        {"multipart/form-data; boundary=" + std::string(70, 'z'), std::string(70, 'z')},
        {"multipart/form-data; boundary=" + std::string(71, 'z'), std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/form-data; xboundary=abc", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"text/plain; boundary=abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.content_type);
        // An empty optional equals only another empty one, so a refused value cannot pass as an
        // empty boundary.
        EXPECT_EQ(multipart_boundary(k.content_type), k.boundary);
    }
}

}  // namespace
}  // namespace velunor::http
