#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velunor::testing {

/// A music catalogue on 127.0.0.1 that answers recorded-style JSON: each path (the
/// query left out) has its answer, optionally after a delay; unknown paths get 404.
/// It writes down every request it is sent.
class FakeCatalogue {
  public:
    FakeCatalogue();
    ~FakeCatalogue();
    FakeCatalogue(const FakeCatalogue&) = delete;
    FakeCatalogue& operator=(const FakeCatalogue&) = delete;

    /// http://127.0.0.1:<port>, the base address to configure.
    std::string base_url() const;
    int port() const { return port_; }

    void answer(const std::string& path, std::string body, int status = 200,
                std::string type = "application/json");
    /// Every answer waits this long before it is sent.
    void delay(std::chrono::milliseconds wait) { delay_ms_ = static_cast<int>(wait.count()); }

    struct Seen {
        std::string path;
        std::string target;  ///< path and query exactly as sent
        std::multimap<std::string, std::string> params;
        std::string user_agent;
        std::chrono::steady_clock::time_point arrived;
    };
    std::vector<Seen> requests() const;
    /// Requests to `path` so far.
    int count(const std::string& path) const;

  private:
    struct Answer {
        std::string body;
        int status;
        std::string type;
    };
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> delay_ms_{0};
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<Seen> seen_;
};

/// A port on 127.0.0.1 where nothing listens: a catalogue that is down.
int closed_port();

}  // namespace velunor::testing
