/*
 * Runs the server program as a child process and lets a test watch it from outside. The
 * constructor prepares folders and environment, spawns the child and starts a reader thread, which
 * collects both output streams, finds the port in standard output and records the exit. That
 * thread writes under mutex_ and signals cond_ after each line and at the end. Construction
 * succeeds only once the port is known; stop ends the child and joins the thread before the
 * process object is destroyed.
 */
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>

namespace velunor::testing {

namespace fs = std::filesystem;

fs::path server_binary() {
    return VELUNOR_SERVER_BINARY;
}

ServerProcess::ServerProcess(ServerSetup setup) : root_(setup.root.value_or(dir_.path())) {
    fs::create_directories(data_dir());
    fs::create_directories(output_dir());
    fs::create_directories(root_ / "home");
    if (setup.settings_json) write_text(data_dir() / "settings.json", *setup.settings_json);

    SpawnOptions options;
    // Port 0 lets the system pick a free port, which is why the real number has to be read from
    // the server's output.
    options.argv = {server_binary().string(), "--port", "0", "--threads", "16"};
    options.argv.insert(options.argv.end(), setup.args.begin(), setup.args.end());
    std::map<std::string, std::string> env = {
        {"KORVANT_DATA", data_dir().string()},
        {"KORVANT_OUTPUT", output_dir().string()},
        {"HOME", (root_ / "home").string()},
        // What the server throws away lands in the test's trash, never the user's.
        {"XDG_DATA_HOME", (root_ / "home" / ".local" / "share").string()},
    };
    // Removal comes before the test's own variables, so a name given in both `without` and `env`
    // ends up set.
    for (const auto& name : setup.without) env.erase(name);
    for (auto& [k, v] : setup.env) env[k] = v;
    for (auto& [k, v] : env) options.env.emplace_back(k, v);
    process_ = Process::spawn(options);

    reader_ = std::thread([this] {
        process_->read_lines(
            [this](std::string_view line) {
                std::lock_guard lock(mutex_);
                out_.append(line).append("\n");
                static const std::regex port_line(R"(http://[^ ]*:(\d+)/)");
                std::smatch m;
                std::string text(line);
                // Only the first address printed counts: port_ stays fixed once the constructor
                // has returned, so port() can read it without the lock.
                if (!port_ && std::regex_search(text, m, port_line)) port_ = std::stoi(m[1]);
                cond_.notify_all();
            },
            [this](std::string_view line) {
                std::lock_guard lock(mutex_);
                err_.append(line).append("\n");
                cond_.notify_all();
            });
        // Waits without holding the mutex, so log() and output() stay usable until the exit code
        // is known.
        int code = process_->wait();
        std::lock_guard lock(mutex_);
        ended_ = true;
        exit_code_ = code;
        cond_.notify_all();
    });

    std::unique_lock lock(mutex_);
    // Testing ended_ too reports a server that dies at start-up right away instead of after the
    // full 20 seconds.
    bool ready =
        cond_.wait_for(lock, std::chrono::seconds(20), [this] { return port_ != 0 || ended_; });
    if (!ready || port_ == 0) {
        std::string err = err_;
        // stop() and the reader both take this mutex, so it must be free first. The destructor
        // does not run when a constructor throws, so stop() has to be called here to join the
        // thread.
        lock.unlock();
        stop();
        throw std::runtime_error("server did not start: " + err);
    }
}

ServerProcess::~ServerProcess() {
    stop();
}

httplib::Client ServerProcess::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30);
    c.set_keep_alive(true);
    return c;
}

std::string ServerProcess::log() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool ServerProcess::wait_log(std::string_view text, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The whole log is searched, so text that arrived before the call satisfies the wait at once.
    return cond_.wait_for(lock, limit, [&] { return err_.find(text) != std::string::npos; });
}

std::string ServerProcess::output() const {
    std::lock_guard lock(mutex_);
    return out_;
}

int ServerProcess::stop() {
    // A second call skips this block and returns the stored code, so the destructor can follow an
    // explicit stop().
    if (process_) {
        process_->kill_group(SIGTERM);
        {
            // The inner scope releases the mutex before the join; the reader needs it to record
            // the exit. The process object goes last because the reader still uses it.
            std::unique_lock lock(mutex_);
            if (!cond_.wait_for(lock, std::chrono::seconds(10), [this] { return ended_; })) {
                process_->kill_group(SIGKILL);
            }
        }
        if (reader_.joinable()) reader_.join();
        process_.reset();
    }
    return exit_code_.value_or(-1);
}

RunResult run_server_once(const std::map<std::string, std::string>& env,
                          const std::vector<std::string>& args) {
    SpawnOptions options;
    options.argv = {server_binary().string(), "--port", "0"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    for (auto& [k, v] : env) options.env.emplace_back(k, v);
    return run_process(options, std::chrono::seconds(20));
}

}  // namespace velunor::testing
