#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/children.h"
#include "core/process.h"

namespace velunor::downloader {

struct EngineSetup;
class WarmEngine;

/// A warm process that runs resolutions inside itself, one after the other.
struct WarmWorker {
    int socket = -1;               ///< where its calls are sent
    pid_t pid = -1;                ///< also its process group
    std::uint64_t generation = 0;  ///< of the host that forked it
    std::shared_ptr<ChildSet> children;
};

/// One engine call running in a warm engine process: standard output and error of
/// the call come through pipes of its own, its end through a status pipe. It offers
/// what the queue uses of a `Process`, so both kinds of call run the same way.
class WarmCall {
  public:
    WarmCall(WarmCall&& other) noexcept;
    WarmCall& operator=(WarmCall&&) = delete;
    WarmCall(const WarmCall&) = delete;
    /// Kills the call's process group when it still runs.
    ~WarmCall();

    /// The process group that runs the call.
    pid_t pid() const { return pid_; }

    /// Like `Process::read_lines`.
    bool read_lines(const Process::LineHandler& on_stdout, const Process::LineHandler& on_stderr,
                    std::optional<std::chrono::steady_clock::time_point> deadline = {},
                    const std::function<bool()>& tick = {});
    /// The exit code as `python3 -m yt_dlp` would have given it, or minus the signal
    /// that ended the call; -1 when the warm process went away without telling.
    int wait();
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    /// Sends `signal` to the call's process group while the call runs.
    void kill_group(int signal) noexcept;

  private:
    friend class WarmEngine;
    WarmCall() = default;
    /// Reads what the status pipe has within `timeout_ms` (-1: until it has a line or
    /// closes); false once it is closed.
    bool read_status(int timeout_ms);

    int out_ = -1, err_ = -1, status_ = -1;
    pid_t pid_ = -1;
    std::optional<int> exit_;
    bool signalled_ = false;
    std::string status_buffer_;
    std::shared_ptr<ChildSet> children_;
    /// The worker that ran the call inside itself, and its engine; none for a call
    /// that had a child of its own.
    std::shared_ptr<WarmEngine> engine_;
    int worker_socket_ = -1;
    WarmWorker worker_;
};

/// Engine processes that have imported the engine once and then run calls: a host
/// (`engine_host.py`), started with the first call, forks a child of its own for every
/// download (a new process group, the same options, output lines and exit codes as
/// `python3 -m yt_dlp`), and forks workers that run resolutions one after the other
/// inside themselves. A worker whose call was stopped, failed to report or died is
/// ended and replaced; a host that died is started again. When no host gets ready,
/// and whenever one cannot take a call, the caller starts the engine cold.
class WarmEngine : public std::enable_shared_from_this<WarmEngine> {
  public:
    /// `idle_workers`: how many resolution workers stay ready between calls.
    explicit WarmEngine(std::size_t idle_workers = 4) : idle_max_(idle_workers) {}
    ~WarmEngine();
    WarmEngine(const WarmEngine&) = delete;
    WarmEngine& operator=(const WarmEngine&) = delete;

    /// Starts the host for `setup` unless one for the same interpreter, load path and
    /// options is running. A host for another load path (an activated update) is
    /// ended with its workers first.
    void prepare(const EngineSetup& setup);

    /// Runs `args` in a warm process: inside a worker when `in_worker`, else in a
    /// child forked for it. Waits for a host that is still getting ready, unless
    /// `stop` says so. Nothing when no warm process can take the call.
    std::optional<WarmCall> start(const EngineSetup& setup, const std::vector<std::string>& args,
                                  bool in_worker, const std::function<bool()>& stop = {});

    /// Waits until the host is ready, at most `limit`; false when it is not.
    bool wait_ready(std::chrono::milliseconds limit);

    /// The running warm processes: the host first, then the idle workers.
    std::vector<pid_t> processes() const;

  private:
    friend class WarmCall;
    using Worker = WarmWorker;
    using Lock = std::unique_lock<std::mutex>;

    void start_host(const Lock& held, const EngineSetup& setup, const std::string& key);
    void stop_host(const Lock& held);
    bool check_ready(const Lock& held);
    std::optional<Worker> new_worker(const Lock& held);
    void end_worker(Worker worker) noexcept;
    /// Takes a worker back after a call that ended as it should.
    void give_back(Worker worker);

    mutable std::mutex mutex_;
    std::size_t idle_max_;
    std::optional<Process> host_;
    int control_ = -1;
    bool ready_ = false;
    std::string key_;
    std::shared_ptr<ChildSet> children_;
    std::vector<Worker> idle_;
    std::uint64_t generation_ = 0;
    std::chrono::steady_clock::time_point broken_until_{};
};

/// Sends one message with descriptors on a SOCK_SEQPACKET socket; false on failure.
bool send_with_fds(int socket, std::string_view message, const std::vector<int>& fds) noexcept;

}  // namespace velunor::downloader
