/*
 * Runs submitted tasks on a fixed number of threads, which take them from one queue in the order
 * of submission. mutex_ guards the queue and stopping_. Stopping discards waiting tasks, lets
 * running ones finish and joins the threads; later submissions are dropped silently.
 */
#include "core/thread_pool.h"

#include <pthread.h>

#include <exception>

#include "core/logging.h"

namespace velunor {

void name_this_thread(const std::string& name) {
    // Linux takes at most 15 characters plus the terminator and refuses longer names.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

ThreadPool::ThreadPool(std::size_t threads, std::string name_prefix)
    : name_(std::move(name_prefix)) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, name = name_ + std::to_string(i)] {
            name_this_thread(name);
            loop();
        });
    }
}

ThreadPool::~ThreadPool() {
    stop();
}

void ThreadPool::loop() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs without the lock, so tasks can overlap and submit others. An exception leaving the
        // thread would end the whole program.
        try {
            task();
        } catch (const std::exception& e) {
            log().error("Aufgabe in {} fehlgeschlagen: {}", name_, e.what());
        } catch (...) {
            log().error("Aufgabe in {} fehlgeschlagen", name_);
        }
    }
}

void ThreadPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void ThreadPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    ready_.notify_all();
    for (auto& t : threads_) {
        // Makes a second stop, as from the destructor, harmless. A task must not call stop: its
        // thread would join itself.
        if (t.joinable()) t.join();
    }
}

}  // namespace velunor
