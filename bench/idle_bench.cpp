// Idle keep-alive connections against one server on loopback; driven by bench/run.
//
//   idle_bench HOST PORT [-n CONNECTIONS] [-m PROBES] [--path PATH] [--probe-path PATH]
//              [--window W] [--open-timeout-s S] [--timeout-ms T] [--pause]
//
// Opens CONNECTIONS (default 10000) connections, sends one keep-alive GET PATH
// (default /healthz) on each and reads its answer, and keeps them open. Then another
// client times PROBES (default 200) GET PROBE-PATH requests, each on a fresh
// connection, from connect to the last byte of the answer. Lines on standard output:
//
//   held OPEN ANSWERED FAILED SECONDS   connections open with a 200 read, when all were tried
//   probe MEDIAN_MS P99_MS MAX_MS FAILED
//   kept OPEN                           of the held ones, still open after the probes
//
// With --pause it waits after the held line for a line (or the end) on standard input,
// so that the caller can read the server's memory while the connections are held.
// FAILED counts the probes that took longer than T ms (default 5000), were refused or
// were answered with another status than 200; each counts as taking T ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host, port;
    std::size_t connections = 10000;
    std::size_t probes = 200;
    std::string path = "/healthz";
    std::string probe_path = "/healthz";
    // Connections tried at once: enough to open quickly, few enough that a server's
    // listen backlog never overflows (an overflow shows as a one-second SYN retry).
    std::size_t window = 256;
    int open_timeout_s = 120;
    int timeout_ms = 5000;
    bool pause = false;
};

[[noreturn]] void usage(const std::string& message) {
    std::cerr << "idle_bench: " << message << "\n"
              << "usage: idle_bench HOST PORT [-n CONNECTIONS] [-m PROBES] [--path PATH]\n"
                 "       [--probe-path PATH] [--window W] [--open-timeout-s S] [--timeout-ms T]"
                 " [--pause]\n";
    std::exit(2);
}

std::size_t number(const char* value) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(value, &end, 10);
    if (*value == '\0' || *end != '\0' || n == 0)
        usage(std::string("not a positive number: ") + value);
    return static_cast<std::size_t>(n);
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> plain;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) usage("missing value for " + a);
            return argv[++i];
        };
        if (a == "-n")
            o.connections = number(next());
        else if (a == "-m")
            o.probes = number(next());
        else if (a == "--path")
            o.path = next();
        else if (a == "--probe-path")
            o.probe_path = next();
        else if (a == "--window")
            o.window = number(next());
        else if (a == "--open-timeout-s")
            o.open_timeout_s = static_cast<int>(number(next()));
        else if (a == "--timeout-ms")
            o.timeout_ms = static_cast<int>(number(next()));
        else if (a == "--pause")
            o.pause = true;
        else if (!a.empty() && a[0] == '-')
            usage("unknown option " + a);
        else
            plain.push_back(a);
    }
    if (plain.size() != 2) usage("HOST and PORT expected");
    o.host = plain[0];
    o.port = plain[1];
    return o;
}

sockaddr_storage resolve(const Options& o, socklen_t& len) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found);
    if (rc != 0) usage("cannot resolve " + o.host + ": " + ::gai_strerror(rc));
    sockaddr_storage addr{};
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    ::freeaddrinfo(found);
    return addr;
}

// Each held connection is a descriptor here, so the limit must cover them all.
void raise_fd_limit(std::size_t needed) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur >= needed) return;
    if (lim.rlim_max < needed) {
        std::cerr << "idle_bench: the hard limit of open files (" << lim.rlim_max
                  << ") is below the " << needed << " needed; raise it (ulimit -Hn) first\n";
        std::exit(2);
    }
    lim.rlim_cur = needed;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

/// Reads one HTTP/1.1 answer as it arrives; complete once its body is whole.
class Answer {
  public:
    void add(const char* data, std::size_t n) { bytes_.append(data, n); }

    /// The status once the answer is complete.
    std::optional<int> complete() {
        std::size_t head_end = bytes_.find("\r\n\r\n");
        if (head_end == std::string::npos) return std::nullopt;
        std::string_view head(bytes_.data(), head_end + 2);
        int status = 0;
        if (head.size() < 12 || std::sscanf(bytes_.c_str() + 9, "%3d", &status) != 1) return 0;
        std::string_view body(bytes_.data() + head_end + 4, bytes_.size() - head_end - 4);
        if (auto length = header(head, "content-length")) {
            if (body.size() < std::strtoull(std::string(*length).c_str(), nullptr, 10))
                return std::nullopt;
            return status;
        }
        if (auto coding = header(head, "transfer-encoding");
            coding && coding->find("chunked") != std::string_view::npos) {
            if (body.size() < 5 || body.substr(body.size() - 5) != "0\r\n\r\n") return std::nullopt;
            return status;
        }
        return status;  // no body (a 204 or 304), or one that ends with the connection
    }

    void clear() { bytes_.clear(); }

  private:
    static std::optional<std::string_view> header(std::string_view head, std::string_view name) {
        std::size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string_view::npos) {
            at += 2;
            std::size_t colon = head.find(':', at);
            std::size_t eol = head.find("\r\n", at);
            if (colon == std::string_view::npos || eol == std::string_view::npos || colon > eol)
                continue;
            std::string_view key = head.substr(at, colon - at);
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                })) {
                std::string_view value = head.substr(colon + 1, eol - colon - 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                return value;
            }
        }
        return std::nullopt;
    }

    std::string bytes_;
};

std::string request(const Options& o, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + o.host + ":" + o.port +
           "\r\nConnection: keep-alive\r\nUser-Agent: idle_bench\r\n\r\n";
}

int open_socket(const sockaddr_storage& addr, socklen_t len) {
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) < 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// A connection that the server closed reads as ready with nothing to read.
bool still_open(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

struct Pending {
    int fd = -1;
    std::size_t sent = 0;
    Answer answer;
};

/// Opens the idle connections, a window at a time. Returns the held descriptors.
std::vector<int> open_idle(const Options& o, const sockaddr_storage& addr, socklen_t len,
                           std::size_t& failed) {
    const std::string req = request(o, o.path);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Pending> slots(o.window);
    std::vector<std::size_t> free_slots;
    for (std::size_t i = o.window; i-- > 0;) free_slots.push_back(i);
    std::vector<int> held;
    std::size_t started = 0, active = 0;
    auto deadline = Clock::now() + std::chrono::seconds(o.open_timeout_s);
    auto finish = [&](std::size_t slot, bool ok) {
        Pending& p = slots[slot];
        ::epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
        if (ok)
            held.push_back(p.fd);
        else
            ::close(p.fd), ++failed;
        p = Pending{};
        free_slots.push_back(slot);
        --active;
    };
    std::vector<epoll_event> events(o.window);
    char buf[16384];
    while ((started < o.connections || active > 0) && Clock::now() < deadline) {
        while (started < o.connections && !free_slots.empty()) {
            ++started;
            int fd = open_socket(addr, len);
            if (fd < 0) {
                ++failed;
                continue;
            }
            std::size_t slot = free_slots.back();
            free_slots.pop_back();
            slots[slot].fd = fd;
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = slot;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            ++active;
        }
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            std::size_t slot = events[i].data.u64;
            Pending& p = slots[slot];
            if (p.fd < 0) continue;
            if (events[i].events & EPOLLERR) {
                finish(slot, false);
                continue;
            }
            if ((events[i].events & EPOLLOUT) && p.sent < req.size()) {
                ssize_t w = ::send(p.fd, req.data() + p.sent, req.size() - p.sent, MSG_NOSIGNAL);
                if (w < 0 && errno != EAGAIN) {
                    finish(slot, false);
                    continue;
                }
                if (w > 0) p.sent += static_cast<std::size_t>(w);
                if (p.sent == req.size()) {
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.u64 = slot;
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
                }
            }
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
                ssize_t r;
                while ((r = ::recv(p.fd, buf, sizeof buf, 0)) > 0)
                    p.answer.add(buf, static_cast<std::size_t>(r));
                if (auto status = p.answer.complete()) {
                    // A 200 that also ends the connection is no held connection.
                    finish(slot, *status == 200 && r != 0 && still_open(p.fd));
                } else if (r == 0 || (r < 0 && errno != EAGAIN)) {
                    finish(slot, false);
                }
            }
        }
    }
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        if (slots[slot].fd >= 0) finish(slot, false);
    }
    failed += o.connections - started;
    ::close(ep);
    return held;
}

/// One probe on a fresh connection: its time in milliseconds, or nothing when it
/// timed out, failed or was not answered with a 200.
std::optional<double> probe(const Options& o, const sockaddr_storage& addr, socklen_t len,
                            const std::string& req) {
    auto t0 = Clock::now();
    auto deadline = t0 + std::chrono::milliseconds(o.timeout_ms);
    int fd = open_socket(addr, len);
    if (fd < 0) return std::nullopt;
    auto ready = [&](short what) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, what, 0};
        return ::poll(&p, 1, static_cast<int>(left)) > 0;
    };
    auto exchange = [&]() -> bool {
        std::size_t sent = 0;
        while (sent < req.size()) {
            if (!ready(POLLOUT)) return false;
            ssize_t w = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN) return false;
            if (w > 0) sent += static_cast<std::size_t>(w);
        }
        Answer answer;
        char buf[16384];
        while (ready(POLLIN)) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r < 0 && errno == EAGAIN) continue;
            if (r <= 0) return false;
            answer.add(buf, static_cast<std::size_t>(r));
            if (auto status = answer.complete()) return *status == 200;
        }
        return false;
    };
    bool ok = exchange();
    ::close(fd);
    if (!ok) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(const std::vector<double>& sorted, double p) {
    std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    raise_fd_limit(o.connections + 64);
    socklen_t len = 0;
    sockaddr_storage addr = resolve(o, len);

    auto t0 = Clock::now();
    std::size_t failed = 0;
    std::vector<int> held = open_idle(o, addr, len, failed);
    double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::size_t open_now =
        static_cast<std::size_t>(std::count_if(held.begin(), held.end(), still_open));
    std::printf("held %zu %zu %zu %.2f\n", open_now, held.size(), failed, open_s);
    std::fflush(stdout);
    if (o.pause) {
        std::string line;
        std::getline(std::cin, line);
    }

    const std::string req = request(o, o.probe_path);
    std::vector<double> times;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < o.probes; ++i) {
        if (auto ms = probe(o, addr, len, req)) {
            times.push_back(*ms);
        } else {
            // Charged at the time-out, so that a failed probe never improves the figures.
            ++failures;
            times.push_back(o.timeout_ms);
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("probe %.2f %.2f %.2f %zu\n", percentile(times, 0.5), percentile(times, 0.99),
                times.back(), failures);
    std::printf("kept %zd\n", std::count_if(held.begin(), held.end(), still_open));
    for (int fd : held) ::close(fd);
    return 0;
}
