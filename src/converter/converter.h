#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "converter/catalogue.h"
#include "converter/task.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/mode.h"
#include "security/limits.h"

namespace velunor::converter {

/// What the conversion manager takes from the configuration. Tests replace the parts
/// that reach outside: the clock, the disk check and the LibreOffice lookup.
struct ConverterSettings {
    Mode mode = Mode::Local;
    /// Pool threads; 0 starts none, so that tasks stay queued.
    int parallel = 2;
    std::filesystem::path work_dir, output_dir, data_dir;
    std::optional<std::filesystem::path> ffmpeg;
    std::function<std::optional<std::filesystem::path>()> soffice;
    std::function<bool()> disk_ok;
    /// Wall time dates the tasks; steady time measures their age for expiry.
    std::shared_ptr<const Clock> clock;
    std::chrono::seconds max_convert{MAX_CONVERT_S};  ///< ffmpeg kill limit of server mode
    std::chrono::seconds office_limit{600};
    /// The Python with LibreOffice's `uno` module that runs the warm office workers.
    std::string python = "/usr/bin/python3";
    /// Warm office workers end after this long unused.
    std::chrono::seconds office_idle{300};
    /// False runs every office conversion cold (the tests' reference for warm results).
    bool warm_office = true;

    static ConverterSettings from_config(const Config& config);
};

/// A client's tasks as a poll gets them: the revision of the task list the answer
/// stands for, and every task or only what changed after the revision the poller knew.
struct TaskChanges {
    std::uint64_t revision = 0;
    /// The poller's revision could not be answered from: `changed` holds every task.
    bool full = false;
    std::vector<Task> changed;  ///< oldest first, as `list` orders them
    std::vector<std::string> removed;
    /// Every id of the client, oldest first, when a task came or went; else nothing.
    std::optional<std::vector<std::string>> order;
};

/// The conversion manager: keeps the tasks of all clients in memory, runs them first
/// in, first out on a pool of threads named `conv…`, places each result under a free
/// name in the conversion output folder and carries audio tags over to it. One lock
/// guards the table and every task's fields; a task's upload folder belongs to the
/// task from `add` on and is removed when it ends, except after a failure: then it
/// stays for `retry` until the task is removed, expires or the manager shuts down.
/// Programs write under a scratch folder and the result is placed under its final name only when
/// whole. The manager owns its pool threads and child processes: `shutdown` (also run by the
/// destructor) kills every program and joins the threads.
class Converter {
  public:
    Converter(ConverterSettings settings, Catalogue catalogue);
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    /// Queues a conversion of the file at `src_path` and returns the new task. Throws
    /// UserError (400) with the refusal sentence when the target is not offered for
    /// the file, or in server mode when the client key has too many open conversions
    /// or the disk is short; nothing is created then and the caller keeps its folder.
    Task add(const std::string& client, const std::string& src_name,
             const std::filesystem::path& src_path, const std::string& target,
             const std::string& quality, const std::string& ip = "");

    /// The tasks of a client, oldest first.
    std::vector<Task> list(const std::string& client) const;
    /// The tasks of a client whose public view changed after revision `since` of the
    /// task list (every change of a task's fields moves it), with the ids of those that
    /// left; all of them when `since` is none, unknown or older than the kept log.
    TaskChanges changes(const std::string& client, std::optional<std::uint64_t> since) const;
    /// The task if it belongs to `client`; another client's task counts as missing.
    std::optional<Task> get(const std::string& client, const std::string& tid) const;

    /// Stops a task of `client`: kills its program, and a queued or running task
    /// becomes "cancelled". A finished task keeps its status; a task of another client
    /// is left alone, as if it did not exist.
    void cancel(const std::string& client, const std::string& tid);
    /// Queues a failed task of `client` again with its kept upload, progress and error
    /// cleared. Throws UserError: NotFound for an unknown or foreign task, Conflict
    /// when it did not fail or its upload is gone, LimitReached as `add` does.
    void retry(const std::string& client, const std::string& tid);
    /// Cancels a task of `client`, forgets it and deletes its upload folder at once. A
    /// finished result stays in the output folder.
    void remove(const std::string& client, const std::string& tid);
    /// Forgets finished tasks whose finish (else creation) time is more than
    /// `max_age_s` ago and deletes their results.
    void cleanup(double max_age_s);

    /// A snapshot of every task of every client.
    std::vector<Task> tasks() const;
    /// True while any task is queued or running.
    bool busy() const;

    /// Kills every running program, drops queued tasks and joins the pool threads.
    /// Safe to call more than once.
    void shutdown();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velunor::converter
