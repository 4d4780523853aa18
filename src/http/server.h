#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/mode.h"
#include "http/router.h"

namespace velunor {
class RateLimiter;
}

namespace velunor::http {

/// What the guard around every request needs: the mode, the shared limiter and
/// the time of the latest API request that it keeps current.
struct GuardSettings {
    Mode mode = Mode::Local;
    RateLimiter* limiter = nullptr;
    std::atomic<double>* last_request = nullptr;  ///< on the steady clock (`steady_seconds`)
};

struct ServerSettings {
    int threads = 64;  ///< workers that run handlers; connections hold none while they wait
    std::int64_t max_upload_mb = 2048;
    int keep_alive_s = 15;                  ///< an idle connection's life between two requests
    int max_connections = 20000;            ///< all at once (also bounded by the descriptor limit)
    int max_connections_per_address = 256;  ///< from one address other than loopback
};

/// The HTTP frame: the route table, the guard (limits, security and caching headers,
/// the last line of defence against failures), error documents and the static
/// interface of `web_dir` after all routes. One I/O thread reads and writes every
/// connection as it becomes ready; handlers run on a bounded pool of workers, so an
/// idle or slow connection costs no thread. Heads are read strictly, and answers
/// that leave a request body unread close their connection, so the rest of a body is
/// never taken for a new request.
class Server {
  public:
    Server(const Router& routes, std::filesystem::path web_dir, GuardSettings guard,
           ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Binds and starts listening with a real backlog; returns the port (port 0 picks
    /// a free one). Throws std::runtime_error with a German sentence when the address
    /// cannot be bound, also when another process listens on the port.
    int bind(const std::string& host, int port);
    /// Serves until stop(); call after bind().
    void serve();
    /// Serves one connection that was accepted elsewhere on the calling thread, to
    /// its end, and closes it; call after bind(). The fuzz target feeds the frame
    /// this way without a network.
    void serve_connection(int fd);
    void stop();
    /// True while serve() accepts connections.
    bool running() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velunor::http
