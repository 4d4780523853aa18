#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velunor {

/// A fixed set of named background threads taking tasks first in, first out from an
/// unbounded queue. A task that throws is dropped; the thread goes on. The threads
/// are detached and do not keep the process alive.
class ThreadPool {
public:
    ThreadPool(std::size_t threads, std::string name_prefix);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void()> task);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> tasks;
    };
    std::shared_ptr<State> state_;
};

/// Names the calling thread (at most 15 characters are kept).
void name_this_thread(const std::string& name);

}  // namespace velunor
