/*
 * Runs an HTTP server on a free loopback port in its own thread and answers each GET from a table
 * that the test fills through `answer`. The handler first logs the request, then looks up its
 * path, so a request that ends in 404 is logged too. One mutex guards the table and the log,
 * because handler threads and the test's thread both use them.
 */
#include "support/fake_catalogue.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velunor::testing {

FakeCatalogue::FakeCatalogue() {
    // Several handler threads let delayed requests overlap instead of queueing behind one another.
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        Answer answer{"", 404, "text/plain"};
        {
            // The answer is copied under the lock and the lock ends before the wait below, so a
            // delayed request holds up neither other handlers nor the test's own calls.
            std::lock_guard lock(mutex_);
            Seen seen{req.path,
                      req.target,
                      {},
                      req.get_header_value("User-Agent"),
                      std::chrono::steady_clock::now()};
            for (const auto& [k, v] : req.params) seen.params.emplace(k, v);
            seen_.push_back(std::move(seen));
            if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
        }
        if (int wait = delay_ms_; wait > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        res.status = answer.status;
        res.set_content(answer.body, answer.type.c_str());
    });
    // Binding before the thread starts fixes `port_` early, so it can be read without the lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FakeCatalogue::~FakeCatalogue() {
    // `listen_after_bind` returns only once the server is stopped; joining first would wait
    // forever.
    server_.stop();
    thread_.join();
}

std::string FakeCatalogue::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeCatalogue::answer(const std::string& path, std::string body, int status,
                           std::string type) {
    std::lock_guard lock(mutex_);
    // A second call for the same path replaces the earlier answer.
    answers_[path] = {std::move(body), status, std::move(type)};
}

std::vector<FakeCatalogue::Seen> FakeCatalogue::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

int FakeCatalogue::count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& s : seen_) n += s.path == path;
    return n;
}

int closed_port() {
    // Bound but never listening: connections are refused at once, and no other
    // program gets the port while the socket stays open for the test's lifetime.
    static int fd = [] {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, which makes `bind` pick a free one; `getsockname` below reads back
        // which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        return s;
    }();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace velunor::testing
