#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/thread_pool.h"
#include "http/router.h"
#include "http/server.h"

namespace velunor::http {

class Connection;

/// What every connection of one server shares. The I/O thread owns the connection
/// table and every connection's state; handlers run on `workers` and hand their
/// answers back to the I/O thread.
struct Frame {
    Frame(boost::asio::io_context& io, const Router& routes, std::filesystem::path web_dir,
          GuardSettings guard, ServerSettings settings);

    boost::asio::io_context& io;
    ThreadPool workers;
    const Router routes;  // a copy: callers may drop theirs
    std::filesystem::path web_dir;
    GuardSettings guard;
    ServerSettings settings;

    /// Server mode: takes one of a visitor's places for requests in flight (any thread).
    bool admit(const std::string& visitor);
    void release(const std::string& visitor);

    /// I/O thread only.
    std::unordered_set<Connection*> connections;
    std::unordered_map<std::string, std::size_t> per_address;
    /// Called on the I/O thread when a connection has ended.
    std::function<void()> on_closed;

  private:
    std::mutex places_mutex_;
    std::unordered_map<std::string, std::size_t> places_;
};

/// Starts serving one accepted, non-blocking socket on the I/O thread; the frame's
/// connection table keeps it until it ends. `peer` is the remote address as text;
/// `address_key`, when not empty, is counted in `per_address` while it lasts.
void start_connection(Frame& frame, int fd, std::string peer, std::string address_key);

/// Ends every connection at once (I/O thread; the server stops).
void close_all_connections(Frame& frame);

}  // namespace velunor::http
