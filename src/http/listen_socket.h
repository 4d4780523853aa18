#pragma once

#include <string>

namespace velunor::http {

/// A listening socket and the port it got.
struct ListeningSocket {
    int fd = -1;
    int port = 0;
};

/// Binds `host`:`port` (port 0 picks a free one; "::" takes IPv4 and IPv6,
/// "localhost" 127.0.0.1) and listens with a real backlog. The address may be reused
/// while old connections of an earlier run wait out TIME-WAIT (SO_REUSEADDR), but
/// never shared with a live socket (no SO_REUSEPORT): a second process on the same
/// port fails here instead of taking half of the first one's requests. Throws
/// std::runtime_error with a German sentence that names the address.
ListeningSocket listen_on(const std::string& host, int port);

}  // namespace velunor::http
