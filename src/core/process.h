#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_descriptor.h"

namespace velunor {

class ChildSet;

/// Two ends of a pipe (close-on-exec), closed on every path out unless taken.
struct Pipe {
    FileDescriptor read, write;
    /// Throws std::system_error when the system has no pipe to give.
    Pipe();
    /// Leaves both ends closed when the system has no pipe to give.
    explicit Pipe(std::nothrow_t) noexcept;

    bool ok() const { return static_cast<bool>(read); }
};

/// What to start. The program and its arguments are passed as they are, never
/// through a shell.
struct SpawnOptions {
    std::vector<std::string> argv;
    /// Variables set (or replaced) on top of this process's environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> cwd;
    bool capture_output = true;  ///< pipes for standard output and error; else /dev/null
    bool new_process_group = true;
    bool stdin_pipe = false;  ///< a pipe for standard input; else /dev/null
    /// A descriptor the child gets as its standard input instead (a socket); the
    /// caller keeps and closes its own copy.
    int stdin_fd = -1;
    /// The owner's set the child enters until it is reaped; it carries the set's mark.
    /// Spawning fails once the set is closed.
    std::shared_ptr<ChildSet> children;
};

/// One child process, started with posix_spawn in its own process group with the
/// default SIGPIPE disposition (the HTTP server ignores SIGPIPE for itself).
/// Move-only; the destructor kills the group and reaps the child if it still runs.
/// The end is first looked at without reaping, so the child leaves its `ChildSet`
/// while its number is still its own; a pidfd (when the system has them) lets
/// `wait_for` sleep until the end instead of looking again and again.
class Process {
  public:
    /// Throws std::system_error when the program cannot be started.
    static Process spawn(const SpawnOptions& options);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }

    using LineHandler = std::function<void(std::string_view line)>;
    /// Reads both output streams line by line as they come (without the line end)
    /// until both are closed or `deadline` passes; returns false on the deadline.
    /// `tick`, when given, is asked at least every 100 ms whether to go on; when it
    /// says no, reading stops and false is returned (the caller then stops the child).
    bool read_lines(const LineHandler& on_stdout, const LineHandler& on_stderr,
                    std::optional<std::chrono::steady_clock::time_point> deadline = {},
                    const std::function<bool()>& tick = {});

    /// Reads both output streams whole, byte for byte, until both are closed or
    /// `deadline` passes (false then). Standard error keeps at most `max_err` bytes;
    /// standard output more than `max_out` ends the reading with false as well.
    bool read_all(std::string& out, std::string& err, std::size_t max_out, std::size_t max_err,
                  std::chrono::steady_clock::time_point deadline);

    /// Waits for the end; the exit code, or minus the signal number that ended it.
    int wait();
    /// Like wait, but gives up after `timeout`.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    /// Sends `signal` to the whole process group (or the child alone without one).
    void kill_group(int signal) noexcept;

    /// Writes all of `data` to the child's standard input and closes it (with
    /// `stdin_pipe`); false when the child is gone.
    bool send_input(std::string_view data) noexcept;

  private:
    Process() = default;
    void close_pipes() noexcept;
    /// Kills and reaps a child still running, closes the pipes and leaves the object empty.
    void release() noexcept;
    /// Looks whether the child has ended (waiting for it when `block`), without
    /// reaping it; then takes it out of its set, reaps it and records its end.
    bool collect(bool block) noexcept;

    pid_t pid_ = -1;
    bool own_group_ = false;
    FileDescriptor out_, err_, in_;
    /// Refers to the child itself; empty where the system has no pidfds.
    FileDescriptor pidfd_;
    std::optional<int> status_;
    std::shared_ptr<ChildSet> children_;
};

/// Cuts a stream of output into lines for a handler: a trailing carriage return is
/// dropped, and a last line without a newline is handed over when the stream ends.
class LineSplitter {
  public:
    explicit LineSplitter(const Process::LineHandler& handler) : handler_(handler) {}
    void append(const char* data, std::size_t size);
    void finish();

  private:
    const Process::LineHandler& handler_;
    std::string pending_;
};

struct RunResult {
    int exit_code = -1;
    bool timed_out = false;
    std::string out, err;
};

/// Runs a program to its end, collecting both outputs; after `timeout` the process
/// group is killed and `timed_out` set. Throws std::system_error when it cannot start.
RunResult run_process(const SpawnOptions& options, std::chrono::milliseconds timeout);

}  // namespace velunor
