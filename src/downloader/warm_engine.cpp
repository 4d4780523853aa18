#include "downloader/warm_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/process.h"
#include "downloader/engine.h"
#include "downloader/engine_host_script.h"

namespace velunor::downloader {

namespace {

using namespace std::chrono_literals;

/// How long a warm process may take to say which process runs a call; it forks or
/// answers at once, so a silence this long means it hangs.
constexpr auto ANSWER_LIMIT = 10s;
/// How long a new host may take to import the engine and run its first resolution.
constexpr auto READY_LIMIT = 30s;
/// How long calls start cold after a host failed to get ready.
constexpr auto BROKEN_PAUSE = 60s;

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

std::string host_key(const EngineSetup& setup) {
    std::string key = setup.python + '\n' + setup.pythonpath + '\n' + setup.pycache.string() +
                      '\n' + (setup.deno_dir ? setup.deno_dir->string() : "") + '\n';
    for (const auto& a : setup.warm_up_args) key += a + '\n';
    return key;
}

}  // namespace

bool send_with_fds(int socket, std::string_view message, const std::vector<int>& fds) noexcept {
    iovec iov{const_cast<char*>(message.data()), message.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t sent;
    while ((sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(message.size());
}

// ---- WarmCall ----

WarmCall::WarmCall(WarmCall&& other) noexcept
    : out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      status_(std::exchange(other.status_, -1)),
      pid_(std::exchange(other.pid_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)),
      signalled_(other.signalled_),
      status_buffer_(std::move(other.status_buffer_)),
      children_(std::move(other.children_)),
      engine_(std::move(other.engine_)),
      worker_socket_(std::exchange(other.worker_socket_, -1)),
      worker_(std::move(other.worker_)) {}

WarmCall::~WarmCall() {
    if (pid_ > 0 && !exit_) ::kill(-pid_, SIGKILL);
    if (engine_ && worker_socket_ >= 0) {
        WarmEngine::Worker worker = std::move(worker_);
        worker.socket = std::exchange(worker_socket_, -1);
        if (exit_ && *exit_ >= 0 && !signalled_)
            engine_->give_back(worker);
        else
            engine_->end_worker(worker);
    } else if (pid_ > 0 && children_) {
        children_->remove(pid_);
    }
    close_fd(out_);
    close_fd(err_);
    close_fd(status_);
}

bool WarmCall::read_status(int timeout_ms) {
    if (status_ < 0) return false;
    pollfd p{status_, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc <= 0) return true;
    char buffer[256];
    ssize_t got = ::read(status_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
        close_fd(status_);
        return false;
    }
    status_buffer_.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t nl; (nl = status_buffer_.find('\n')) != std::string::npos;) {
        std::string line = status_buffer_.substr(0, nl);
        status_buffer_.erase(0, nl + 1);
        try {
            if (line.rfind("pid ", 0) == 0 && pid_ < 0) pid_ = std::stoi(line.substr(4));
            if (line.rfind("exit ", 0) == 0 && !exit_) exit_ = std::stoi(line.substr(5));
        } catch (const std::exception&) {
        }
    }
    return true;
}

bool WarmCall::read_lines(const Process::LineHandler& on_stdout,
                          const Process::LineHandler& on_stderr,
                          std::optional<std::chrono::steady_clock::time_point> deadline,
                          const std::function<bool()>& tick) {
    int* fds[2] = {&out_, &err_};
    LineSplitter lines[2] = {LineSplitter(on_stdout), LineSplitter(on_stderr)};
    char buffer[65536];

    while (out_ >= 0 || err_ >= 0) {
        if (tick && !tick()) return false;
        int timeout_ms = tick ? 100 : -1;
        if (deadline) {
            int left = remaining_ms(*deadline);
            if (left <= 0) return false;
            timeout_ms = tick ? std::min(left, 100) : left;
        }
        pollfd pfd[3];
        int index[3];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i) {
            if (*fds[i] >= 0) {
                pfd[n] = {*fds[i], POLLIN, 0};
                index[n++] = i;
            }
        }
        // The status pipe is read along, so that the exit is known when output ends.
        if (status_ >= 0) {
            pfd[n] = {status_, POLLIN, 0};
            index[n++] = 2;
        }
        int rc = ::poll(pfd, n, timeout_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int i = index[k];
            if (i == 2) {
                read_status(0);
                continue;
            }
            ssize_t got = ::read(*fds[i], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                lines[i].finish();
                close_fd(*fds[i]);
                continue;
            }
            lines[i].append(buffer, static_cast<std::size_t>(got));
        }
    }
    return true;
}

int WarmCall::wait() {
    while (!exit_ && read_status(-1)) {
    }
    return exit_.value_or(-1);
}

std::optional<int> WarmCall::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_) {
        int left = remaining_ms(deadline);
        if (left <= 0) return std::nullopt;
        if (!read_status(left)) return -1;
    }
    return exit_;
}

void WarmCall::kill_group(int signal) noexcept {
    if (pid_ <= 0 || exit_) return;
    signalled_ = true;
    ::kill(-pid_, signal);
}

// ---- WarmEngine ----

WarmEngine::~WarmEngine() {
    Lock held(mutex_);
    stop_host(held);
}

void WarmEngine::prepare(const EngineSetup& setup) {
    std::string key = host_key(setup);
    Lock held(mutex_);
    if (host_ && key_ == key && !host_->wait_for(0ms)) return;
    stop_host(held);
    start_host(held, setup, key);
}

void WarmEngine::start_host(const Lock&, const EngineSetup& setup, const std::string& key) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    SpawnOptions spawn = engine_spawn_options(setup);
    spawn.argv = {setup.python, "-c", ENGINE_HOST_SCRIPT};
    spawn.argv.insert(spawn.argv.end(), setup.warm_up_args.begin(), setup.warm_up_args.end());
    spawn.capture_output = false;
    spawn.stdin_fd = pair[1];
    try {
        host_.emplace(Process::spawn(spawn));
    } catch (const std::exception&) {
        ::close(pair[0]);
        ::close(pair[1]);
        host_.reset();
        return;
    }
    ::close(pair[1]);
    control_ = pair[0];
    ready_ = false;
    ++generation_;
    key_ = key;
    children_ = setup.children;
}

void WarmEngine::stop_host(const Lock&) {
    for (Worker& w : idle_) end_worker(w);
    idle_.clear();
    close_fd(control_);
    host_.reset();  // kills its group and reaps it
    ready_ = false;
    key_.clear();
}

bool WarmEngine::check_ready(const Lock& held) {
    if (ready_) return true;
    if (control_ < 0) return false;
    char buffer[16];
    ssize_t got = ::recv(control_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0 && std::string_view(buffer, static_cast<std::size_t>(got)) == "ready") {
        ready_ = true;
    } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        stop_host(held);  // the host ended before it was ready
    }
    return ready_;
}

bool WarmEngine::wait_ready(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            Lock held(mutex_);
            if (check_ready(held)) return true;
            if (!host_) return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<WarmEngine::Worker> WarmEngine::new_worker(const Lock& held) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    Pipe status(std::nothrow);
    if (!status.ok() ||
        !send_with_fds(control_, R"({"serve": true})", {pair[1], status.write.get()})) {
        ::close(pair[0]);
        ::close(pair[1]);
        stop_host(held);
        return std::nullopt;
    }
    ::close(pair[1]);
    status.write.close();
    WarmCall answer;
    answer.status_ = status.read.release();
    auto deadline = std::chrono::steady_clock::now() + ANSWER_LIMIT;
    while (answer.pid_ < 0 && remaining_ms(deadline) > 0 &&
           answer.read_status(remaining_ms(deadline))) {
    }
    pid_t pid = std::exchange(answer.pid_, -1);  // the worker outlives this answer
    if (pid <= 0) {
        ::close(pair[0]);
        stop_host(held);
        return std::nullopt;
    }
    if (children_ && !children_->add(pid)) {
        ::close(pair[0]);
        return std::nullopt;
    }
    return Worker{pair[0], pid, generation_, children_};
}

void WarmEngine::end_worker(Worker worker) noexcept {
    if (worker.socket >= 0) ::close(worker.socket);
    if (worker.pid > 0) {
        ::kill(-worker.pid, SIGKILL);
        if (worker.children) worker.children->remove(worker.pid);
    }
}

void WarmEngine::give_back(Worker worker) {
    {
        Lock held(mutex_);
        // A worker of an earlier host, or one too many, is not kept.
        if (host_ && worker.generation == generation_ && idle_.size() < idle_max_) {
            idle_.push_back(worker);
            return;
        }
    }
    end_worker(worker);
}

std::vector<pid_t> WarmEngine::processes() const {
    Lock held(mutex_);
    std::vector<pid_t> pids;
    if (host_) pids.push_back(host_->pid());
    for (const Worker& w : idle_) pids.push_back(w.pid);
    return pids;
}

std::optional<WarmCall> WarmEngine::start(const EngineSetup& setup,
                                          const std::vector<std::string>& args, bool in_worker,
                                          const std::function<bool()>& stop) {
    std::string key = host_key(setup);
    Lock held(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (now < broken_until_) return std::nullopt;
    if (!host_ || key_ != key || host_->wait_for(0ms)) {
        // Not started, started for another engine, or ended.
        stop_host(held);
        start_host(held, setup, key);
        if (!host_) return std::nullopt;
    }
    // A host still importing the engine is waited for: it is ready sooner than a new
    // interpreter would be. One that does not get ready is ended, and calls start cold
    // for a while.
    auto ready_by = now + READY_LIMIT;
    while (!check_ready(held)) {
        if (!host_ || std::chrono::steady_clock::now() >= ready_by) {
            stop_host(held);
            broken_until_ = std::chrono::steady_clock::now() + BROKEN_PAUSE;
            return std::nullopt;
        }
        if (stop && stop()) return std::nullopt;
        held.unlock();
        pollfd p{control_, POLLIN, 0};
        ::poll(&p, 1, 50);
        held.lock();
    }

    Pipe out(std::nothrow), err(std::nothrow), status(std::nothrow);
    if (!out.ok() || !err.ok() || !status.ok()) return std::nullopt;
    std::string message = nlohmann::json{{"run", args}}.dump();
    std::vector<int> fds = {out.write.get(), err.write.get(), status.write.get()};

    Worker worker;
    if (in_worker) {
        // An idle worker may have died meanwhile; then the next one, else a new one.
        for (;;) {
            std::optional<Worker> w;
            if (!idle_.empty()) {
                w = idle_.back();
                idle_.pop_back();
            } else {
                w = new_worker(held);
                if (!w) return std::nullopt;
            }
            if (send_with_fds(w->socket, message, fds)) {
                worker = *w;
                break;
            }
            end_worker(*w);
        }
    } else if (!send_with_fds(control_, message, fds)) {
        stop_host(held);
        return std::nullopt;
    }
    std::shared_ptr<ChildSet> children = children_;
    held.unlock();

    WarmCall call;
    out.write.close();
    err.write.close();
    status.write.close();
    call.out_ = out.read.release();
    call.err_ = err.read.release();
    call.status_ = status.read.release();
    if (in_worker) {
        call.engine_ = shared_from_this();
        call.worker_socket_ = worker.socket;
        call.worker_ = worker;
    }
    auto deadline = std::chrono::steady_clock::now() + ANSWER_LIMIT;
    while (call.pid_ < 0 && remaining_ms(deadline) > 0 &&
           call.read_status(remaining_ms(deadline))) {
    }
    if (call.pid_ <= 0) {
        // No answer: the warm process hangs or could not fork. It is replaced.
        if (in_worker) {
            call.pid_ = worker.pid;
        } else {
            Lock again(mutex_);
            stop_host(again);
        }
        return std::nullopt;
    }
    if (!in_worker) {
        call.children_ = children;
        if (children && !children->add(call.pid_)) {
            call.exit_ = -SIGKILL;
            call.children_.reset();
            return std::nullopt;
        }
    }
    return call;
}

}  // namespace velunor::downloader
