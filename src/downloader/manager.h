#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "downloader/job.h"

namespace velunor::downloader {

/// The queue lock: one recursive mutex with a condition variable on it. It guards the
/// job table, the queue order and every field of every job. Recursive because
/// operations that hold it call others that take it again. Usable with
/// std::lock_guard and std::unique_lock; a waiter must hold it exactly once.
class QueueLock {
  public:
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

    template <class Rep, class Period>
    std::cv_status wait_for(std::unique_lock<QueueLock>& held,
                            const std::chrono::duration<Rep, Period>& timeout) {
        return condition_.wait_for(held, timeout);
    }
    void notify_all() noexcept { condition_.notify_all(); }

  private:
    std::recursive_mutex mutex_;
    std::condition_variable_any condition_;
};

/// The download queue: owns every job of every client, in one global order, and
/// keeps it in the state file across restarts. One instance lives for the process.
/// `jobs`, `order` and every job's fields are read and written only under `cond`.
class Manager {
  public:
    /// Loads the queue from `state_file`. Interrupted jobs come back `queued` (a held
    /// one that was resolving, `ready`); stop requests are dropped. A missing file gives
    /// an empty queue. A file that cannot be read whole (not JSON, or a record that does
    /// not fit, which ends the loading after the jobs before it) is first kept beside
    /// it as `<name>.broken-<UTC time>`, so the next save loses nothing for good.
    explicit Manager(std::filesystem::path state_file);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    /// Writes the whole queue, cancelled jobs left out. Never fails: a failed write is
    /// dropped and the next save tries again. Safe from any thread, with or without
    /// `cond` held; the file always ends up with the newest snapshot.
    void save() noexcept;

    /// Number of jobs in the table, of all clients and in every status.
    std::size_t job_count();

    const std::filesystem::path& state_file() const { return state_file_; }

    // Jobs are shared so that an operation that looked a job up before another
    // request removed it changes only the detached record.
    std::unordered_map<std::string, std::shared_ptr<Job>> jobs;
    std::vector<std::string> order;
    QueueLock cond;

  private:
    void load();

    std::filesystem::path state_file_;

    // Sequence number of the latest snapshot; guarded by `cond`.
    std::uint64_t snapshot_seq_ = 0;
    // The right to write the file. Its holder never waits for `cond`, so a thread
    // that saves while holding `cond` cannot deadlock with a writer.
    std::mutex write_mutex_;
    std::uint64_t written_seq_ = 0;  // guarded by write_mutex_
};

}  // namespace velunor::downloader
