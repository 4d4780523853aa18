/*
 * Runs an HTTP server on a loopback port in a thread of its own and answers one route from
 * settings the test may change meanwhile. The handler logs the path first; then the text after the
 * prefix decides: empty means the listing, the rest are packages. The mutex guards the listing
 * text and the path log, while the other settings are atomics that handlers read without it.
 * Construction returns once the server runs, so a test can connect at once.
 */
#include "support/fake_mirror.h"

#include <algorithm>
#include <chrono>

namespace velunor::testing {

FakeMirror::FakeMirror() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(4); };
    server_.Get(R"(/libreoffice/stable/(.*))",
                [this](const httplib::Request& req, httplib::Response& res) {
                    {
                        // The lock covers the log and the plain listing only. Bodies are streamed
                        // after it is released, so a slow download does not block other requests
                        // or paths().
                        std::lock_guard lock(mutex_);
                        paths_.push_back(req.path);
                        if (req.matches[1].str().empty() && !endless_) {
                            res.set_content(listing_, "text/html");
                            return;
                        }
                    }
                    if (req.matches[1].str().empty()) {
                        res.set_chunked_content_provider(
                            "text/html", [this](std::size_t, httplib::DataSink& sink) {
                                // The rate is read again for each piece. One link line is 19
                                // bytes, so a throttled piece is a single line: at 1000 bytes per
                                // second it waits 19 ms. At full speed 3450 lines make 65550
                                // bytes.
                                std::size_t rate = listing_rate_;
                                std::string piece;
                                while (piece.size() < (rate > 0 ? 16 : 65536))
                                    piece += "<a href=\"x/\">x</a>\n";
                                if (rate > 0) {
                                    std::this_thread::sleep_for(
                                        std::chrono::microseconds(piece.size() * 1000000 / rate));
                                }
                                // Returning false is the only way this body ends: on shutdown, or
                                // when the write fails because the client has gone.
                                return !stopping_ && sink.write(piece.data(), piece.size());
                            });
                        return;
                    }
                    // The path is already logged here, so refused requests show up in paths() too.
                    if (refuse_) {
                        res.status = 404;
                        res.set_content("not found", "text/plain");
                        return;
                    }
                    // Fixed for this answer: a later package_size() affects new requests only.
                    std::size_t total = size_;
                    auto provide = [this, total](std::size_t offset, httplib::DataSink& sink) {
                        constexpr std::size_t PIECE = 65536;
                        // The last piece is cut to what is left: 100000 bytes go out as 65536 and
                        // 34464.
                        std::string piece(std::min(PIECE, total - offset), 'L');
                        if (std::size_t rate = throttle_; rate > 0) {
                            std::this_thread::sleep_for(
                                std::chrono::microseconds(piece.size() * 1000000 / rate));
                        }
                        // Checked after the wait, so a throttled transfer notices the shutdown at
                        // the end of its current sleep.
                        if (stopping_) return false;
                        sink.write(piece.data(), piece.size());
                        return true;
                    };
                    if (announce_) {
                        res.set_content_provider(
                            total, "application/octet-stream",
                            [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                return provide(offset, sink);
                            });
                    } else {
                        // Progress is counted here and shared by pointer, because the provider is
                        // stored as a copyable function whose captures are const.
                        auto sent = std::make_shared<std::size_t>(0);
                        res.set_chunked_content_provider(
                            "application/octet-stream",
                            [provide, sent, total](std::size_t, httplib::DataSink& sink) {
                                // done() sends the closing chunk, without which the client would
                                // keep waiting. A size of 0 gets here on the first call.
                                if (*sent >= total) {
                                    sink.done();
                                    return true;
                                }
                                bool ok = provide(*sent, sink);
                                *sent += std::min<std::size_t>(65536, total - *sent);
                                return ok;
                            });
                    }
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), hence the thread. The port is stored before it
    // starts.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FakeMirror::~FakeMirror() {
    // Set before stop() so that running bodies give up at their next piece; join() then waits for
    // the listen loop to return.
    stopping_ = true;
    server_.stop();
    thread_.join();
}

void FakeMirror::listing(std::string body) {
    std::lock_guard lock(mutex_);
    listing_ = std::move(body);
}

// Returns a copy, since handlers may append while the test reads it.
std::vector<std::string> FakeMirror::paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

}  // namespace velunor::testing
