/*
 * Opens a non-blocking TCP listening socket on a numeric address and reports the port it really
 * has. The steps run in a fixed order: resolve, create, set options, bind, listen, read back the
 * port. Each failure up to `listen` frees what was acquired and throws; on success the caller owns
 * the descriptor.
 */
#include "http/listen_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velunor::http {

ListeningSocket listen_on(const std::string& host, int port) {
    // The lookup below accepts numeric addresses only, so this name must be replaced first.
    std::string name = host == "localhost" ? "127.0.0.1" : host;
    // Brackets keep an IPv6 address apart from the port in messages, as in [::1]:8080.
    std::string shown = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    // An empty host is passed as null, which together with `AI_PASSIVE` means the wildcard
    // address.
    if (::getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &found) !=
            0 ||
        !found) {
        throw std::runtime_error(fmt::format("Adresse {} ist keine gültige IP-Adresse", host));
    }
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::freeaddrinfo(found);
        throw std::runtime_error(
            fmt::format("Kein Socket für {}: {}", shown, std::strerror(errno)));
    }
    int yes = 1, no = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Must be set before `bind`; it lets "::" accept IPv4 clients as well.
    if (found->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    int rc = ::bind(fd, found->ai_addr, found->ai_addrlen);
    // Saved at once, because the cleanup calls may overwrite `errno`.
    int bind_errno = errno;
    ::freeaddrinfo(found);
    if (rc != 0) {
        ::close(fd);
        if (bind_errno == EADDRINUSE) {
            throw std::runtime_error(fmt::format(
                "Port {} auf {} ist bereits belegt – läuft Velunor schon?", port, shown));
        }
        throw std::runtime_error(fmt::format("Adresse {}:{} nicht verfügbar: {}", shown, port,
                                             std::strerror(bind_errno)));
    }
    if (::listen(fd, 4096) != 0) {
        int e = errno;
        ::close(fd);
        throw std::runtime_error(
            fmt::format("Adresse {}:{} nicht verfügbar: {}", shown, port, std::strerror(e)));
    }
    // With port 0 the system chooses the port, so it is read back from the socket; the storage
    // type is large enough for either address family.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    int got = bound.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return {fd, got};
}

}  // namespace velunor::http
