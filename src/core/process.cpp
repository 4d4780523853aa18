/*
 * Starts child programs with posix_spawnp, carries their standard streams over pipes and collects
 * their end. spawn prepares descriptors, signals and environment and hands the parent's pipe ends
 * to a Process; read_lines and read_all then drain both outputs in one poll loop, so neither pipe
 * fills up and stalls the child. wait, wait_for and release all end in collect, the one place that
 * records a child's end in status_. Once status_ is set the pid may belong to another process, so
 * nothing is signalled any more. With captured output, read before waiting: a child blocked on a
 * full pipe never ends.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "core/children.h"

extern char** environ;

namespace velunor {

Pipe::Pipe(std::nothrow_t) noexcept {
    int fds[2];
    // O_CLOEXEC is set as the pipe is made, so a child started by another thread at that moment
    // cannot inherit an end. A stray copy of a write end would keep the reader from ever seeing
    // the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read = FileDescriptor(fds[0]);
    write = FileDescriptor(fds[1]);
}

Pipe::Pipe() : Pipe(std::nothrow) {
    // errno is still the one pipe2 left, as nothing in between makes another system call.
    if (!ok()) throw std::system_error(errno, std::generic_category(), "pipe");
}

namespace {

// The map holds the last value of a name and `order` the place where it first appeared, so each
// name comes out once. With A=1, B=2 inherited and B=3, C=4 in options.env, the result is A=1,
// B=3, C=4.
std::vector<std::string> build_environment(const SpawnOptions& options) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string key = entry.substr(0, eq);
        if (!vars.count(key)) order.push_back(key);
        vars[key] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : options.env) {
        if (!vars.count(key)) order.push_back(key);
        vars[key] = value;
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (const auto& key : order) out.push_back(key + "=" + vars[key]);
    return out;
}

/// The exit code, or minus the signal that ended the child.
int decode_end(const siginfo_t& info) {
    // si_status is the exit code here but the signal number below: exit(3) gives 3, a SIGKILL
    // gives -9.
    if (info.si_code == CLD_EXITED) return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return -info.si_status;
    return -1;
}

}  // namespace

Process Process::spawn(const SpawnOptions& options) {
    if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn");
    // Only spares a useless start; a set closed after this check is caught by add() further down.
    if (options.children && options.children->closed()) {
        throw std::system_error(ECANCELED, std::generic_category(),
                                "spawn " + options.argv[0] + " while stopping");
    }

    // The pipes are locals, so any throw below closes both their ends.
    std::optional<Pipe> out, err;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* b;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(b);
        }
    } cleanup{&actions, &attr};

    std::optional<Pipe> in;
    if (options.stdin_fd >= 0) {
        // The copy made by dup2 does not carry close-on-exec, so the child keeps 0, 1 and 2 while
        // the original pipe ends vanish at exec.
        posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
    } else if (options.stdin_pipe) {
        in.emplace();
        posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.capture_output) {
        out.emplace();
        err.emplace();
        posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Runs in the child, so the working directory shared by this process's threads stays as it is.
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    // The server ignores SIGPIPE; a child must die of a closed pipe as usual.
    sigset_t defaults;
    // An ignored signal stays ignored across exec, whereas a handler is reset by itself; hence the
    // explicit return to the default.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t mask;
    // The signal mask is inherited too: without an empty one, a child started from a thread that
    // blocks SIGTERM would not react to it.
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child the leader of a new group numbered like its pid, which is what
        // lets kill_group address it as -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    SpawnOptions marked;
    const SpawnOptions* effective = &options;
    if (options.children) {
        marked = options;
        // Appended last, so the mark wins over an entry of the same name in options.env.
        marked.env.push_back(options.children->mark());
        effective = &marked;
    }
    std::vector<std::string> env = build_environment(*effective);
    std::vector<char*> envp;
    // envp and argv point into the strings of env and args, which must stay unchanged until
    // posix_spawnp returns.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn " + args[0]);

    // From here p owns the child: a throw below runs its destructor, which kills and reaps it.
    Process p;
    p.pid_ = pid;
    p.own_group_ = options.new_process_group;
    // Not reaped yet, so the number is still this child's.
    p.pidfd_ = open_pidfd(pid);
    if (options.children) {
        p.children_ = options.children;
        // A stop that came while the child started kills it here; the caller sees an error.
        if (!p.children_->add(pid)) {
            throw std::system_error(ECANCELED, std::generic_category(),
                                    "spawn " + args[0] + " while stopping");
        }
    }
    // This process must drop its copies of the child's ends. While it held a write end, reading
    // would never reach the end of the stream; while it held the read end, writing to a dead child
    // would not fail.
    if (in) {
        in->read.close();
        p.in_ = std::move(in->write);
    }
    if (out) {
        out->write.close();
        err->write.close();
        p.out_ = std::move(out->read);
        p.err_ = std::move(err->read);
    }
    return p;
}

Process::Process(Process&& other) noexcept {
    *this = std::move(other);
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // A child this object still holds is killed and reaped before the other one is taken over.
        // The source is left with pid_ -1, so its destructor has nothing to kill.
        release();
        pid_ = std::exchange(other.pid_, -1);
        own_group_ = std::exchange(other.own_group_, false);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        in_ = std::move(other.in_);
        pidfd_ = std::move(other.pidfd_);
        status_ = std::exchange(other.status_, std::nullopt);
        children_ = std::move(other.children_);
        other.children_.reset();
    }
    return *this;
}

Process::~Process() {
    release();
}

void Process::release() noexcept {
    close_pipes();
    if (pid_ > 0 && !status_) {
        // The kill has to come before the blocking collect, which would otherwise wait for as long
        // as the child cares to run.
        kill_group(SIGKILL);
        collect(true);
    }
    pid_ = -1;
    pidfd_.close();
    status_.reset();
    children_.reset();
}

// Call only while status_ is empty. WNOWAIT leaves an ended child as a zombie, so its number
// cannot be reused before it is out of the set; the second waitid reaps it. With WNOHANG a running
// child yields 0 and si_pid 0, which is why info starts zeroed.
bool Process::collect(bool block) noexcept {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags)) < 0 && errno == EINTR) {
    }
    if (rc == 0 && info.si_pid == 0) return false;  // still running
    // Out of the set while the zombie still holds the number, then reaped.
    if (children_) children_->remove(pid_);
    if (rc == 0) {
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) < 0 && errno == EINTR) {
        }
        status_ = decode_end(info);
    } else {
        status_ = -1;  // not a child any more: nothing to reap
    }
    return true;
}

void Process::close_pipes() noexcept {
    in_.close();
    out_.close();
    err_.close();
}

// A stream ends when its last writer closes it, so a grandchild that inherited it keeps the loop
// going after the child has ended. On false the pipes stay open and text after the last newline is
// not handed over.
bool Process::read_lines(const LineHandler& on_stdout, const LineHandler& on_stderr,
                         std::optional<std::chrono::steady_clock::time_point> deadline,
                         const std::function<bool()>& tick) {
    int fds[2] = {out_.get(), err_.get()};
    LineSplitter lines[2] = {LineSplitter(on_stdout), LineSplitter(on_stderr)};
    char buffer[65536];

    while (fds[0] >= 0 || fds[1] >= 0) {
        if (tick && !tick()) return false;
        int timeout_ms = tick ? 100 : -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            long long cap = tick ? 100 : (1 << 30);
            // With a tick, 30 ms left means a wait of 30 ms and 5000 ms left one of 100 ms.
            // Without one, the cap of 1 << 30 keeps the value within an int.
            timeout_ms = static_cast<int>(std::min<long long>(left.count(), cap));
        }
        pollfd pfd[2];
        int n = 0;
        int index[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                pfd[n] = {fds[i], POLLIN, 0};
                // Closed streams are left out of pfd, so index leads back to the stream: with
                // standard output closed, slot 0 is stream 1.
                index[n++] = i;
            }
        }
        int rc = ::poll(pfd, static_cast<nfds_t>(n), timeout_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (rc == 0) continue;  // the deadline check above ends the loop
        for (int k = 0; k < n; ++k) {
            // A pipe whose writer is gone may report POLLHUP without POLLIN; reading then returns
            // 0 and ends the stream, where skipping it would spin.
            if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int i = index[k];
            ssize_t got = ::read(fds[i], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                lines[i].finish();
                // Only marks the stream as done for this loop; close_pipes closes the descriptor.
                fds[i] = -1;
                continue;
            }
            lines[i].append(buffer, static_cast<std::size_t>(got));
        }
    }
    close_pipes();
    return true;
}

bool Process::read_all(std::string& out, std::string& err, std::size_t max_out, std::size_t max_err,
                       std::chrono::steady_clock::time_point deadline) {
    int fds[2] = {out_.get(), err_.get()};
    std::string* into[2] = {&out, &err};
    char buffer[65536];
    while (fds[0] >= 0 || fds[1] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd[2];
        int index[2];
        int n = 0;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                pfd[n] = {fds[i], POLLIN, 0};
                index[n++] = i;
            }
        }
        int rc = ::poll(pfd, static_cast<nfds_t>(n),
                        static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (rc < 0 && errno != EINTR) break;
        for (int k = 0; rc > 0 && k < n; ++k) {
            if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int i = index[k];
            ssize_t got = ::read(fds[i], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                fds[i] = -1;
                continue;
            }
            std::size_t cap = i == 0 ? max_out : max_err;
            // Taking the minimum first keeps the subtraction from wrapping when the string already
            // exceeds its cap. With max_out 100, 90 bytes held and 30 read, room is 10: ten bytes
            // are added and the reading ends with false. Surplus standard error is dropped but
            // still read, so the child does not block on it.
            std::size_t room = cap - std::min(cap, into[i]->size());
            into[i]->append(buffer, std::min(room, static_cast<std::size_t>(got)));
            if (i == 0 && static_cast<std::size_t>(got) > room) return false;
        }
    }
    close_pipes();
    return true;
}

// "ab\r\ncd" hands over "ab" and keeps "cd" for the next call, so a line may arrive in any number
// of pieces. The view given to the handler points into pending_ and is valid only during that
// call.
void LineSplitter::append(const char* data, std::size_t size) {
    pending_.append(data, size);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending_.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (handler_) handler_(line);
    }
    pending_.erase(0, start);
}

void LineSplitter::finish() {
    if (!pending_.empty() && handler_) handler_(pending_);
    pending_.clear();
}

int Process::wait() {
    if (!status_) collect(true);
    return *status_;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    // The child is looked at before the clock, so a timeout of zero still finds one that has
    // ended.
    while (!collect(false)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (pidfd_) {
            // Readable once the child has ended.
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        } else {
            std::this_thread::sleep_for(std::min(step, left));
            // The pauses grow 1, 2, 4, 8, 16, 32 and then stay at 50 ms, so short runs are noticed
            // quickly and long ones cost little.
            step = std::min(step * 2, std::chrono::milliseconds(50));
        }
    }
    return status_;
}

// Closing in_ on success and failure alike is what shows the child the end of its input; a second
// call therefore returns false. A child that is gone gives an error here only because SIGPIPE is
// ignored in this process.
bool Process::send_input(std::string_view data) noexcept {
    if (!in_) return false;
    bool ok = true;
    while (!data.empty()) {
        ssize_t n = ::write(in_.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    in_.close();
    return ok;
}

void Process::kill_group(int signal) noexcept {
    // Without the first test an empty object's pid_ of -1 would reach kill, where -1 means every
    // process it may signal.
    if (pid_ <= 0 || status_) return;
    if (own_group_)
        ::kill(-pid_, signal);
    else
        ::kill(pid_, signal);
}

RunResult run_process(const SpawnOptions& options, std::chrono::milliseconds timeout) {
    SpawnOptions captured = options;
    captured.capture_output = true;
    Process p = Process::spawn(captured);
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto append = [](std::string& to) {
        return [&to](std::string_view line) {
            to.append(line);
            to += '\n';
        };
    };
    // Each line gets a plain newline back, so "a\r\nb" is collected as "a\nb\n".
    bool finished = p.read_lines(append(result.out), append(result.err), deadline);
    if (!finished) {
        result.timed_out = true;
        p.kill_group(SIGKILL);
    }
    // A child may close its outputs and run on, so it gets the timeout once more: with 10 s and
    // outputs closed after 9 s, it may last until 19 s.
    auto code = finished ? p.wait_for(timeout) : std::optional<int>(p.wait());
    if (!code) {
        result.timed_out = true;
        p.kill_group(SIGKILL);
        code = p.wait();
    }
    result.exit_code = *code;
    return result;
}

}  // namespace velunor
