/*
 * Checks how the head of an HTTP/1 request is delimited and parsed, how its body is decoded, and
 * how percent-encoding and queries are read. Bytes first go through find_head_end, which reports
 * the head's length, zero for an incomplete head, or a problem with a status. RequestParser then
 * parses exactly that stretch and keeps the framing, so parse_head must come before parse_body on
 * the same parser. Refusals are told apart by status, 400 or 431, while a status of zero means
 * that nothing was wrong.
 */
#include "http/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace velunor::http {
namespace {

// Until ok is true, head holds nothing to rely on. Both steps report into the same problem, so a
// test sees the refusal but not which step made it.
struct Parsed {
    bool ok = false;
    RequestHead head;
    HeadProblem problem;
};

/// Delimits and parses `bytes` as the connection does.
Parsed parse(const std::string& bytes) {
    Parsed out;
    std::size_t end = find_head_end(bytes, out.problem);
    // Leaves with ok false in two cases: a refused head has a status, while an incomplete one has
    // end == 0 and no status.
    if (out.problem.status || end == 0) return out;
    RequestParser parser;
    // Cutting at end keeps body bytes or a following request out of the head parser.
    out.ok = parser.parse_head(std::string_view(bytes).substr(0, end), out.head, out.problem);
    return out;
}

// Two readers of one connection must agree where each request ends: whatever one of
// them could read differently is refused, with 431 for heads over their limits.
TEST(RequestHead, AmbiguousOrOversizedHeadsAreRefused) {
    std::string many;
    // Counts from 0 to 100, one field more than the limit of 100.
    for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    struct Case {
        // A std::string can carry the NUL of the Host row, where the length is given by hand: 16
        // bytes of request line, 9 of Host field and 4 of line ends make 29.
        std::string name, head;
        // Two equal lengths are refused just like a length beside a coding, so no rule about which
        // one wins is needed.
        int status;
    } cases[] = {
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", 400},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: +11\r\n\r\n", 400},
        {"length list", "POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\n", 400},
        {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
        {"coding list", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
        {"coding beside a length",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"length beside a coding",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
        {"body on GET", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400},
        {"chunks on HEAD", "HEAD / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"body on DELETE", "DELETE /a HTTP/1.1\r\nContent-Length: 2\r\n\r\n", 400},
        {"NUL in Host", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), 400},
        {"control byte in Host",
         "GET / HTTP/1.1\r\nHost: a\x01"
         "b\r\n\r\n",
         400},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
        {"folded line", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", 400},
        {"LF-only lines", "GET / HTTP/1.1\nHost: a\n\n", 400},
        {"bare CR", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400},
        {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", 400},
        {"absolute target", "GET http://a/ HTTP/1.1\r\n\r\n", 400},
        {"HTTP/2 line", "GET / HTTP/2.0\r\n\r\n", 400},
        {"101 fields", "GET / HTTP/1.1\r\n" + many + "\r\n", 431},
        {"70 KiB head", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         431},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Parsed p = parse(k.head);
        EXPECT_FALSE(p.ok);
        // An incomplete head would also leave ok false, but with status 0. This comparison is what
        // proves that a head with LF-only lines is refused at once and does not wait for more
        // bytes.
        EXPECT_EQ(p.problem.status, k.status) << p.problem.why;
    }
}

TEST(RequestHead, PlainHeadsTellMethodTargetFramingAndConnection) {
    Parsed get = parse("GET /api/x?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(get.ok) << get.problem.why;
    EXPECT_EQ(get.head.method, "GET");
    EXPECT_EQ(get.head.target, "/api/x?a=1");
    // A length of 0 on a GET counts as no body, whereas the table above refuses a GET with length
    // 5.
    EXPECT_EQ(get.head.framing, BodyFraming::None);
    EXPECT_TRUE(get.head.keep_alive);
    // The field was sent as "Host" and is found under its lower-case name.
    EXPECT_EQ(get.head.headers.find("host")->second, "127.0.0.1");

    Parsed post = parse("POST /u HTTP/1.0\r\nContent-Length: 12\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(post.ok);
    EXPECT_EQ(post.head.framing, BodyFraming::Length);
    EXPECT_EQ(post.head.length, 12u);
    EXPECT_FALSE(post.head.keep_alive);       // HTTP/1.0 without keep-alive
    EXPECT_FALSE(post.head.expect_continue);  // HTTP/1.0 knows no 100

    // The coding name is written with a capital to show that its letter case does not matter.
    Parsed chunked =
        parse("POST /u HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(chunked.ok);
    EXPECT_EQ(chunked.head.framing, BodyFraming::Chunked);
    // HTTP/1.1 keeps the connection by default, so the false here comes from the Connection field.
    EXPECT_FALSE(chunked.head.keep_alive);

    for (std::string method : {"PUT", "PATCH"}) {
        Parsed with_body = parse(method + " /u HTTP/1.1\r\nContent-Length: 2\r\n\r\n");
        ASSERT_TRUE(with_body.ok) << method;
        EXPECT_EQ(with_body.head.length, 2u) << method;
    }

    // Exactly 100 fields is within the limit; an incomplete head asks for more bytes.
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_TRUE(parse("GET / HTTP/1.1\r\n" + hundred + "\r\n").ok);
    HeadProblem problem;
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: a\r\n", problem), 0u);
    EXPECT_EQ(problem.status, 0);
}

// Chunked bodies are decoded whatever the cuts between reads, and the bytes after the
// body are left for the next request.
TEST(RequestHead, BodiesAreDecodedAcrossReadsAndStopAtTheirEnd) {
    std::string head = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Three chunks of 5, 1 and 6 bytes give the 12 bytes of "hello world!". The second has an
    // extension, which must not reach the data, and the zero chunk with its empty line ends the
    // body at byte 38.
    std::string body = "5\r\nhello\r\n1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\n\r\n";
    std::string next = "GET / HTTP/1.1\r\n\r\n";
    // Runs from 1 to 37, so the first read always lacks the end of the body and the decoder has to
    // resume in the middle of a size line, a chunk or a line end.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        SCOPED_TRACE(cut);
        // Decoding progress is kept in the parser, so each cut starts with a new one that has
        // parsed the head.
        RequestParser parser;
        RequestHead h;
        HeadProblem problem;
        ASSERT_TRUE(parser.parse_head(head, h, problem));
        std::string got, input = body + next;
        auto sink = [&](const char* d, std::size_t n) { got.append(d, n); };
        std::size_t at = 0;
        // Feed in two reads; what one read leaves unused comes again with the next.
        std::ptrdiff_t used = parser.parse_body(std::string_view(input).substr(0, cut), sink);
        // A negative result means a broken body. It must be ruled out before the cast, which would
        // turn -1 into a huge offset.
        ASSERT_GE(used, 0);
        at += static_cast<std::size_t>(used);
        // Continues at the bytes used so far and not at cut, so whatever the first read left over
        // is seen again. This read also contains the next request, where decoding has to stop.
        used = parser.parse_body(std::string_view(input).substr(at), sink);
        ASSERT_GE(used, 0);
        at += static_cast<std::size_t>(used);
        EXPECT_TRUE(parser.done());
        EXPECT_EQ(got, "hello world!");
        EXPECT_EQ(input.substr(at), next);
    }

    RequestParser broken;
    RequestHead h;
    HeadProblem problem;
    ASSERT_TRUE(broken.parse_head(head, h, problem));
    // "zz" is no hexadecimal chunk size, so the result is -1 and not a count of used bytes.
    EXPECT_EQ(broken.parse_body("zz\r\nhello\r\n", [](const char*, std::size_t) {}), -1);
}

TEST(RequestHead, PercentDecodingAndQueries) {
    // Hex digits count in either case. "%zz" and the cut-off "%4" stay as they are, and the
    // decoded ".." is kept as a path segment and not resolved.
    EXPECT_EQ(percent_decode("/a%20b/%2e%2E/%zz%4", Plus::Literal), "/a b/../%zz%4");
    EXPECT_EQ(percent_decode("a+b", Plus::Literal), "a+b");
    EXPECT_EQ(percent_decode("a+b", Plus::Space), "a b");
    QueryParams q;
    // Pairs split at their first "=", so x gets "1=2", and a name without "=" gets an empty value.
    // Both values of c are kept, and find gives the earlier one.
    parse_query("c=abc%2Ddef&&flag&x=1=2&c=two", q);
    EXPECT_EQ(q.count("c"), 2u);
    EXPECT_EQ(q.find("c")->second, "abc-def");
    EXPECT_EQ(q.find("flag")->second, "");
    EXPECT_EQ(q.find("x")->second, "1=2");
}

}  // namespace
}  // namespace velunor::http
