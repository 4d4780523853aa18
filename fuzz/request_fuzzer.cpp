// The HTTP frame as a stranger reaches it: one connection's bytes (request heads,
// pipelined requests, chunked and JSON bodies, multipart forms) served to their
// end on this thread through a socket pair. Routes read JSON bodies and turn them
// back into text, and stream multipart parts, as the real endpoints do.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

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
        r.post_upload("/api/upload", [](const Request&, MultipartReader& body) {
            std::size_t bytes = 0, parts = 0;
            body.read([&](const UploadPart& part) { parts += part.filename.size() > 0; },
                      [&](const char*, std::size_t size) { bytes += size; }, [] {});
            return Response::json({{"parts", parts}, {"bytes", bytes}});
        });
        return r;
    }();
    // Local mode: the Host and Origin checks run too.
    static std::unique_ptr<Server> server = [] {
        auto s = std::make_unique<Server>(routes, "/nonexistent-web", GuardSettings{},
                                          ServerSettings{});
        s->bind("127.0.0.1", 0);  // the frame serves only while it has a socket
        return s;
    }();
    return *server;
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
    char sink[65536];
    while (::recv(pair[0], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(pair[0]);
    return 0;
}
