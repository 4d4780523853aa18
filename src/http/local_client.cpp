/*
 * Sends one blocking request to the loopback address with a client made for that call, and returns
 * status and body.
 */
#include "http/local_client.h"

#include <fmt/format.h>
#include <httplib.h>

#include <stdexcept>

namespace velunor::http {

LocalAnswer call_local(int port, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body, std::chrono::seconds timeout) {
    httplib::Client client("127.0.0.1", port);
    // The limit applies to connecting, reading and writing separately, so a whole call can last
    // longer than `timeout`.
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    httplib::Headers sent;
    for (const auto& [name, value] : headers) sent.emplace(name, value);
    httplib::Result r =
        body.empty() ? client.Get(path, sent) : client.Post(path, sent, body, "application/json");
    // False only when no response arrived; an HTTP error such as 500 is returned as a normal
    // answer.
    if (!r) {
        throw std::runtime_error(
            fmt::format("Keine Antwort von {} ({})", path, httplib::to_string(r.error())));
    }
    return {r->status, r->body};
}

}  // namespace velunor::http
