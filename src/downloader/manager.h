#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/thread_pool.h"
#include "downloader/auto_tag.h"
#include "downloader/engine.h"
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

/// Where and how the queue runs its downloads.
struct QueueSettings {
    std::filesystem::path work_dir;    ///< one work folder per job below it
    std::filesystem::path output_dir;  ///< finished files; per client in server mode
    bool server = false;
    bool local = true;                 ///< the login fallback runs only in local mode
    std::string video_host = "https://www.youtube.com";
    std::vector<std::string> allowed_hosts;
    std::string data_dir;              ///< for the free-space check
    int parallel = 0;                  ///< download workers; none in tests of the queue alone
    EngineSetup engine;
    EngineOptions base;                ///< `_ydl_base`
    std::function<bool()> update_pending = [] { return false; };
    /// Tags a finished audio download of a job with `auto_meta` and names it; empty
    /// when no song look-up is available, and the engine then tags such songs itself.
    std::function<AutoTagResult(const nlohmann::json& info, const std::filesystem::path& file)> auto_tag;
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
    /// Then starts the resolver pool and `settings.parallel` workers.
    explicit Manager(std::filesystem::path state_file, QueueSettings settings = {});
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    /// Waits for resolutions under way and drops those not begun. Workers belong to a
    /// manager that lives for the process; the server ends without destroying it.
    ~Manager();

    using JobPtr = std::shared_ptr<Job>;

    // Queue operations; each takes the lock itself and saves after a change.
    nlohmann::ordered_json list(const std::string& client);
    JobPtr get(const std::string& client, const std::string& id);
    /// Throws UserError (400) with the German reason; nothing is added then.
    nlohmann::ordered_json add(const std::string& client, const std::vector<std::string>& urls,
                               const std::string& kind, const std::string& fmt, const std::string& quality,
                               bool auto_meta, bool hold = false, const std::string& ip = "");
    /// Throws UserError (409) "Download läuft bereits" for a running or finished job.
    void set_options(const JobPtr& job, const std::string& kind, const std::string& fmt,
                     const std::string& quality);
    void start(const JobPtr& job, std::optional<bool> auto_meta = std::nullopt);
    void pause(const JobPtr& job);
    void resume(const JobPtr& job);
    void cancel(const JobPtr& job);
    void remove(const JobPtr& job);
    void clear_finished(const std::string& client);
    void move(const JobPtr& job, std::string_view target);
    void reorder(const std::string& client, const std::vector<std::string>& ids);
    void bulk(const std::string& client, std::string_view action, std::optional<bool> auto_meta = std::nullopt);
    void cleanup(double max_age_s);
    /// Points a finished job of `client` at its file's new name after the tag editor
    /// renamed it. False when the job is gone (removed or expired meanwhile).
    bool rename_file(const std::string& client, const std::string& id, const std::filesystem::path& path,
                     const std::string& name);
    /// True while some job of any client still has work ahead of it: resolving,
    /// queued, running or processing.
    bool busy();

    /// Ends running engine calls without touching the jobs, saves, and returns; the
    /// saved queue continues them after the next start.
    void shutdown();

    /// `_next`: blocks until a queued job may start, marks it running and returns it.
    JobPtr next();
    /// `_resolve` and `_run`, public for the tests that drive them step by step.
    void resolve(const JobPtr& job);
    void run(const JobPtr& job);

    /// The visitor of a job for fairness and caps: its client key, else its client id.
    static const std::string& owner(const Job& job);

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
    void worker(int number);
    void expand_playlist(const JobPtr& job, const nlohmann::json& info);
    void stopped(const JobPtr& job, const std::filesystem::path& work, const EngineOutcome& outcome);
    void finish(const JobPtr& job, const std::filesystem::path& work, const std::filesystem::path& file,
                const nlohmann::json& info);
    std::vector<std::string> own_list(const std::string& client);
    void apply_order(const std::string& client, const std::vector<std::string>& own);
    bool stop_requested(const JobPtr& job);

    std::filesystem::path state_file_;
    QueueSettings settings_;
    std::unique_ptr<ThreadPool> resolver_;
    std::atomic<bool> shutting_down_{false};

    /// Lets background tasks that outlive a call reach the manager only while it lives.
    struct Lifetime {
        std::mutex mutex;
        std::condition_variable idle;
        bool alive = true;
        int busy = 0;
        bool enter() {
            std::lock_guard lock(mutex);
            if (!alive) return false;
            ++busy;
            return true;
        }
        void leave() {
            std::lock_guard lock(mutex);
            --busy;
            idle.notify_all();
        }
        void close() {
            std::unique_lock lock(mutex);
            alive = false;
            idle.wait(lock, [this] { return busy == 0; });
        }
    };
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
    std::atomic<int> engine_calls_{0};

    // Sequence number of the latest snapshot; guarded by `cond`.
    std::uint64_t snapshot_seq_ = 0;
    // The right to write the file. Its holder never waits for `cond`, so a thread
    // that saves while holding `cond` cannot deadlock with a writer.
    std::mutex write_mutex_;
    std::uint64_t written_seq_ = 0;  // guarded by write_mutex_
};

}  // namespace velunor::downloader
