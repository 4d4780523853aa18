/*
 * Runs queued tasks on detached threads, growing with the backlog and shrinking after idle time.
 * `enqueue` may start a thread, and each thread stays in `loop` until it is surplus or the pool
 * stops. One mutex guards the queue, the counters and the stop flag; it is free while a task runs.
 */
#include "http/elastic_pool.h"

#include <thread>

#include "core/logging.h"

namespace velunor::http {

ElasticPool::ElasticPool(std::size_t base, std::size_t max, std::chrono::milliseconds idle)
    : base_(std::max<std::size_t>(1, base)), max_(std::max(max, std::max<std::size_t>(1, base))),
      idle_time_(idle) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < base_; ++i) start_thread();
}

ElasticPool::~ElasticPool() { shutdown(); }

void ElasticPool::start_thread() {
    ++threads_;
    try {
        // Detached: the count, not a join, tells `shutdown` when all have ended.
        std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
        --threads_;  // the system has no thread to give; the queued task waits
    }
}

void ElasticPool::enqueue(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    // A woken thread counts as idle until it holds the lock again. With one idle thread, a first
    // task gives 1 > 1 and starts nothing; a second, queued before that thread wakes, gives 2 > 1
    // and starts another.
    if (tasks_.size() > idle_ && threads_ < max_) start_thread();
    work_.notify_one();
}

void ElasticPool::loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        bool spare = threads_ > base_;
        bool woken = work_.wait_for(lock, spare ? idle_time_ : std::chrono::hours(24),
                                    [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (!woken) {
            // Checked again after the wait, since other threads may have ended meanwhile; this
            // keeps the count from falling below `base_`.
            if (threads_ > base_) break;
            continue;
        }
        if (tasks_.empty()) break;  // stopping, and nothing left to run
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            try {
                log().error("Verbindung mit einem Fehler beendet");
            } catch (...) {
            }
        }
        lock.lock();
    }
    --threads_;
    // Notified under the lock, so `shutdown` cannot return and let the pool be destroyed during
    // this call.
    ended_.notify_all();
}

// Must not be called from a task: its own thread would keep `threads_` above 0. A second call
// returns at once.
void ElasticPool::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t ElasticPool::threads() {
    std::lock_guard lock(mutex_);
    return threads_;
}

}  // namespace velunor::http
