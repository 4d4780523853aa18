// The HTTP frame as a stranger reaches it: one connection's bytes (request heads,
// pipelined requests, chunked and JSON bodies, multipart forms) served to their
// end on this thread through a socket pair. Routes read JSON bodies and turn them
// back into text, and stream multipart parts, as the real endpoints do.
//
// Oracle: one request never becomes two. A plain reading of the bytes by the book
// (a body only by one plain Content-Length or by chunks, and only on POST, PUT or
// PATCH; anything else ends the reading) gives the most requests an honest proxy in front could
// have passed on; the frame must not answer more, and its answers must follow each other cleanly,
// each framed by its Content-Length.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace {

using namespace velunor::http;

Server& frame() {
    static Router routes = [] {
        Router r;
        r.post("/api/json", [](const Request& q) { return Response::json(json_object_body(q)); });
        r.get("/api/echo", [](const Request& q) {
            return Response::json({{"path", q.path}, {"query", q.query("q").value_or("")}});
        });
        struct Count final : UploadSink {
            std::size_t bytes = 0, parts = 0;
            void begin(const UploadPart& part) override { parts += part.filename.size() > 0; }
            void data(const char*, std::size_t size) override { bytes += size; }
            void end() override {}
            Response finish() override {
                return Response::json({{"parts", parts}, {"bytes", bytes}});
            }
        };
        r.post_upload("/api/upload", [](const Request&) { return std::make_unique<Count>(); });
        return r;
    }();
    // Local mode: the Host and Origin checks run too.
    static std::unique_ptr<Server> server = [] {
        auto s =
            std::make_unique<Server>(routes, "/nonexistent-web", GuardSettings{}, ServerSettings{});
        s->bind("127.0.0.1", 0);  // the frame serves only while it has a socket
        return s;
    }();
    return *server;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

/// The methods of the requests a reading by the book finds, in order, and whether
/// bytes were left that could still draw one more answer (a refusal).
struct BookReading {
    std::vector<std::string> methods;
    bool rest = false;
};

/// Skips a chunked body at `at`; false when it is not one.
bool skip_chunks(std::string_view bytes, std::size_t& at) {
    while (true) {
        std::size_t eol = bytes.find("\r\n", at);
        if (eol == std::string_view::npos) return false;
        std::string_view line = bytes.substr(at, eol - at);
        line = line.substr(0, line.find(';'));
        line = trimmed(line);
        if (line.empty()) return false;
        while (line.size() > 1 && line.front() == '0') line.remove_prefix(1);
        if (line.size() > 15) return false;
        std::uint64_t n = 0;
        for (char c : line) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            n = n * 16 + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                        ? c - '0'
                                                        : (c | 32) - 'a' + 10);
        }
        at = eol + 2;
        if (n == 0) {
            // Trailer fields up to the empty line.
            while (true) {
                std::size_t end = bytes.find("\r\n", at);
                if (end == std::string_view::npos) return false;
                bool empty = end == at;
                at = end + 2;
                if (empty) return true;
            }
        }
        if (bytes.size() - at < n + 2 || bytes.substr(at + n, 2) != "\r\n") return false;
        at += n + 2;
    }
}

BookReading read_by_the_book(std::string_view bytes) {
    BookReading out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string_view::npos) {
            out.rest = true;
            return out;
        }
        std::string_view head = bytes.substr(at, end + 2 - at);
        at = end + 4;
        std::string_view line = head.substr(0, head.find("\r\n"));
        out.methods.emplace_back(line.substr(0, line.find(' ')));
        std::vector<std::string_view> lengths, codings;
        for (std::size_t pos = line.size() + 2; pos < head.size();) {
            std::size_t eol = head.find("\r\n", pos);
            std::string_view field = head.substr(pos, eol - pos);
            pos = eol + 2;
            std::size_t colon = field.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name = lower(field.substr(0, colon));
            if (name == "content-length") lengths.push_back(trimmed(field.substr(colon + 1)));
            if (name == "transfer-encoding") codings.push_back(trimmed(field.substr(colon + 1)));
        }
        const std::string& method = out.methods.back();
        bool post = method == "POST" || method == "PUT" || method == "PATCH";
        if (lengths.size() + codings.size() > 1) return out;
        if (!codings.empty()) {
            if (!post || lower(codings[0]) != "chunked" || !skip_chunks(bytes, at)) return out;
        } else if (!lengths.empty()) {
            std::string_view v = lengths[0];
            if (v.empty() || v.size() > 9 ||
                !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return out;
            std::size_t n = static_cast<std::size_t>(std::stoul(std::string(v)));
            if (n > 0 && !post) return out;
            if (bytes.size() - at < n) return out;
            at += n;
        }
    }
    return out;
}

/// How many final answers `answers` holds, read one after the other by their
/// Content-Length (none after HEAD); nullopt when they do not follow each other
/// cleanly.
std::optional<std::size_t> count_answers(std::string_view answers,
                                         const std::vector<std::string>& methods) {
    std::size_t count = 0, at = 0;
    while (at < answers.size()) {
        if (answers.substr(at, 9) != "HTTP/1.1 ") return std::nullopt;
        std::size_t end = answers.find("\r\n\r\n", at);
        if (end == std::string_view::npos) return std::nullopt;
        std::string head = lower(answers.substr(at, end - at));
        at = end + 4;
        if (head[9] == '1') continue;  // 100 Continue comes before the final answer
        std::size_t length = head.find("\r\ncontent-length: ");
        if (length == std::string::npos) return std::nullopt;
        std::size_t n = std::strtoul(head.c_str() + length + 18, nullptr, 10);
        // An answer to HEAD has no body, unless the frame refused the request as
        // malformed before taking it for one: then the next answer does not follow.
        bool head_request = count < methods.size() && methods[count] == "HEAD" &&
                            (at == answers.size() || answers.substr(at, 9) == "HTTP/1.1 ");
        ++count;
        if (!head_request) at += n;
        if (at > answers.size()) return std::nullopt;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    int buffer = 1 << 20;
    for (int fd : pair) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[0], SHUT_WR);  // the client has said everything
    frame().serve_connection(pair[1]);
    std::string answers;
    char sink[65536];
    ssize_t n;
    while ((n = ::recv(pair[0], sink, sizeof sink, MSG_DONTWAIT)) > 0)
        answers.append(sink, static_cast<std::size_t>(n));
    ::close(pair[0]);

    BookReading book =
        read_by_the_book(std::string_view(reinterpret_cast<const char*>(data), size));
    std::optional<std::size_t> count = count_answers(answers, book.methods);
    std::size_t allowed = book.methods.size() + (book.rest ? 1 : 0);
    if (!count || *count > allowed) {
        std::fprintf(stderr, "one request became two: %zu answers, %zu requests by the book\n%s\n",
                     count.value_or(0), allowed, answers.substr(0, 2000).c_str());
        std::abort();
    }
    return 0;
}
