#include "downloader/warm_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/logging.h"
#include "core/process.h"
#include "downloader/engine.h"
#include "downloader/engine_host_script.h"

namespace velunor::downloader {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// How long a warm process may take to say which process runs a call; it forks or
/// answers at once, so a silence this long means it hangs.
constexpr auto ANSWER_LIMIT = 10s;
/// How long a call waits for a host that is importing the engine and running its
/// first resolution.
constexpr auto READY_LIMIT = 30s;
/// How long calls start cold after a host failed to get ready.
constexpr auto BROKEN_PAUSE = 60s;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

std::string host_key(const EngineSetup& setup) {
    std::string key = setup.python + '\n' + setup.pythonpath + '\n' + setup.pycache.string() +
                      '\n' + (setup.deno_dir ? setup.deno_dir->string() : "") + '\n';
    for (const auto& a : setup.warm_up_args) key += a + '\n';
    return key;
}

/// Two connected ends of a SOCK_SEQPACKET socket (close-on-exec): ours and the one
/// handed to a warm process.
struct SocketPair {
    FileDescriptor ours, theirs;
    bool ok() const { return static_cast<bool>(ours); }
};

SocketPair socket_pair() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
    return {FileDescriptor(pair[0]), FileDescriptor(pair[1])};
}

/// One record from a status channel.
struct Record {
    enum class Kind { Nothing, Text, Closed } kind = Kind::Nothing;
    std::string text;
    FileDescriptor fd;  ///< a descriptor that came with it (a pidfd)
};

/// Takes one record if one is there, without waiting.
Record receive(int socket) {
    char buffer[256];
    iovec iov{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    Record record;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return record;
    if (got <= 0) {
        record.kind = Record::Kind::Closed;
        return record;
    }
    record.kind = Record::Kind::Text;
    record.text.assign(buffer, static_cast<std::size_t>(got));
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
            if (!record.fd)
                record.fd = FileDescriptor(fd);
            else
                ::close(fd);
        }
    }
    return record;
}

/// The number after `prefix` on a line of a record, if the record has that line.
std::optional<long> field(std::string_view text, std::string_view prefix) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.starts_with(prefix)) {
            try {
                return std::stol(std::string(line.substr(prefix.size())));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

enum class Sent { Yes, Busy, Failed };

Sent send_now(int socket, std::string_view message, const std::vector<int>& fds) {
    if (send_with_fds(socket, message, fds)) return Sent::Yes;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Busy : Sent::Failed;
}

std::vector<int> raw(const std::vector<FileDescriptor>& fds) {
    std::vector<int> out;
    for (const auto& fd : fds) out.push_back(fd.get());
    return out;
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
    while ((sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(message.size());
}

// ---- WarmWorker ----

WarmWorker& WarmWorker::operator=(WarmWorker&& other) noexcept {
    if (this != &other) {
        release();
        socket = std::move(other.socket);
        channel = std::move(other.channel);
        process = std::move(other.process);
        generation = other.generation;
        children = std::move(other.children);
    }
    return *this;
}

void WarmWorker::end() noexcept {
    process.signal_group(SIGKILL);
    release();
}

void WarmWorker::release() noexcept {
    if (children && process) children->remove(process.pid());
    children.reset();
    process = PidRef();
    socket.close();
    channel.close();
}

// ---- WarmCall ----

WarmCall::WarmCall(WarmCall&& other) noexcept
    : out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::move(other.status_)),
      pid_seen_(std::exchange(other.pid_seen_, false)),
      exit_(std::exchange(other.exit_, std::nullopt)),
      signalled_(std::exchange(other.signalled_, false)),
      process_(std::move(other.process_)),
      entered_(std::exchange(other.entered_, false)),
      children_(std::move(other.children_)),
      worker_(std::exchange(other.worker_, std::nullopt)),
      engine_(std::move(other.engine_)) {}

WarmCall::~WarmCall() {
    if (worker_) {
        WarmWorker worker = std::move(*worker_);
        worker_.reset();
        if (engine_ && exit_ && *exit_ >= 0 && !signalled_)
            engine_->give_back(std::move(worker));
        else
            worker.end();
    } else if (process_) {
        if (!exit_) process_.signal_group(SIGKILL);
        if (entered_ && children_) children_->remove(process_.pid());
    }
    // The status channel closes after this: the host then reaps the child.
}

bool WarmCall::read_status(int timeout_ms) {
    if (!status_) return false;
    pollfd p{status_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return true;
    Record record = receive(status_.get());
    if (record.kind == Record::Kind::Closed) {
        status_.close();
        return false;
    }
    if (auto pid = field(record.text, "pid "); pid && !pid_seen_) {
        pid_seen_ = true;
        // A worker names itself, and the engine holds it already; a download's child
        // comes with the pidfd its parent opened.
        if (!worker_ && *pid > 0 && record.fd)
            process_ = PidRef(static_cast<pid_t>(*pid), std::move(record.fd));
    }
    if (auto code = field(record.text, "exit "); code && !exit_) exit_ = static_cast<int>(*code);
    return true;
}

bool WarmCall::await_pid(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!pid_seen_ && remaining_ms(deadline) > 0 && read_status(remaining_ms(deadline))) {
    }
    return pid_seen_;
}

bool WarmCall::read_lines(const Process::LineHandler& on_stdout,
                          const Process::LineHandler& on_stderr,
                          std::optional<std::chrono::steady_clock::time_point> deadline,
                          const std::function<bool()>& tick) {
    FileDescriptor* fds[2] = {&out_, &err_};
    LineSplitter lines[2] = {LineSplitter(on_stdout), LineSplitter(on_stderr)};
    char buffer[65536];

    while (out_ || err_) {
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
            if (*fds[i]) {
                pfd[n] = {fds[i]->get(), POLLIN, 0};
                index[n++] = i;
            }
        }
        // The status channel is read along, so that the exit is known when output ends.
        if (status_) {
            pfd[n] = {status_.get(), POLLIN, 0};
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
            ssize_t got = ::read(fds[i]->get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                lines[i].finish();
                fds[i]->close();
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
    auto deadline = Clock::now() + timeout;
    while (!exit_) {
        int left = remaining_ms(deadline);
        if (left <= 0) return std::nullopt;
        if (!read_status(left)) return -1;
    }
    return exit_;
}

void WarmCall::kill_group(int signal) noexcept {
    if (exit_ || !target()) return;
    signalled_ = true;
    target().signal_group(signal);
}

// ---- WarmEngine: requests ----

/// What a call gets from the owner thread: the call went out to a warm process.
struct StartAnswer {
    std::uint64_t generation = 0;  ///< of the host that got it
    std::optional<WarmWorker> worker;
    std::shared_ptr<ChildSet> children;
};

/// What the host for a setup is: its key, and how to start it.
struct HostPlan {
    std::string key;
    SpawnOptions spawn;
    std::shared_ptr<ChildSet> children;
};

struct WarmEngine::Request {
    enum class Kind {
        Prepare,
        Expect,
        Launch,
        Start,
        GiveBack,
        EndHost,
        WaitReady,
        Processes
    } kind;
    HostPlan plan;
    // Start: the message for the warm process and the call's ends (out, err, status).
    std::string message;
    bool in_worker = false;
    std::vector<FileDescriptor> fds;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::promise<std::optional<StartAnswer>> started;
    // Start (how long it waits for a host getting ready), WaitReady.
    Clock::time_point deadline{};
    std::promise<bool> ready;
    std::promise<void> done;
    std::promise<std::vector<pid_t>> listed;
    std::optional<WarmWorker> worker;  ///< GiveBack
    std::uint64_t generation = 0;      ///< EndHost
};

/// The mailbox between callers and the owner thread; the lock is held only to move
/// requests in or out.
struct WarmEngine::Inbox {
    std::mutex mutex;
    std::deque<Request> requests;
    bool stopping = false;
    FileDescriptor wake;  ///< an eventfd the owner thread polls
};

// ---- WarmEngine: the owner thread's state ----

struct WarmEngine::Owner {
    struct Host {
        Process process;
        FileDescriptor control;
        bool ready = false;
        bool control_busy = false;  ///< the last send found the socket full
        std::string key;
        std::uint64_t generation = 0;
        std::shared_ptr<ChildSet> children;
    };
    /// A worker asked for, whose "pid" has not come yet.
    struct Coming {
        WarmWorker worker;
        Clock::time_point answer_by;
    };

    std::size_t idle_max;
    std::optional<Host> host;
    std::vector<WarmWorker> idle;
    std::vector<Coming> coming;
    std::deque<Request> waiting;  ///< starts waiting for a ready host or a worker
    std::vector<Request> ready_waiters;
    std::uint64_t generation = 0;
    Clock::time_point broken_until{};
    /// The host that `launch` starts, and whether it was asked for already.
    std::optional<HostPlan> expected;
    bool launched = false;

    void handle(Request request);
    void start_host(const HostPlan& plan);
    void end_host();
    bool host_alive() { return host && !host->process.wait_for(0ms); }
    /// Asks the host for one more worker; false when none could be asked for now.
    bool ask_worker();
    /// Sends what can be sent, answers what is due and ends what hangs.
    void service();
    std::optional<Clock::time_point> next_deadline() const;
    /// A record (or the end) on an idle worker's channel: it died.
    void idle_event(std::size_t index);
    void coming_event(std::size_t index);
    void control_event();
    void shutdown(std::deque<Request> unanswered);
};

void WarmEngine::Owner::start_host(const HostPlan& plan) {
    SocketPair pair = socket_pair();
    if (!pair.ok()) return;
    SpawnOptions spawn = plan.spawn;
    spawn.stdin_fd = pair.theirs.get();
    try {
        Host h{Process::spawn(spawn), std::move(pair.ours)};
        h.key = plan.key;
        h.generation = ++generation;
        h.children = plan.children;
        host.emplace(std::move(h));
    } catch (const std::exception&) {
        host.reset();
    }
}

void WarmEngine::Owner::end_host() {
    // The workers first, while the host still holds them and their numbers.
    for (WarmWorker& w : idle) w.end();
    idle.clear();
    for (Coming& c : coming) c.worker.end();
    coming.clear();
    host.reset();  // kills its group and reaps it
    for (Request& r : waiting) r.started.set_value(std::nullopt);
    waiting.clear();
}

bool WarmEngine::Owner::ask_worker() {
    SocketPair calls = socket_pair(), channel = socket_pair();
    if (!calls.ok() || !channel.ok()) return false;
    Sent sent = send_now(host->control.get(), R"({"serve": true})",
                         {calls.theirs.get(), channel.theirs.get()});
    if (sent == Sent::Busy) {
        host->control_busy = true;
        return false;
    }
    if (sent == Sent::Failed) {
        end_host();
        return false;
    }
    WarmWorker w;
    w.socket = std::move(calls.ours);
    w.channel = std::move(channel.ours);
    w.generation = host->generation;
    w.children = host->children;
    coming.push_back({std::move(w), Clock::now() + ANSWER_LIMIT});
    return true;
}

void WarmEngine::Owner::handle(Request request) {
    using Kind = Request::Kind;
    switch (request.kind) {
        case Kind::Prepare:
            if (!(host && host->key == request.plan.key && host_alive())) {
                end_host();
                start_host(request.plan);
            }
            request.done.set_value();
            return;
        case Kind::Expect:
            expected = std::move(request.plan);
            if (launched && !host) start_host(*expected);
            return;
        case Kind::Launch:
            launched = true;
            if (expected && !host) start_host(*expected);
            return;
        case Kind::Start:
            if (Clock::now() < broken_until) {
                request.started.set_value(std::nullopt);
                return;
            }
            if (!host || host->key != request.plan.key || !host_alive()) {
                // Not started, started for another engine, or ended.
                end_host();
                start_host(request.plan);
                if (!host) {
                    request.started.set_value(std::nullopt);
                    return;
                }
            }
            request.deadline = Clock::now() + READY_LIMIT;
            waiting.push_back(std::move(request));
            return;
        case Kind::GiveBack:
            // A worker of an earlier host, or one too many, is not kept.
            if (host && request.worker->generation == host->generation && idle.size() < idle_max)
                idle.push_back(std::move(*request.worker));
            else
                request.worker->end();
            return;
        case Kind::EndHost:
            if (host && host->generation == request.generation) end_host();
            return;
        case Kind::WaitReady:
            ready_waiters.push_back(std::move(request));
            return;
        case Kind::Processes: {
            std::vector<pid_t> pids;
            if (host) pids.push_back(host->process.pid());
            for (const WarmWorker& w : idle) pids.push_back(w.pid());
            request.listed.set_value(std::move(pids));
            return;
        }
    }
}

void WarmEngine::Owner::service() {
    auto now = Clock::now();
    // A call waits for a host still importing the engine: it is ready sooner than a
    // new interpreter would be. One that does not get ready is ended, and calls start
    // cold for a while.
    if (host && !host->ready) {
        for (const Request& r : waiting) {
            if (now >= r.deadline) {
                end_host();
                broken_until = now + BROKEN_PAUSE;
                break;
            }
        }
    }
    for (const Coming& c : coming) {
        if (now >= c.answer_by) {
            end_host();  // it neither forks nor answers: it hangs
            break;
        }
    }

    std::size_t wanting_workers = 0;
    for (auto it = waiting.begin(); host && host->ready && it != waiting.end();) {
        Request& r = *it;
        if (r.cancelled->load()) {
            r.started.set_value(std::nullopt);
            it = waiting.erase(it);
            continue;
        }
        std::vector<int> fds = raw(r.fds);
        if (!r.in_worker) {
            if (host->control_busy) {
                ++it;
                continue;
            }
            Sent sent = send_now(host->control.get(), r.message, fds);
            if (sent == Sent::Busy) {
                host->control_busy = true;
                ++it;
                continue;
            }
            if (sent == Sent::Failed) {
                end_host();  // answers this one and the rest
                break;
            }
            r.started.set_value(StartAnswer{host->generation, std::nullopt, host->children});
            it = waiting.erase(it);
            continue;
        }
        // An idle worker may have died meanwhile; then the next one, else a new one.
        std::optional<WarmWorker> taken;
        while (!idle.empty() && !taken) {
            WarmWorker w = std::move(idle.back());
            idle.pop_back();
            if (send_now(w.socket.get(), r.message, fds) == Sent::Yes)
                taken = std::move(w);
            else
                w.end();
        }
        if (!taken) {
            ++wanting_workers;
            ++it;
            continue;
        }
        r.started.set_value(
            StartAnswer{host->generation, std::move(taken), host ? host->children : nullptr});
        it = waiting.erase(it);
    }
    while (host && host->ready && !host->control_busy && coming.size() < wanting_workers) {
        if (!ask_worker()) break;
    }

    for (auto it = ready_waiters.begin(); it != ready_waiters.end();) {
        if (host && host->ready) {
            it->ready.set_value(true);
        } else if (!host || now >= it->deadline) {
            it->ready.set_value(false);
        } else {
            ++it;
            continue;
        }
        it = ready_waiters.erase(it);
    }
}

std::optional<Clock::time_point> WarmEngine::Owner::next_deadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    if (host && !host->ready) {
        for (const Request& r : waiting) consider(r.deadline);
    }
    for (const Coming& c : coming) consider(c.answer_by);
    for (const Request& r : ready_waiters) consider(r.deadline);
    return next;
}

void WarmEngine::Owner::idle_event(std::size_t index) {
    // A worker says nothing between calls: whatever comes is its end ("exit", or the
    // channel closing with the host).
    if (receive(idle[index].channel.get()).kind == Record::Kind::Nothing) return;
    WarmWorker dead = std::move(idle[index]);
    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(index));
    dead.end();
}

void WarmEngine::Owner::coming_event(std::size_t index) {
    Record record = receive(coming[index].worker.channel.get());
    if (record.kind == Record::Kind::Nothing) return;
    WarmWorker w = std::move(coming[index].worker);
    coming.erase(coming.begin() + static_cast<std::ptrdiff_t>(index));
    auto pid = field(record.text, "pid ");
    if (!pid || *pid <= 0 || !record.fd) {
        // The host could not fork it, or went away.
        w.end();
        end_host();
        return;
    }
    w.process = PidRef(static_cast<pid_t>(*pid), std::move(record.fd));
    if (w.children && !w.children->add(w.process)) {
        w.children.reset();
        w.end();
        return;
    }
    idle.push_back(std::move(w));
}

void WarmEngine::Owner::control_event() {
    char buffer[16];
    ssize_t got = ::recv(host->control.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
        if (std::string_view(buffer, static_cast<std::size_t>(got)) == "ready") host->ready = true;
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The host ended; the next call starts another. One that ended before it was
        // ready while calls waited for it would most likely end so again.
        if (!host->ready && !waiting.empty()) broken_until = Clock::now() + BROKEN_PAUSE;
        end_host();
    }
}

void WarmEngine::Owner::shutdown(std::deque<Request> unanswered) {
    end_host();
    for (Request& r : unanswered) {
        using Kind = Request::Kind;
        switch (r.kind) {
            case Kind::Start:
                r.started.set_value(std::nullopt);
                break;
            case Kind::Prepare:
                r.done.set_value();
                break;
            case Kind::WaitReady:
                r.ready.set_value(false);
                break;
            case Kind::Processes:
                r.listed.set_value({});
                break;
            case Kind::GiveBack:
                r.worker->end();
                break;
            case Kind::EndHost:
            case Kind::Expect:
            case Kind::Launch:
                break;
        }
    }
    for (Request& r : ready_waiters) r.ready.set_value(false);
    ready_waiters.clear();
}

// ---- WarmEngine ----

WarmEngine::WarmEngine(std::size_t idle_workers)
    : inbox_(std::make_unique<Inbox>()), owner_(std::make_unique<Owner>()) {
    owner_->idle_max = idle_workers;
    inbox_->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!inbox_->wake) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { run(); });
}

WarmEngine::~WarmEngine() {
    {
        std::lock_guard held(inbox_->mutex);
        inbox_->stopping = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(inbox_->wake.get(), &one, sizeof one);
    thread_.join();
}

void WarmEngine::post(Request request) const {
    {
        std::lock_guard held(inbox_->mutex);
        inbox_->requests.push_back(std::move(request));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(inbox_->wake.get(), &one, sizeof one);
}

void WarmEngine::run() {
    for (;;) {
        try {
            if (!run_once()) return;
        } catch (const std::exception& e) {
            // A request whose handling threw is gone with its promises: its caller
            // sees the broken promise and runs the call cold. The owner goes on.
            log().error("Warme Engine: {}", e.what());
        } catch (...) {
            log().error("Warme Engine: unbekannter Fehler");
        }
        // A failure that comes back at once must not spin.
        std::this_thread::sleep_for(100ms);
    }
}

bool WarmEngine::run_once() {
    Owner& o = *owner_;
    {
        std::deque<Request> batch;
        bool stopping;
        {
            std::lock_guard held(inbox_->mutex);
            batch.swap(inbox_->requests);
            stopping = inbox_->stopping;
        }
        if (stopping) {
            o.shutdown(std::move(batch));
            return false;
        }
        for (Request& r : batch) o.handle(std::move(r));
        o.service();

        std::vector<pollfd> fds = {{inbox_->wake.get(), POLLIN, 0}};
        if (o.host) {
            short events = POLLIN;
            if (o.host->control_busy) events |= POLLOUT;
            fds.push_back({o.host->control.get(), events, 0});
        }
        std::size_t first_idle = fds.size();
        for (const WarmWorker& w : o.idle) fds.push_back({w.channel.get(), POLLIN, 0});
        std::size_t first_coming = fds.size();
        for (const Owner::Coming& c : o.coming) fds.push_back({c.worker.channel.get(), POLLIN, 0});
        auto next = o.next_deadline();
        int timeout = next ? std::max(1, remaining_ms(*next)) : -1;
        if (::poll(fds.data(), fds.size(), timeout) < 0) return true;

        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t ignored = ::read(inbox_->wake.get(), &count, sizeof count);
        }
        const std::uint64_t generation = o.generation;
        // From the back, so that the indexes in front stay valid as entries go.
        for (std::size_t i = o.idle.size(); i-- > 0;) {
            if (fds[first_idle + i].revents) o.idle_event(i);
        }
        for (std::size_t i = o.coming.size(); i-- > 0 && o.generation == generation && o.host;) {
            if (fds[first_coming + i].revents) o.coming_event(i);
        }
        if (o.host && o.generation == generation && first_idle > 1) {
            if (fds[1].revents & POLLOUT) o.host->control_busy = false;
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) o.control_event();
        }
    }
    return true;
}

namespace {

/// How the host for `setup` is started, and what makes it the same host.
HostPlan host_plan(const EngineSetup& setup) {
    HostPlan plan;
    plan.key = host_key(setup);
    plan.spawn = engine_spawn_options(setup);
    plan.spawn.argv = {setup.python, "-c", ENGINE_HOST_SCRIPT};
    plan.spawn.argv.insert(plan.spawn.argv.end(), setup.warm_up_args.begin(),
                           setup.warm_up_args.end());
    plan.spawn.capture_output = false;
    plan.children = setup.children;
    return plan;
}

}  // namespace

void WarmEngine::prepare(const EngineSetup& setup) {
    Request r{Request::Kind::Prepare};
    r.plan = host_plan(setup);
    std::future<void> done = r.done.get_future();
    post(std::move(r));
    done.get();
}

void WarmEngine::expect(const EngineSetup& setup) {
    Request r{Request::Kind::Expect};
    r.plan = host_plan(setup);
    post(std::move(r));
}

void WarmEngine::launch() {
    post(Request{Request::Kind::Launch});
}

bool WarmEngine::wait_ready(std::chrono::milliseconds limit) {
    Request r{Request::Kind::WaitReady};
    r.deadline = Clock::now() + limit;
    std::future<bool> ready = r.ready.get_future();
    post(std::move(r));
    return ready.get();
}

std::vector<pid_t> WarmEngine::processes() const {
    Request r{Request::Kind::Processes};
    std::future<std::vector<pid_t>> listed = r.listed.get_future();
    post(std::move(r));
    return listed.get();
}

void WarmEngine::give_back(WarmWorker worker) {
    Request r{Request::Kind::GiveBack};
    r.worker = std::move(worker);
    post(std::move(r));
}

std::optional<WarmCall> WarmEngine::start(const EngineSetup& setup,
                                          const std::vector<std::string>& args, EngineCall kind,
                                          const std::function<bool()>& stop) {
    Pipe out(std::nothrow), err(std::nothrow);
    SocketPair status = socket_pair();
    if (!out.ok() || !err.ok() || !status.ok()) return std::nullopt;

    Request r{Request::Kind::Start};
    r.plan = host_plan(setup);
    r.message = nlohmann::json{{"run", args}}.dump();
    const bool in_worker = kind == EngineCall::Resolve;
    r.in_worker = in_worker;
    r.fds.push_back(std::move(out.write));
    r.fds.push_back(std::move(err.write));
    r.fds.push_back(std::move(status.theirs));
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    r.cancelled = cancelled;
    std::future<std::optional<StartAnswer>> started = r.started.get_future();
    post(std::move(r));

    // The stop callback has no signal of its own, so it is asked between waits; the
    // answer itself wakes this thread as soon as it is there.
    if (stop) {
        while (started.wait_for(100ms) != std::future_status::ready) {
            if (stop()) {
                cancelled->store(true);
                return std::nullopt;
            }
        }
    }
    std::optional<StartAnswer> answer = started.get();
    if (!answer) return std::nullopt;

    WarmCall call;
    call.out_ = std::move(out.read);
    call.err_ = std::move(err.read);
    call.status_ = std::move(status.ours);
    call.children_ = answer->children;
    if (answer->worker) {
        call.worker_ = std::move(answer->worker);
        call.engine_ = shared_from_this();
    }
    if (!call.await_pid(ANSWER_LIMIT)) {
        // No answer: the warm process hangs or could not fork. A worker is ended with
        // the call; a host is replaced.
        if (!in_worker) {
            Request end{Request::Kind::EndHost};
            end.generation = answer->generation;
            post(std::move(end));
        }
        return std::nullopt;
    }
    if (!in_worker) {
        // Without a pidfd the child could not be signalled safely; the closed channel
        // makes the host end it.
        if (!call.process_) return std::nullopt;
        if (call.children_ && !call.children_->add(call.process_)) {
            call.exit_ = -SIGKILL;
            return std::nullopt;
        }
        call.entered_ = static_cast<bool>(call.children_);
    }
    return call;
}

}  // namespace velunor::downloader
