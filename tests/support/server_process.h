#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/process.h"
#include "support/temp_dir.h"

namespace velunor::testing {

/// How to start the server under test.
struct ServerSetup {
    std::map<std::string, std::string> env;    ///< on top of the defaults below
    std::optional<std::string> settings_json;  ///< written to DATA_DIR/settings.json
    /// Variables of the defaults below left out (KORVANT_OUTPUT, to let the settings
    /// choose the output folder).
    std::vector<std::string> without;
    std::vector<std::string> args;
    /// Runs in this folder (data/, out/, home/ below it) instead of a fresh one, so a
    /// test can start a second server on the first one's data.
    std::optional<std::filesystem::path> root;
};

/// The real velunor-server on a free loopback port, with its own temporary data
/// and output folders (KORVANT_DATA, KORVANT_OUTPUT) and HOME. Stopped with SIGTERM
/// when the object goes.
class ServerProcess {
  public:
    explicit ServerProcess(ServerSetup setup = {});
    ~ServerProcess();

    int port() const { return port_; }
    /// The server's process id, for tests that kill it hard or limit it.
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Client client() const;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_dir() const { return root_ / "data"; }
    std::filesystem::path output_dir() const { return root_ / "out"; }

    /// What the server wrote to standard error so far.
    std::string log() const;
    /// Waits until standard error holds `text`: the pipe is read by a thread of its
    /// own, so a line written before an answer may arrive after it. False after `limit`.
    bool wait_log(std::string_view text,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// What the server wrote to standard output so far.
    std::string output() const;
    /// Ends the server and returns its exit code.
    int stop();

  private:
    TempDir dir_;
    std::filesystem::path root_;
    std::optional<Process> process_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::string out_, err_;
    int port_ = 0;
    bool ended_ = false;
    std::optional<int> exit_code_;
};

/// Path of the built server program.
std::filesystem::path server_binary();

/// Runs the server program to its end (for start-up failures) and returns exit code,
/// standard output and standard error.
RunResult run_server_once(const std::map<std::string, std::string>& env,
                          const std::vector<std::string>& args = {});

}  // namespace velunor::testing
