#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/children.h"
#include "core/file_descriptor.h"
#include "core/process.h"
#include "downloader/engine.h"

namespace velunor::downloader {

struct EngineSetup;
class WarmEngine;

/// A warm process that runs resolutions inside itself, one after the other. Move-only:
/// it owns the socket its calls go to and its status channel to the host. Dropping it
/// ends the worker: it leaves the child set, and the closed channel lets the host kill
/// and reap it.
class WarmWorker {
  public:
    WarmWorker() = default;
    WarmWorker(WarmWorker&&) noexcept = default;
    WarmWorker& operator=(WarmWorker&& other) noexcept;
    WarmWorker(const WarmWorker&) = delete;
    WarmWorker& operator=(const WarmWorker&) = delete;
    ~WarmWorker() { release(); }

    pid_t pid() const { return process.pid(); }
    /// Kills the worker's group (while the host still holds it) and lets it go.
    void end() noexcept;

    FileDescriptor socket;         ///< where its calls are sent
    FileDescriptor channel;        ///< from the host: "pid N" with a pidfd, then "exit C"
    PidRef process;                ///< also its process group
    std::uint64_t generation = 0;  ///< of the host that forked it
    std::shared_ptr<ChildSet> children;

  private:
    /// Leaves the set, then closes the channel, after which the host may reap it.
    void release() noexcept;
};

/// One engine call running in a warm engine process: standard output and error of
/// the call come through pipes of its own, its end through a status channel. It offers
/// what the queue uses of a `Process`, so both kinds of call run the same way. One
/// thread uses it at a time.
class WarmCall {
  public:
    WarmCall(WarmCall&& other) noexcept;
    WarmCall& operator=(WarmCall&&) = delete;
    WarmCall(const WarmCall&) = delete;
    /// Kills the call's process group when it still runs.
    ~WarmCall();

    /// The process group that runs the call.
    pid_t pid() const { return worker_ ? worker_->pid() : process_.pid(); }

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
    /// Reads what the status channel has within `timeout_ms` (-1: until it has a
    /// record or closes); false once it is closed.
    bool read_status(int timeout_ms);
    /// Waits at most `limit` for the record that names the call's process.
    bool await_pid(std::chrono::milliseconds limit);
    const PidRef& target() const { return worker_ ? worker_->process : process_; }

    FileDescriptor out_, err_, status_;
    bool pid_seen_ = false;
    std::optional<int> exit_;
    bool signalled_ = false;
    /// The child forked for a download; empty for a call inside a worker.
    PidRef process_;
    bool entered_ = false;  ///< `process_` is in `children_`
    std::shared_ptr<ChildSet> children_;
    /// The worker that runs the call inside itself, and its engine, which takes it back.
    std::optional<WarmWorker> worker_;
    std::shared_ptr<WarmEngine> engine_;
};

/// Engine processes that have imported the engine once and then run calls: a host
/// (`engine_host.py`), started with the first call, forks a child of its own for every
/// download (a new process group, the same options, output lines and exit codes as
/// `python3 -m yt_dlp`), and forks workers that run resolutions one after the other
/// inside themselves. A worker whose call was stopped, failed to report or died is
/// ended and replaced; a host that died is started again. When no host gets ready,
/// and whenever one cannot take a call, the caller starts the engine cold.
///
/// One owner thread alone holds the host, its control socket and the idle workers,
/// and waits on all of them in one poll loop; the public calls send it requests and
/// wait for the answer. No lock is held across a spawn, a read or a write, and a
/// caller's stop callback runs on the caller's thread with nothing locked.
class WarmEngine : public std::enable_shared_from_this<WarmEngine> {
  public:
    /// `idle_workers`: how many resolution workers stay ready between calls.
    explicit WarmEngine(std::size_t idle_workers = 4);
    /// Ends the idle workers and the host, and joins the owner thread.
    ~WarmEngine();
    WarmEngine(const WarmEngine&) = delete;
    WarmEngine& operator=(const WarmEngine&) = delete;

    /// Starts the host for `setup` unless one for the same interpreter, load path and
    /// options is running. A host for another load path (an activated update) is
    /// ended with its workers first.
    void prepare(const EngineSetup& setup);

    /// Names the host that `launch` starts, without waiting: the queue knows the
    /// engine's setup, the program knows when starting it costs no one anything.
    void expect(const EngineSetup& setup);
    /// Starts the expected host in the background unless a host runs already; one
    /// expected later is started when it comes. Calls before it start the host
    /// themselves, as without it.
    void launch();

    /// Runs `args` in a warm process: a resolution inside a worker, else in a
    /// child forked for it. Waits for a host that is still getting ready, unless
    /// `stop` says so. Nothing when no warm process can take the call.
    std::optional<WarmCall> start(const EngineSetup& setup, const std::vector<std::string>& args,
                                  EngineCall kind, const std::function<bool()>& stop = {});

    /// Waits until the host is ready, at most `limit`; false when it is not.
    bool wait_ready(std::chrono::milliseconds limit);

    /// The running warm processes: the host first, then the idle workers.
    std::vector<pid_t> processes() const;

  private:
    friend class WarmCall;
    struct Request;
    struct Inbox;
    struct Owner;

    /// Hands a request to the owner thread.
    void post(Request request) const;
    /// Takes a worker back after a call that ended as it should.
    void give_back(WarmWorker worker);
    /// The owner thread's loop: one turn after the other, a failure logged and
    /// survived.
    void run();
    /// One turn: the waiting requests, then the events of one wait. False once the
    /// engine stops.
    bool run_once();

    std::unique_ptr<Inbox> inbox_;  ///< the one thing shared with the owner thread
    std::unique_ptr<Owner> owner_;  ///< touched by the owner thread only
    std::thread thread_;
};

/// Sends one message with descriptors on a SOCK_SEQPACKET socket without waiting;
/// false on failure.
bool send_with_fds(int socket, std::string_view message, const std::vector<int>& fds) noexcept;

}  // namespace velunor::downloader
