#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace velunor::testing {

/// One answer as the visitor read it off the socket.
struct VisitorAnswer {
    int status = 0;                              ///< 0 when the exchange failed
    std::string error;                           ///< why it failed, for the test's message
    std::map<std::string, std::string> headers;  ///< names in lower case
    std::string body;
};

/// One visitor's browser on loopback: HTTP/1.1 with keep-alive from a source address
/// of its own (any 127.x.y.z), so that a reverse proxy in front of the servers sees
/// as many visitors as a test makes. Not thread-safe: one thread per visitor.
class Visitor {
  public:
    Visitor(std::string source_address, int port,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~Visitor();
    Visitor(const Visitor&) = delete;
    Visitor& operator=(const Visitor&) = delete;
    Visitor(Visitor&& other) noexcept;

    /// Sends one request (headers given as "Name: value" pairs) and reads the whole
    /// answer. Reconnects when the last answer closed the connection.
    VisitorAnswer request(const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers = {},
                          const std::string& body = "");
    VisitorAnswer get(const std::string& target,
                      const std::map<std::string, std::string>& headers = {}) {
        return request("GET", target, headers);
    }

    const std::string& source_address() const { return source_; }

  private:
    bool connect_socket(std::string& error);
    void close_socket();

    std::string source_;
    int port_;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
    std::string pending_;  ///< bytes read past the last answer
};

/// The n-th visitor's source address: 127.1.0.1, 127.1.0.2, ... (n from 0).
std::string visitor_address(int n);

}  // namespace velunor::testing
