#include "http/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <optional>

#include "core/logging.h"
#include "http/connection.h"
#include "http/listen_socket.h"

namespace velunor::http {

namespace asio = boost::asio;

namespace {

/// Descriptors kept free for files, pipes and children when connections are counted.
constexpr rlim_t RESERVED_DESCRIPTORS = 512;

/// Raises the soft limit of open descriptors to the hard one: idle connections cost
/// no thread now, only a descriptor each. Returns the limit in force.
rlim_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1048576 : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

std::string numeric_address(const sockaddr_storage& address, socklen_t length) {
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host,
                      nullptr, 0, NI_NUMERICHOST) != 0) {
        return "unknown";
    }
    return host;
}

bool is_loopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return true;  // a socket pair: the process's own
}

}  // namespace

struct Server::Impl {
    Impl(const Router& routes, std::filesystem::path web_dir, GuardSettings guard,
         ServerSettings settings)
        : frame(io, routes, std::move(web_dir), guard, settings), retry(io), trim(io) {
        rlim_t limit = raise_descriptor_limit();
        std::size_t room =
            limit > RESERVED_DESCRIPTORS * 2 ? limit - RESERVED_DESCRIPTORS : limit / 2;
        max_connections = std::min<std::size_t>(settings.max_connections, room);
    }

    asio::io_context io;
    Frame frame;
    std::optional<asio::posix::stream_descriptor> listener;
    asio::steady_timer retry;
    asio::steady_timer trim;
    std::size_t max_connections = 0;
    std::size_t peak = 0;  ///< most connections since the last trim
    std::atomic<bool> serving{false};
    std::atomic<bool> stopped{false};

    void accept_loop() {
        listener->async_wait(asio::posix::stream_descriptor::wait_read,
                             [this](const boost::system::error_code& ec) {
                                 if (ec) return;
                                 accept_waiting();
                             });
    }

    void accept_waiting() {
        while (true) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            int fd = ::accept4(listener->native_handle(), reinterpret_cast<sockaddr*>(&address),
                               &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: let connections end before taking more.
                    retry.expires_after(std::chrono::milliseconds(100));
                    retry.async_wait([this](const boost::system::error_code& ec) {
                        if (!ec) accept_loop();
                    });
                    return;
                }
                return accept_loop();  // EAGAIN: nothing more waiting
            }
            std::string peer = numeric_address(address, length);
            // Loopback peers are the proxy in front or the user's own browser: only
            // the total counts for them.
            std::string key = is_loopback(address) ? "" : peer;
            bool over = frame.connections.size() >= max_connections;
            if (!over && !key.empty()) {
                auto it = frame.per_address.find(key);
                over = it != frame.per_address.end() &&
                       it->second >=
                           static_cast<std::size_t>(frame.settings.max_connections_per_address);
            }
            if (over) {
                ::close(fd);
                continue;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            start_connection(frame, fd, std::move(peer), std::move(key));
            peak = std::max(peak, frame.connections.size());
        }
    }

    /// After a burst of connections has ended, the memory of their buffers goes back
    /// to the system; the allocator keeps freed blocks otherwise (keep_freed_memory).
    void trim_after_bursts() {
        trim.expires_after(std::chrono::seconds(5));
        trim.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            std::size_t now = frame.connections.size();
            if (peak > now + 256) {
                ::malloc_trim(0);
                peak = now;
            }
            trim_after_bursts();
        });
    }
};

Server::Server(const Router& routes, std::filesystem::path web_dir, GuardSettings guard,
               ServerSettings settings)
    : impl_(std::make_unique<Impl>(routes, std::move(web_dir), guard, settings)) {}

Server::~Server() {
    stop();
    impl_->frame.workers.stop();
    // The I/O thread has returned: what is left open ends here.
    if (!impl_->serving) close_all_connections(impl_->frame);
}

int Server::bind(const std::string& host, int port) {
    ListeningSocket socket = listen_on(host, port);
    impl_->listener.emplace(impl_->io, socket.fd);
    return socket.port;
}

void Server::serve() {
    Impl& im = *impl_;
    if (!im.listener || im.stopped) return;
    im.accept_loop();
    im.trim_after_bursts();
    im.serving = true;
    im.io.run();
    im.serving = false;
}

void Server::serve_connection(int fd) {
    Impl& im = *impl_;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool ended = false;
    im.frame.on_closed = [&] { ended = true; };
    im.io.restart();
    start_connection(im.frame, fd, "127.0.0.1", "");
    // Handlers run on the workers: while one runs, the loop has nothing of its own to
    // wait for, and without the guard it would take itself for finished.
    auto work = asio::make_work_guard(im.io);
    while (!ended) im.io.run_one();
    work.reset();
    im.io.poll();
    im.frame.on_closed = nullptr;
}

void Server::stop() {
    Impl& im = *impl_;
    if (im.stopped.exchange(true)) return;
    asio::post(im.io, [&im] {
        boost::system::error_code ignored;
        if (im.listener) im.listener->close(ignored);
        im.retry.cancel();
        im.trim.cancel();
        close_all_connections(im.frame);
        im.io.stop();
    });
}

bool Server::running() const {
    return impl_->serving;
}

}  // namespace velunor::http
