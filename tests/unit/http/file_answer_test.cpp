/*
 * Checks the way from a Range header to the bytes sent. parse_ranges sorts a header into whole,
 * partial or unsatisfiable for a given size, and plan_file_answer turns such a header into a
 * status, headers and body pieces. The plan test joins those pieces again, so it compares the body
 * a client would receive.
 */
#include "http/file_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velunor::http {
namespace {

// Both ends of a range are inclusive and cut to the last byte, 99: "-7" becomes 93 to 99, and
// "-500" the whole file. A range past the end is dropped while another can be met; only when none
// can is the header unsatisfiable. Malformed headers fall back to the whole file, and so does the
// list of 17 ranges, although each of them is valid alone.
TEST(FileAnswer, RangesAreReadAgainstTheSize) {
    struct Case {
        std::string header;
        RangeAsk ask;
        std::vector<ByteRange> ranges;
    } cases[] = {
        {"bytes=0-9", RangeAsk::Partial, {{0, 9}}},
        {"bytes=5-", RangeAsk::Partial, {{5, 99}}},
        {"bytes=-7", RangeAsk::Partial, {{93, 99}}},
        {"bytes=-500", RangeAsk::Partial, {{0, 99}}},
        {"bytes=90-200", RangeAsk::Partial, {{90, 99}}},
        {"bytes=0-1, 4-5,-1", RangeAsk::Partial, {{0, 1}, {4, 5}, {99, 99}}},
        {"bytes=100-", RangeAsk::Unsatisfiable, {}},
        {"bytes=200-300,150-", RangeAsk::Unsatisfiable, {}},
        {"bytes=100-,5-6", RangeAsk::Partial, {{5, 6}}},
        {"bytes=9-2", RangeAsk::Whole, {}},
        {"bytes=a-b", RangeAsk::Whole, {}},
        {"bytes=+1-2", RangeAsk::Whole, {}},
        {"items=0-1", RangeAsk::Whole, {}},
        {"bytes=", RangeAsk::Whole, {}},
        {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16",
         RangeAsk::Whole,
         {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.header);
        std::vector<ByteRange> got;
        EXPECT_EQ(parse_ranges(k.header, 100, got), k.ask);
        EXPECT_EQ(got, k.ranges);
    }
}

/// The body a plan sends for `file`.
std::string body_of(const FilePlan& plan, const std::string& file) {
    std::string out;
    for (const BodyPiece& p : plan.body) {
        // The last byte belongs to the range, hence the + 1: 5 to 14 is 10 bytes.
        out += p.from_file ? file.substr(p.range.first, p.range.last - p.range.first + 1) : p.text;
    }
    return out;
}

// Names must match exactly here, and a missing header reads the same as an empty one.
std::string header_of(const FilePlan& plan, const std::string& name) {
    for (const auto& [n, v] : plan.headers)
        if (n == name) return v;
    return "";
}

TEST(FileAnswer, PlansSendTheWholeFileOneRangeOrEveryRangeAsItsOwnPart) {
    std::string file;
    for (int i = 0; i < 100; ++i) file += static_cast<char>('A' + i % 26);

    FilePlan whole = plan_file_answer(100, "text/plain", "");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(body_of(whole, file), file);
    EXPECT_EQ(whole.length, 100u);

    FilePlan one = plan_file_answer(100, "text/plain", "bytes=5-14");
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(header_of(one, "Content-Range"), "bytes 5-14/100");
    EXPECT_EQ(body_of(one, file), file.substr(5, 10));

    FilePlan many = plan_file_answer(100, "text/plain", "bytes=0-9,20-29,-5");
    EXPECT_EQ(many.status, 206);
    std::string type = header_of(many, "Content-Type");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
    // The boundary is read from the header because the test does not fix its value; the assertion
    // before guarantees that the '=' exists.
    std::string boundary = type.substr(type.find('=') + 1);
    std::string body = body_of(many, file);
    // The length must cover the delimiters and part headers too, not just the 25 bytes taken from
    // the file.
    EXPECT_EQ(many.length, body.size());
    EXPECT_EQ(body, "--" + boundary +
                        "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-9/100\r\n\r\n" +
                        file.substr(0, 10) + "\r\n--" + boundary +
                        "\r\nContent-Type: text/plain\r\nContent-Range: bytes 20-29/100\r\n\r\n" +
                        file.substr(20, 10) + "\r\n--" + boundary +
                        "\r\nContent-Type: text/plain\r\nContent-Range: bytes 95-99/100\r\n\r\n" +
                        file.substr(95) + "\r\n--" + boundary + "--\r\n");

    FilePlan past = plan_file_answer(100, "text/plain", "bytes=100-");
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(header_of(past, "Content-Range"), "bytes */100");

    // No range fits an empty file, yet the answer is a plain 200 and not a 416.
    FilePlan empty = plan_file_answer(0, "text/plain", "bytes=0-5");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.length, 0u);
    EXPECT_TRUE(empty.body.empty());
}

}  // namespace
}  // namespace velunor::http
