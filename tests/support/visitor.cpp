/*
 * A small blocking HTTP/1.1 client that binds a chosen loopback source address and keeps its
 * connection between requests. A request connects if necessary, sends head and body, reads up to
 * the blank line and then takes the body by the framing the headers announce. Bytes received past
 * one answer stay in pending_ for the next, so that buffer belongs to the current connection and
 * is cleared whenever the socket is closed. Connection failures are reported in the answer's error
 * text.
 */
#include "support/visitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace velunor::testing {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

std::string visitor_address(int n) {
    // 127.1.0.0/16 leaves 127.0.0.1 to the servers; .0 and .255 are skipped.
    int host = n % 254 + 1;
    int net = n / 254;
    return "127.1." + std::to_string(net) + "." + std::to_string(host);
}

Visitor::Visitor(std::string source_address, int port, std::chrono::milliseconds timeout)
    : source_(std::move(source_address)), port_(port), timeout_(timeout) {}

Visitor::~Visitor() {
    close_socket();
}

Visitor::Visitor(Visitor&& other) noexcept
    : source_(std::move(other.source_)),
      port_(other.port_),
      timeout_(other.timeout_),
      fd_(other.fd_),
      pending_(std::move(other.pending_)) {
    // Leaves the moved-from visitor without a descriptor, so its destructor does not close the
    // connection that now belongs to this one.
    other.fd_ = -1;
}

// Can be called when nothing is open. Leftover bytes must go too, or they would be read as the
// start of the next connection's answer.
void Visitor::close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

// Once the socket exists, a failure closes it again and leaves fd_ at -1, so the next request
// starts with a new connection.
bool Visitor::connect_socket(std::string& error) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. Zero in
    // both would mean no time limit.
    tv.tv_sec = timeout_.count() / 1000;
    tv.tv_usec = (timeout_.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // TCP_NODELAY sends small requests at once instead of holding them back to be merged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    // Binding before connect fixes the source address the server sees; the port stays 0, so the
    // system picks one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = "bind " + source_ + ": " + std::strerror(errno);
        close_socket();
        return false;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        close_socket();
        return false;
    }
    return true;
}

VisitorAnswer Visitor::request(const std::string& method, const std::string& target,
                               const std::map<std::string, std::string>& headers,
                               const std::string& body) {
    VisitorAnswer answer;
    // A kept-alive connection that the other side closed shows only on use: one retry
    // on a fresh connection, as a browser does, when nothing at all came back.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Remembered before connecting, because only a failure on an old connection may be
        // retried.
        bool reused = fd_ >= 0;
        if (!reused && !connect_socket(answer.error)) return answer;

        std::string head = method + " " + target + " HTTP/1.1\r\nHost: velunor.test\r\n";
        for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
        // An empty POST still declares a length of 0, so the server knows that no body follows.
        if (!body.empty() || method == "POST") {
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        head += "\r\n";
        std::string out = head + body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            // A failed send does not end the request: the server may have answered before reading
            // everything, and that answer is still read below.
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }

        // Reads until `enough` says the buffer holds what is needed.
        std::string& buf = pending_;
        bool closed = false;
        auto fill = [&]() {
            char chunk[16384];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed = true;
                return false;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
            return true;
        };
        std::size_t end = std::string::npos;
        // The buffer is searched before the first read, so an answer already held in the leftovers
        // needs no further bytes.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos && fill()) {
        }
        if (end == std::string::npos) {
            // Noted before close_socket, which empties this same buffer.
            bool nothing = buf.empty();
            close_socket();
            // Retries only if the whole request went out on a reused connection and not one byte
            // came back. A failure on a fresh connection, or after part of an answer, is reported
            // at once.
            if (reused && nothing && sent == out.size() && attempt == 0) continue;
            answer.error = closed ? "connection closed before an answer" : "timed out";
            return answer;
        }
        std::string header_text = buf.substr(0, end);
        // Drops the head and its four-byte blank line, so the buffer now starts with the body.
        buf.erase(0, end + 4);

        std::size_t line_end = header_text.find("\r\n");
        std::string status_line = header_text.substr(0, line_end);
        // Twelve characters is the length of "HTTP/1.1 200"; the code is read from offset 9, just
        // after the version and the space.
        if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) {
            answer.error = "bad status line: " + status_line;
            close_socket();
            return answer;
        }
        answer.status = std::atoi(status_line.c_str() + 9);
        std::size_t pos = line_end == std::string::npos ? header_text.size() : line_end + 2;
        while (pos < header_text.size()) {
            std::size_t next = header_text.find("\r\n", pos);
            // The last header line has no line end of its own, because header_text stops just
            // before the blank line.
            if (next == std::string::npos) next = header_text.size();
            std::string line = header_text.substr(pos, next - pos);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                // For a value of spaces alone the search gives npos, and the erase then leaves an
                // empty string.
                value.erase(0, value.find_first_not_of(' '));
                answer.headers[lower(line.substr(0, colon))] = value;
            }
            pos = next + 2;
        }

        bool chunked = lower(answer.headers["transfer-encoding"]) == "chunked";
        // These answers have no body even if they announce a length; waiting for one would block
        // until the timeout.
        bool head_only = method == "HEAD" || answer.status == 204 || answer.status == 304;
        if (head_only) {
        } else if (chunked) {
            for (;;) {
                std::size_t crlf;
                while ((crlf = buf.find("\r\n")) == std::string::npos && fill()) {
                }
                if (crlf == std::string::npos) break;
                // Chunk sizes are hexadecimal, and strtoul stops at the first other character, so
                // "1a" followed by a line end gives 26 and a chunk extension is ignored.
                std::size_t size = std::strtoul(buf.c_str(), nullptr, 16);
                // Waits for size line, data and the line end after the data: "5\r\nhello\r\n" has
                // crlf = 1 and needs 1 + 2 + 5 + 2 = 10 bytes.
                while (buf.size() < crlf + 2 + size + 2 && fill()) {
                }
                if (buf.size() < crlf + 2 + size + 2) break;
                answer.body.append(buf, crlf + 2, size);
                buf.erase(0, crlf + 2 + size + 2);
                // The zero-sized chunk ends the body. It is erased before the break, so a kept
                // connection continues with the next answer.
                if (size == 0) break;
            }
        } else if (answer.headers.count("content-length")) {
            std::size_t length = std::stoull(answer.headers["content-length"]);
            while (buf.size() < length && fill()) {
            }
            if (buf.size() < length) {
                answer.error = "body cut short";
                // The status had already been read, so it is reset to 0 to mark the exchange as
                // failed.
                answer.status = 0;
                close_socket();
                return answer;
            }
            answer.body = buf.substr(0, length);
            // Anything beyond the announced length stays in the buffer for the next request.
            buf.erase(0, length);
        } else {
            // Without a length or chunks the body runs until the connection ends, so this
            // connection cannot be used again.
            while (fill()) {
            }
            answer.body = buf;
            buf.clear();
            closed = true;
        }
        // Closing here makes the next request open a new connection instead of writing to one the
        // server is ending.
        if (closed || lower(answer.headers["connection"]) == "close") close_socket();
        return answer;
    }
    return answer;
}

}  // namespace velunor::testing
