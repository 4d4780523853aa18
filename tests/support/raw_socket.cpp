/*
 * Talks to a loopback server in raw bytes and picks HTTP answers apart by hand, so that a test
 * decides what goes over the wire and when. The constructor connects at once and records the
 * outcome instead of throwing; sending and reading then share that one descriptor until the
 * destructor closes it. Text from read_all can go to parse_answer for a single answer or to
 * statuses_of for several on one connection.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velunor::testing {

using Clock = std::chrono::steady_clock;

RawSocket::RawSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval stall{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawSocket::~RawSocket() {
    ::close(fd_);
}

bool RawSocket::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error return; otherwise SIGPIPE would end the test
        // program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawSocket::send_now(std::string_view bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string RawSocket::read_all(std::chrono::milliseconds wait) {
    std::string got;
    auto until = Clock::now() + wait;
    while (Clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        // The deadline can pass between the loop test and the subtraction, and a negative timeout
        // would make poll wait forever, so at least 1 ms is passed.
        if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
        char buffer[16384];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error; both count as the end of the
        // connection.
        if (n <= 0) {
            closed_ = true;
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

bool RawSocket::silent() const {
    pollfd p{fd_, POLLIN, 0};
    // A close by the server also makes the socket readable, so 0 from this immediate poll means
    // that neither data nor an end has arrived.
    return connected_ && ::poll(&p, 1, 0) == 0;
}

RawAnswer parse_answer(const std::string& raw) {
    RawAnswer answer;
    if (raw.rfind("HTTP/1.1 ", 0) != 0) return answer;
    answer.status = std::atoi(raw.c_str() + 9);
    std::size_t end = raw.find("\r\n\r\n");
    // With no line end at all this wraps round to 1, but then `end` is npos as well and the loop
    // is skipped.
    std::size_t pos = raw.find("\r\n") + 2;
    while (end != std::string::npos && pos < end) {
        std::size_t next = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, next - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::size_t value = line.find_first_not_of(' ', colon + 1);
            // A repeated header keeps its last value.
            answer.headers[name] = value == std::string::npos ? "" : line.substr(value);
        }
        pos = next + 2;
    }
    if (end != std::string::npos) answer.body = raw.substr(end + 4);
    return answer;
}

std::vector<std::string> statuses_of(const std::string& raw) {
    std::vector<std::string> statuses;
    for (std::size_t at = 0; (at = raw.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
        statuses.push_back(raw.substr(at + 9, 3));
    return statuses;
}

}  // namespace velunor::testing
