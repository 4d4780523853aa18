// Many visitors polling their download list through the shipped nginx site in front of
// two server-mode instances on loopback, driven by one thread on epoll so that the
// generator costs little beside what it measures. Each visitor has its own source
// address (127.1.x.y, so nginx sees one client per visitor), its own client id and a few
// finished jobs; it asks for its list once per period over one kept-alive connection,
// with If-None-Match when the last answer carried an ETag, and never has two requests
// out at once.
//
//   load [visitors] [seconds] [jobs per visitor] [period ms]    (default 1000 60 3 1000)
//
// Latency runs from the first byte written (or the connect, when the connection has to
// be opened) to the last byte of the answer. A poll that falls due while the previous
// one is still out is sent as soon as that answer is in and counted as late, and the
// time by which the generator itself sent after the due moment is printed beside the
// latencies, as is the CPU time of the generator, nginx and each instance: a reader can
// tell a slow generator from a slow server. Exit status 0 when the goal (nothing
// failed, no 5xx, p99 at most 50 ms) is met.
//
// Needs VELUNOR_SOURCE_DIR (the site and the interface) and nginx; see bench/load.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <queue>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "support/nginx_process.h"
#include "support/server_process.h"
#include "support/visitor.h"

using namespace velunor::testing;
using namespace std::chrono;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = steady_clock;

namespace {

constexpr auto REQUEST_TIMEOUT = seconds(10);

/// Set by SIGINT or SIGTERM: the run ends early and the instances and nginx are stopped
/// on the way out instead of being left behind.
volatile sig_atomic_t interrupted = 0;

std::string client_of(int n) {
    return "load-visitor-" + std::to_string(100000 + n);
}

/// A queue as the instance would have saved it: `jobs` finished downloads per visitor.
/// Every instance gets every visitor's jobs, so whichever instance the hash picks
/// holds the visitor's list; each instance then scans twice the jobs a real one would.
std::string saved_queue(int visitors, int jobs, const fs::path& file) {
    json all = json::array();
    double now = duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
    for (int v = 0; v < visitors; ++v) {
        for (int j = 0; j < jobs; ++j) {
            all.push_back(
                {{"url", "https://www.youtube.com/watch?v=load" + std::to_string(v * 100 + j)},
                 {"client", client_of(v)},
                 {"kind", "audio"},
                 {"fmt", "mp3"},
                 {"quality", "320"},
                 {"auto_meta", true},
                 {"hold", false},
                 {"ip", visitor_address(v)},
                 {"id", velunor::new_id(12)},
                 {"status", "done"},
                 {"phase", ""},
                 {"progress", 100.0},
                 {"downloaded", 4000000},
                 {"total", 4000000},
                 {"title", "Künstler " + std::to_string(v) + " - Titel " + std::to_string(j)},
                 {"uploader", "Kanal " + std::to_string(v)},
                 {"thumbnail", "https://i.ytimg.com/vi/x/hqdefault.jpg"},
                 {"duration", 215.0},
                 {"site", "Youtube"},
                 {"filename", file.filename().string()},
                 {"filepath", file.string()},
                 {"error", ""},
                 {"meta", json::object()},
                 {"created", now - 600},
                 {"finished", now - 300}});
        }
    }
    return all.dump();
}

/// CPU seconds (user + system) a process has used so far, from /proc/<pid>/stat; 0 when
/// it is gone.
double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state on: utime and stime are the 12th and 13th after it.
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i == 11) utime = std::stoull(field);
        if (i == 12) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds_of = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

/// nginx's worker processes: the children of the master named in its pid file.
std::vector<pid_t> nginx_workers(const NginxProcess& nginx) {
    std::ifstream pid_file(nginx.prefix() / "nginx.pid");
    pid_t master = 0;
    if (!(pid_file >> master)) return {};
    std::ifstream children("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) +
                           "/children");
    std::vector<pid_t> workers;
    for (pid_t child; children >> child;) workers.push_back(child);
    return workers;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

/// Why an exchange counted as failed.
enum class Failure { Connect, ClosedBeforeAnswer, Timeout, Status, Malformed, Count };

constexpr const char* FAILURE_NAMES[] = {"connect error", "closed before an answer",
                                         "no answer within 10 s", "status other than 2xx/304",
                                         "malformed answer"};

/// What a finished answer said, read off the raw bytes.
struct Answer {
    int status = 0;
    bool close = false;
    std::string etag;
    std::size_t objects = 0;  ///< '{' in the body: a list of n jobs has at least n
};

/// Parses a complete answer at the start of `in`; returns the bytes it took, 0 when
/// more are needed, npos when the bytes are not an HTTP answer.
std::size_t parse_answer(std::string_view in, Answer& answer) {
    std::size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return 0;
    std::string_view head = in.substr(0, head_end);
    if (head.size() < 12 || head.substr(0, 7) != "HTTP/1.") return std::string_view::npos;
    int status = 0;
    std::from_chars(head.data() + 9, head.data() + 12, status);
    bool chunked = false;
    std::size_t length = 0;
    bool has_length = false;
    answer = Answer{.status = status};
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at < head.size()) {
        std::size_t next = head.find("\r\n", at + 2);
        std::string_view line =
            head.substr(at + 2, (next == std::string_view::npos ? head.size() : next) - at - 2);
        at = next;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-length") {
            std::from_chars(value.data(), value.data() + value.size(), length);
            has_length = true;
        } else if (name == "transfer-encoding") {
            chunked = value.find("chunked") != std::string_view::npos;
        } else if (name == "connection") {
            answer.close = value.find("close") != std::string_view::npos;
        } else if (name == "etag") {
            answer.etag = value;
        }
    }
    std::size_t body = head_end + 4;
    bool bodiless = status == 304 || status == 204 || (status >= 100 && status < 200);
    if (bodiless) return body;
    if (chunked) {
        std::size_t pos = body;
        while (true) {
            std::size_t line_end = in.find("\r\n", pos);
            if (line_end == std::string_view::npos) return 0;
            std::size_t size = 0;
            auto [end, ec] = std::from_chars(in.data() + pos, in.data() + line_end, size, 16);
            if (ec != std::errc{} || end == in.data() + pos) return std::string_view::npos;
            std::size_t data = line_end + 2;
            if (size == 0) {
                // No trailers come from nginx or the instances: the last chunk's CRLF ends it.
                if (in.size() < data + 2) return 0;
                return data + 2;
            }
            if (in.size() < data + size + 2) return 0;
            answer.objects += static_cast<std::size_t>(
                std::count(in.begin() + data, in.begin() + data + size, '{'));
            pos = data + size + 2;
        }
    }
    if (!has_length) return std::string_view::npos;  // nginx always frames its answers
    if (in.size() < body + length) return 0;
    answer.objects =
        static_cast<std::size_t>(std::count(in.begin() + body, in.begin() + body + length, '{'));
    return body + length;
}

/// One visitor's browser tab: one connection kept alive, at most one request out.
struct Tab {
    enum class State { Idle, Connecting, Writing, Reading };
    int index = 0;
    sockaddr_in source{};
    std::string client;
    std::string etag;
    int fd = -1;
    State state = State::Idle;
    std::string out;
    std::size_t written = 0;
    std::string in;
    Clock::time_point due;      ///< when the current or next poll is due
    Clock::time_point started;  ///< the connect or first write of the request out
    bool late = false;          ///< sent when the last answer came, after its moment
};

/// Counts of one run.
struct Tally {
    long sent = 0, answered = 0, not_modified = 0, server_errors = 0, short_lists = 0, late = 0,
         skipped = 0, reconnects = 0, idle_closes = 0;
    long failures[static_cast<int>(Failure::Count)] = {};
    std::string first_failure;
    std::vector<double> latencies;  ///< ms, every finished exchange (failed ones included)
    std::vector<double> lateness;   ///< ms by which a poll on time left after its moment

    long failed() const {
        long n = 0;
        for (long f : failures) n += f;
        return n;
    }
};

/// The event loop: every visitor's socket on one epoll set, the due polls on a heap.
class Generator {
  public:
    Generator(int visitors, int port, int jobs, milliseconds period)
        : port_(port), jobs_(jobs), period_(period), tabs_(static_cast<std::size_t>(visitors)) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (int v = 0; v < visitors; ++v) {
            Tab& tab = tabs_[static_cast<std::size_t>(v)];
            tab.index = v;
            tab.client = client_of(v);
            tab.source.sin_family = AF_INET;
            ::inet_pton(AF_INET, visitor_address(v).c_str(), &tab.source.sin_addr);
        }
    }
    ~Generator() {
        for (Tab& tab : tabs_) close_tab(tab);
        ::close(epoll_);
    }

    /// Polls from `start` (visitors spread over the first period, as browsers that opened
    /// the page at different moments) until `end`, then waits for the answers still out.
    Tally run(Clock::time_point start, Clock::time_point end) {
        tally_ = Tally{};
        auto visitors = static_cast<long>(tabs_.size());
        tally_.latencies.reserve(static_cast<std::size_t>(
            visitors * duration_cast<milliseconds>(end - start).count() / period_.count() + 16));
        for (Tab& tab : tabs_) {
            tab.due = start + period_ * tab.index / visitors;
            due_.push({tab.due, tab.index});
        }
        end_ = end;
        std::vector<epoll_event> events(1024);
        auto next_sweep = Clock::now();
        while (true) {
            auto now = Clock::now();
            while (!due_.empty() && due_.top().first <= now) {
                int v = due_.top().second;
                due_.pop();
                send(tabs_[static_cast<std::size_t>(v)], now);
            }
            if (now >= next_sweep) {
                expire(now);
                next_sweep = now + milliseconds(100);
            }
            if ((now >= end_ && due_.empty() && outstanding_ == 0) || interrupted) break;
            auto wake = next_sweep;
            if (!due_.empty()) wake = std::min(wake, due_.top().first);
            // To the microsecond: epoll_wait's whole milliseconds would either send late
            // or spin until the moment comes.
            auto wait = std::max(nanoseconds(0), duration_cast<nanoseconds>(wake - Clock::now()));
            timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                             static_cast<long>(wait.count() % 1000000000)};
            int n = ::epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &timeout,
                                   nullptr);
            now = Clock::now();
            for (int i = 0; i < n; ++i) {
                Tab& tab = tabs_[events[static_cast<std::size_t>(i)].data.u32];
                on_ready(tab, events[static_cast<std::size_t>(i)].events, now);
            }
        }
        return std::move(tally_);
    }

  private:
    void send(Tab& tab, Clock::time_point now) {
        ++tally_.sent;
        ++outstanding_;
        if (!tab.late)
            tally_.lateness.push_back(duration<double, std::milli>(now - tab.due).count());
        tab.started = now;
        tab.out =
            "GET /api/downloads HTTP/1.1\r\nHost: velunor.example\r\nX-Client-Id: " + tab.client +
            "\r\n";
        if (!tab.etag.empty()) tab.out += "If-None-Match: " + tab.etag + "\r\n";
        tab.out += "\r\n";
        tab.written = 0;
        tab.in.clear();
        if (tab.fd < 0) {
            if (!open(tab)) return;
            if (tab.state == Tab::State::Connecting) return;
        }
        tab.state = Tab::State::Writing;
        write(tab, now);
    }

    bool open(Tab& tab) {
        ++tally_.reconnects;
        tab.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (tab.fd < 0) return fail(tab, Failure::Connect, std::strerror(errno)), false;
        int one = 1;
        ::setsockopt(tab.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The port is picked at connect, per destination: 5,000 visitors never run
        // short of ports on one address.
        ::setsockopt(tab.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (::bind(tab.fd, reinterpret_cast<const sockaddr*>(&tab.source), sizeof tab.source) !=
            0) {
            return fail(tab, Failure::Connect, std::string("bind: ") + std::strerror(errno)), false;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        epoll_event event{};
        // Edge-triggered for both directions: the state says which one is awaited, and
        // no epoll_ctl is needed between requests.
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.u32 = static_cast<uint32_t>(tab.index);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, tab.fd, &event);
        if (::connect(tab.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            tab.state = Tab::State::Writing;
            return true;
        }
        if (errno != EINPROGRESS) {
            return fail(tab, Failure::Connect, std::string("connect: ") + std::strerror(errno)),
                   false;
        }
        tab.state = Tab::State::Connecting;
        return true;
    }

    void on_ready(Tab& tab, uint32_t events, Clock::time_point now) {
        switch (tab.state) {
            case Tab::State::Idle:
                // Nothing is out: readable here means the other side closed the kept
                // connection; the next poll opens a new one.
                if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    ++tally_.idle_closes;
                    close_tab(tab);
                }
                return;
            case Tab::State::Connecting: {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(tab.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) return fail(tab, Failure::Connect, std::strerror(error));
                if (!(events & EPOLLOUT)) return;
                tab.state = Tab::State::Writing;
                return write(tab, now);
            }
            case Tab::State::Writing:
                if (events & (EPOLLHUP | EPOLLERR))
                    return fail(tab, Failure::ClosedBeforeAnswer, "reset while sending");
                return write(tab, now);
            case Tab::State::Reading:
                return read(tab, now, events & (EPOLLRDHUP | EPOLLHUP));
        }
    }

    void write(Tab& tab, Clock::time_point now) {
        while (tab.written < tab.out.size()) {
            ssize_t n = ::send(tab.fd, tab.out.data() + tab.written, tab.out.size() - tab.written,
                               MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) return;
                return fail(tab, Failure::ClosedBeforeAnswer,
                            std::string("send: ") + std::strerror(errno));
            }
            tab.written += static_cast<std::size_t>(n);
        }
        tab.state = Tab::State::Reading;
        // The answer may have come before this event was handled.
        read(tab, now);
    }

    /// `hangup` when the event said the other side has closed: an edge that is not
    /// seen again once the socket is idle.
    void read(Tab& tab, Clock::time_point now, bool hangup = false) {
        char buffer[65536];
        bool closed = false;
        Answer answer;
        std::size_t used = 0;
        while (true) {
            ssize_t n = ::recv(tab.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                tab.in.append(buffer, static_cast<std::size_t>(n));
                // A short read that completes the answer ends it without the extra
                // recv that would only say EAGAIN: a third of the syscalls per poll.
                if (static_cast<std::size_t>(n) < sizeof buffer &&
                    (used = parse_answer(tab.in, answer)) != 0)
                    break;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            closed = true;
            break;
        }
        closed = closed || hangup;
        if (used == 0) used = parse_answer(tab.in, answer);
        if (used == std::string_view::npos)
            return fail(tab, Failure::Malformed, tab.in.substr(0, 200));
        if (used == 0) {
            if (closed)
                fail(tab, Failure::ClosedBeforeAnswer,
                     tab.in.empty() ? "closed without a byte" : "closed inside the answer");
            return;
        }
        finish(tab, answer, now);
        if (closed || answer.close || used != tab.in.size()) close_tab(tab);
        next(tab, now);
    }

    void finish(Tab& tab, const Answer& answer, Clock::time_point now) {
        --outstanding_;
        ++tally_.answered;
        tally_.latencies.push_back(duration<double, std::milli>(now - tab.started).count());
        tab.state = Tab::State::Idle;
        if (answer.status >= 500) ++tally_.server_errors;
        if (answer.status == 304) {
            ++tally_.not_modified;
        } else if (answer.status < 200 || answer.status >= 300) {
            count_failure(Failure::Status,
                          "status " + std::to_string(answer.status) + ": " + tab.in.substr(0, 300));
        } else {
            if (answer.objects < static_cast<std::size_t>(jobs_)) ++tally_.short_lists;
            tab.etag = answer.etag;
        }
    }

    void fail(Tab& tab, Failure why, const std::string& detail) {
        --outstanding_;
        tally_.latencies.push_back(
            duration<double, std::milli>(Clock::now() - tab.started).count());
        count_failure(why, detail);
        close_tab(tab);
        next(tab, Clock::now());
    }

    void count_failure(Failure why, const std::string& detail) {
        ++tally_.failures[static_cast<int>(why)];
        if (tally_.first_failure.empty())
            tally_.first_failure =
                std::string(FAILURE_NAMES[static_cast<int>(why)]) + ": " + detail;
    }

    /// Schedules the visitor's next poll on the period's grid. When the answer came
    /// after that moment, the poll goes at once, as the interface polls again once its
    /// last answer is in; moments that passed meanwhile are skipped and counted.
    void next(Tab& tab, Clock::time_point now) {
        tab.due += period_;
        tab.late = tab.due <= now;
        if (tab.late) {
            ++tally_.late;
            auto behind = (now - tab.due) / period_;
            tally_.skipped += behind;
            tab.due += period_ * behind;
            if (tab.due < end_) send(tab, now);
            return;
        }
        if (tab.due < end_) due_.push({tab.due, tab.index});
    }

    /// Gives up on requests out for longer than the time-out.
    void expire(Clock::time_point now) {
        for (Tab& tab : tabs_) {
            if (tab.state != Tab::State::Idle && now - tab.started > REQUEST_TIMEOUT)
                fail(tab, Failure::Timeout, "");
        }
    }

    void close_tab(Tab& tab) {
        if (tab.fd >= 0) ::close(tab.fd);  // closing drops it from the epoll set
        tab.fd = -1;
        tab.state = Tab::State::Idle;
        tab.in.clear();
    }

    int port_;
    int jobs_;
    milliseconds period_;
    std::vector<Tab> tabs_;
    int epoll_ = -1;
    long outstanding_ = 0;
    Clock::time_point end_;
    Tally tally_;
    using Due = std::pair<Clock::time_point, int>;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
};

double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

/// Raises the soft limit of open descriptors to the hard one: one socket per visitor.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int visitors = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int jobs = argc > 3 ? std::atoi(argv[3]) : 3;
    const int period_ms = argc > 4 ? std::atoi(argv[4]) : 1000;
    if (visitors < 1 || seconds < 1 || period_ms < 1) {
        std::cerr << "usage: load [visitors] [seconds] [jobs per visitor] [period ms]\n";
        return 2;
    }
    if (nginx_binary().empty()) {
        std::cerr << "load: nginx is not installed\n";
        return 2;
    }
    raise_descriptor_limit();
    struct sigaction stop {};
    stop.sa_handler = [](int) { interrupted = 1; };
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);

    const char* threads_env = std::getenv("LOAD_THREADS");
    const std::string threads = threads_env && *threads_env ? threads_env : "128";
    TempDir roots[2];
    const json settings = {{"package_index", "http://127.0.0.1:9/pypi"}};
    std::unique_ptr<ServerProcess> instances[2];
    for (int i = 0; i < 2; ++i) {
        fs::path data = roots[i] / "data";
        fs::create_directories(data / "out");
        write_text(data / "out" / "song.mp3", std::string(1000, 'x'));
        write_text(data / "jobs.json", saved_queue(visitors, jobs, data / "out" / "song.mp3"));
        // The unit's thread count, unless LOAD_THREADS says otherwise.
        instances[i] =
            std::make_unique<ServerProcess>(ServerSetup{.env = {{"KORVANT_MODE", "server"}},
                                                        .settings_json = settings.dump(),
                                                        .args = {"--threads", threads},
                                                        .root = roots[i].path()});
    }
    int port = free_port();
    NginxProcess nginx(
        site_for_loopback(port, free_port(), {instances[0]->port(), instances[1]->port()}));
    nginx.start(port);
    std::cout << "load: " << visitors << " visitors, " << jobs << " jobs each, one list every "
              << period_ms << " ms for " << seconds << " s, nginx on port " << port
              << " before two instances; load average " << load_average() << std::endl;

    Generator generator(visitors, port, jobs, milliseconds(period_ms));
    // The port answers once the master listens; its workers come a moment later.
    std::vector<pid_t> workers = nginx_workers(nginx);
    for (int i = 0; i < 100 && workers.size() < 2; ++i) {
        ::usleep(20000);
        workers = nginx_workers(nginx);
    }
    auto cpu_of_nginx = [&] {
        double sum = 0;
        for (pid_t w : workers) sum += process_cpu(w);
        return sum;
    };
    double cpu0[4] = {own_cpu(), cpu_of_nginx(), process_cpu(instances[0]->pid()),
                      process_cpu(instances[1]->pid())};
    auto start = Clock::now() + milliseconds(200);
    Tally t = generator.run(start, start + std::chrono::seconds(seconds));
    double took = duration<double>(Clock::now() - start).count();
    double cpu[4] = {own_cpu() - cpu0[0], cpu_of_nginx() - cpu0[1],
                     process_cpu(instances[0]->pid()) - cpu0[2],
                     process_cpu(instances[1]->pid()) - cpu0[3]};

    std::sort(t.latencies.begin(), t.latencies.end());
    std::sort(t.lateness.begin(), t.lateness.end());
    double p99 = percentile(t.latencies, 0.99);
    std::printf(
        "requests %ld in %.1f s (%.0f/s): answered %ld (304: %ld), failed %ld, 5xx %ld, "
        "short lists %ld\n",
        t.sent, took, t.sent / took, t.answered, t.not_modified, t.failed(), t.server_errors,
        t.short_lists);
    for (int f = 0; f < static_cast<int>(Failure::Count); ++f) {
        if (t.failures[f] > 0) std::printf("  failed: %s %ld\n", FAILURE_NAMES[f], t.failures[f]);
    }
    std::printf("latency ms: p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f\n",
                percentile(t.latencies, 0.5), percentile(t.latencies, 0.9), p99,
                percentile(t.latencies, 0.999), t.latencies.empty() ? 0.0 : t.latencies.back());
    std::printf(
        "generator: sent after due ms p50 %.2f p99 %.2f max %.2f; late polls %ld (skipped %ld); "
        "connections opened %ld, closed by the other side while idle %ld\n",
        percentile(t.lateness, 0.5), percentile(t.lateness, 0.99),
        t.lateness.empty() ? 0.0 : t.lateness.back(), t.late, t.skipped, t.reconnects,
        t.idle_closes);
    std::printf(
        "cpu s (%% of one core): generator %.2f (%.0f%%), nginx %.2f (%.0f%%), instances "
        "%.2f (%.0f%%) + %.2f (%.0f%%); load average %s\n",
        cpu[0], 100 * cpu[0] / took, cpu[1], 100 * cpu[1] / took, cpu[2], 100 * cpu[2] / took,
        cpu[3], 100 * cpu[3] / took, load_average().c_str());
    // How the hash spread the visitors: an instance's cost grows with its share.
    std::map<std::string, std::set<std::string>> visitors_of;
    std::ifstream access(nginx.access_log());
    for (std::string line; std::getline(access, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.size() >= 3) visitors_of[words[words.size() - 2]].insert(words.front());
    }
    std::printf("visitors per upstream:");
    for (const auto& [upstream, clients] : visitors_of)
        std::printf(" %s %zu", upstream.c_str(), clients.size());
    std::printf("\n");
    std::string errors = nginx.error_log();
    long alerts = 0;
    std::string first_alert;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[error]") == std::string::npos &&
            line.find("[alert]") == std::string::npos && line.find("[crit]") == std::string::npos)
            continue;
        if (alerts++ == 0) first_alert = line;
    }
    if (alerts > 0)
        std::printf("nginx error log: %ld lines, first: %s\n", alerts, first_alert.c_str());
    if (!t.first_failure.empty()) std::printf("first failure: %s\n", t.first_failure.c_str());
    bool met = t.failed() == 0 && t.server_errors == 0 && p99 <= 50.0;
    std::printf("goal (no failure, no 5xx, p99 <= 50 ms): %s\n", met ? "met" : "missed");
    return met ? 0 : 1;
}
