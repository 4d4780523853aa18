#include "core/thread_pool.h"

#include <pthread.h>

#include <memory>

namespace velunor {

void name_this_thread(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

ThreadPool::ThreadPool(std::size_t threads, std::string name_prefix)
    : state_(std::make_shared<State>()) {
    for (std::size_t i = 0; i < threads; ++i) {
        // The state is shared with the threads, so they outlive the pool object safely.
        std::thread([state = state_, name = name_prefix + std::to_string(i)] {
            name_this_thread(name);
            while (true) {
                std::function<void()> task;
                {
                    std::unique_lock lock(state->mutex);
                    state->ready.wait(lock, [&] { return !state->tasks.empty(); });
                    task = std::move(state->tasks.front());
                    state->tasks.pop_front();
                }
                try {
                    task();
                } catch (...) {
                }
            }
        }).detach();
    }
}

void ThreadPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->ready.notify_one();
}

}  // namespace velunor
