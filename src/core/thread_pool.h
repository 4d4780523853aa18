#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velunor {

/// A fixed set of named threads, `<prefix><number>`, taking tasks first in, first out
/// from an unbounded queue. A task that throws is logged and dropped; the thread goes
/// on. The owner ends the pool with `stop`: tasks not yet begun are dropped, and the
/// call returns when every thread has finished its current task and ended. The owner
/// must first make long tasks end (each task decides how it notices the stop).
class ThreadPool {
  public:
    ThreadPool(std::size_t threads, std::string name_prefix);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// Queues a task; after `stop` it is dropped.
    void submit(std::function<void()> task);
    /// Drops queued tasks, waits for the running ones and joins every thread. Safe to
    /// call more than once, from any thread but the pool's own.
    void stop();

  private:
    void loop();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

/// Names the calling thread (at most 15 characters are kept).
void name_this_thread(const std::string& name);

}  // namespace velunor
