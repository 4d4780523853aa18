#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::testing {

/// One raw connection to a server on 127.0.0.1, for requests no well-behaved client
/// sends and for clients that send at their own pace.
class RawSocket {
  public:
    explicit RawSocket(int port);
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool connected() const { return connected_; }
    /// Sends all of `bytes`; false when the connection broke (or stalled for 10 s).
    bool send(std::string_view bytes);
    /// Sends what the connection takes without waiting, so that one stalled reader
    /// cannot hold up a client that feeds many connections from one thread.
    void send_now(std::string_view bytes);
    /// Everything the server sends until it closes or `wait` passes.
    std::string read_all(std::chrono::milliseconds wait);
    /// Whether the server ended the connection (seen by the last read_all).
    bool closed() const { return closed_; }
    /// True while nothing has come back and the connection is still open.
    bool silent() const;

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

/// One answer as read off the wire. `status` is 0 when the text starts with none;
/// header names are in lower case; `body` is everything after the head.
struct RawAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};
RawAnswer parse_answer(const std::string& raw);

/// The status codes of every answer in `raw`, in order.
std::vector<std::string> statuses_of(const std::string& raw);

}  // namespace velunor::testing
