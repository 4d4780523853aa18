#include "tags/worker.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string_view>

#include "core/process.h"

namespace velunor::tags {

namespace fs = std::filesystem;

namespace {

// The request holds at most a cover (20 MiB in the editor) beside a few texts; the
// answer at most the picture a file carries.
constexpr std::size_t MAX_REQUEST = std::size_t{64} << 20;
constexpr std::size_t MAX_ANSWER = std::size_t{256} << 20;
constexpr std::size_t MAX_ERROR_TEXT = 4096;
// A child that ran out of memory in a place where that cannot be told as an answer.
constexpr int EXIT_OUT_OF_MEMORY = 3;

/// Fields one after the other, each as its decimal length, a line feed and its
/// bytes: paths and pictures go through as they are, whatever bytes they hold.
class FieldWriter {
  public:
    FieldWriter& add(std::string_view field) {
        fmt::format_to(std::back_inserter(text_), "{}\n", field.size());
        text_.append(field);
        return *this;
    }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

class FieldReader {
  public:
    explicit FieldReader(std::string_view text) : rest_(text) {}

    std::string_view next() {
        std::size_t line = rest_.find('\n');
        if (line == std::string_view::npos) throw std::runtime_error("tag worker: cut message");
        std::size_t size = 0;
        auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + line, size);
        if (ec != std::errc() || end != rest_.data() + line || size > rest_.size() - line - 1)
            throw std::runtime_error("tag worker: malformed message");
        std::string_view field = rest_.substr(line + 1, size);
        rest_.remove_prefix(line + 1 + size);
        return field;
    }
    std::size_t number() {
        std::string_view text = next();
        std::size_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size())
            throw std::runtime_error("tag worker: malformed number");
        return value;
    }

  private:
    std::string_view rest_;
};

void add_cover(FieldWriter& out, const std::optional<std::string>& cover) {
    out.add(cover ? "+" : "-");
    if (cover) out.add(*cover);
}

std::optional<std::string> take_cover(FieldReader& in) {
    if (in.next() == "-") return std::nullopt;
    return std::string(in.next());
}

// ---- the child ----

std::string read_all_input() {
    std::string text;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > MAX_REQUEST) throw std::runtime_error("tag worker: request too long");
    }
    return text;
}

void write_all_output(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(1, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

/// The address space mapped now, from /proc/self/status (VmSize); 0 when unknown.
std::size_t mapped_now() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

/// The bounds go on after the program has started and read its request, so that
/// they weigh only what TagLib does with the file.
void bound_myself(std::size_t cpu_seconds, std::size_t memory) {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // SIGXCPU at the soft limit, SIGKILL a second later.
    rlimit cpu{static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds + 1)};
    ::setrlimit(RLIMIT_CPU, &cpu);
    if (std::size_t base = mapped_now()) {
        rlimit space{static_cast<rlim_t>(base + memory), static_cast<rlim_t>(base + memory)};
        ::setrlimit(RLIMIT_AS, &space);
    }
}

std::string serve(std::string_view request) {
    FieldReader in(request);
    std::string op(in.next());
    fs::path path = std::string(in.next());
    FieldWriter out;
    try {
        if (op == "read") {
            ReadResult found = read(path);
            out.add("ok");
            for (const std::string& value : found.tags.values) out.add(value);
            out.add(fmt::format("{}", found.tags.duration));
            out.add(std::to_string(found.tags.bitrate));
            add_cover(out, found.cover);
        } else if (op == "write") {
            RemoveCover remove = in.next() == "1" ? RemoveCover::Yes : RemoveCover::No;
            std::optional<std::string> cover = take_cover(in);
            TagValues values;
            for (std::size_t n = in.number(); n > 0; --n) {
                std::string name(in.next());
                values[name] = std::string(in.next());
            }
            write(path, values, cover, remove);
            out.add("ok");
        } else {
            throw std::runtime_error("tag worker: unknown job " + op);
        }
    } catch (const UserError& e) {
        FieldWriter refusal;
        return refusal.add("user")
            .add(std::to_string(static_cast<int>(e.kind())))
            .add(e.what())
            .add(e.log_text())
            .take();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        FieldWriter failure;
        return failure.add("fail").add(e.what()).take();
    }
    return out.take();
}

}  // namespace

std::optional<int> serve_worker(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != WORKER_ARGUMENT) return std::nullopt;
    // A job whose server is gone has no one to answer.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    try {
        std::size_t cpu = argc > 2 ? std::stoull(argv[2]) : 5;
        std::size_t memory = argc > 3 ? std::stoull(argv[3]) : (std::size_t{384} << 20);
        std::string request = read_all_input();
        bound_myself(cpu, memory);
        write_all_output(serve(request));
        return 0;
    } catch (const std::bad_alloc&) {
        return EXIT_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

// ---- the parent ----

fs::path TagWorker::this_program() {
    const fs::path self = "/proc/self/exe";
    std::error_code ec;
    fs::path real = fs::read_symlink(self, ec);
    if (ec || real.filename() == "velunor-server") return self;
    fs::path server = real.parent_path() / "velunor-server";
    return ::access(server.c_str(), X_OK) == 0 ? server : self;
}

TagWorker::TagWorker(fs::path program, std::shared_ptr<ChildSet> children, WorkerLimits limits)
    : program_(std::move(program)), children_(std::move(children)), limits_(limits) {}

std::string TagWorker::run(const std::string& request) const {
    SpawnOptions options;
    options.argv = {program_.string(), WORKER_ARGUMENT, std::to_string(limits_.cpu.count()),
                    std::to_string(limits_.memory)};
    options.stdin_pipe = true;
    options.children = children_;
    Process child = Process::spawn(options);
    auto deadline = std::chrono::steady_clock::now() + limits_.wall;
    // The child reads its whole request before it answers, so this cannot block on
    // an answer nobody reads; a child that died early only makes the write fail.
    child.send_input(request);
    std::string answer, errors;
    bool whole = child.read_all(answer, errors, MAX_ANSWER, MAX_ERROR_TEXT, deadline);
    if (!whole) {
        child.kill_group(SIGKILL);
        child.wait();
        throw OverBound(fmt::format("tag worker stopped after {} s or {} bytes of answer",
                                    limits_.wall.count(), answer.size()));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<int> end = child.wait_for(std::max(left, std::chrono::milliseconds(100)));
    if (!end) {
        child.kill_group(SIGKILL);
        end = child.wait();
    }
    if (*end != 0) {
        throw OverBound(fmt::format("tag worker ended with {} ({}): {}", *end,
                                    *end < 0 ? strsignal(-*end) : "exit code", errors));
    }
    return answer;
}

namespace {

/// The answer's first field; the failure it tells of is thrown here.
void check_answer(FieldReader& in) {
    std::string_view status = in.next();
    if (status == "ok") return;
    if (status == "user") {
        auto kind = static_cast<ErrorKind>(in.number());
        std::string sentence(in.next());
        std::string log_text(in.next());
        throw UserError(kind, UserMessage::format("{}", sentence), std::move(log_text));
    }
    // Anything else TagLib threw at the file is the file's doing as well.
    if (status == "fail") throw OverBound("tag worker: " + std::string(in.next()));
    throw std::runtime_error("tag worker: unknown answer");
}

}  // namespace

ReadResult TagWorker::read(const fs::path& path) const {
    std::string answer = run(FieldWriter().add("read").add(path.string()).take());
    FieldReader in(answer);
    check_answer(in);
    ReadResult found;
    for (std::string& value : found.tags.values) value = in.next();
    std::string_view duration = in.next();
    std::from_chars(duration.data(), duration.data() + duration.size(), found.tags.duration);
    found.tags.bitrate = static_cast<int>(in.number());
    found.cover = take_cover(in);
    return found;
}

void TagWorker::write(const fs::path& path, const TagValues& values,
                      const std::optional<std::string>& cover, RemoveCover remove_cover) const {
    FieldWriter request;
    request.add("write").add(path.string()).add(remove_cover == RemoveCover::Yes ? "1" : "0");
    add_cover(request, cover);
    request.add(std::to_string(values.size()));
    for (const auto& [name, value] : values) request.add(name).add(value);
    std::string answer = run(request.take());
    FieldReader in(answer);
    check_answer(in);
}

}  // namespace velunor::tags
