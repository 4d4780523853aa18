#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velunor::http {

/// The server's connection workers: `base` threads always, more (up to `max`)
/// whenever every thread is busy, so that slow or stalled clients holding
/// threads never keep a new connection waiting in the queue. A thread beyond
/// `base` ends after `idle` without work. `shutdown` runs the tasks already queued,
/// then waits until every thread has ended.
class ElasticPool {
  public:
    ElasticPool(std::size_t base, std::size_t max,
                std::chrono::milliseconds idle = std::chrono::seconds(20));
    ~ElasticPool();
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    void enqueue(std::function<void()> task);
    void shutdown();

    /// Threads alive now, busy or idle.
    std::size_t threads();

  private:
    void start_thread();  // with the lock held
    void loop();

    std::size_t base_, max_;
    std::chrono::milliseconds idle_time_;
    std::mutex mutex_;
    std::condition_variable work_, ended_;
    std::deque<std::function<void()>> tasks_;
    std::size_t threads_ = 0, idle_ = 0;
    bool stopping_ = false;
};

}  // namespace velunor::http
