#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/application.h"
#include "core/config.h"
#include "core/folder_lock.h"
#include "http/server.h"
#include "updater/updater.h"

namespace velunor::app {

/// Sets the process-wide configuration from the environment and the settings file.
/// On a value that stops the start it returns the reason (German, naming the value);
/// nothing else of the application exists then.
std::optional<std::string> load_process_config();

/// Blocks SIGINT and SIGTERM for this thread and every thread started after it, so
/// that one thread can take them with `sigwait` on the returned set, and ignores
/// SIGPIPE and SIGXFSZ: a client hanging up mid-answer or a full file-size limit must
/// cost an error code, not the process.
sigset_t take_over_signals();

/// The reason a start stops when another process runs on the same data folder,
/// naming the folder.
std::string folder_taken_message(const Config& config);

/// Claims the data folder for this process (`FolderLock`), before anything reads or
/// writes in it but the settings, then removes what a killed run left behind: the
/// files of unfinished saves in the data and output folders and the tag editor's
/// uploads, whose sessions lived in memory only. nullopt when another process holds
/// the folder; the lock must outlive the `Program`. Throws std::system_error when the
/// lock file cannot be made.
std::optional<FolderLock> claim_data_folder(const Config& config);

/// The whole program after its configuration: the engine updater (a downloaded
/// engine is activated before anything can run the engine), the application in its
/// set-up order and the HTTP server in front of it. Both entry points, the server
/// and the desktop window, start the program through this one type, so they cannot
/// drift apart in what they start or in which order they stop it.
class Program {
  public:
    Program(const Config& config, http::ServerSettings settings);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    /// Starts the maintenance loop and the updater's thread. `restart` ends the
    /// process for an engine update (server mode).
    void start_background(std::function<void()> restart);

    /// Binds the HTTP server (port 0 picks one); throws std::runtime_error when the
    /// address is taken. Returns the port. Once it listens, the warm engine host
    /// starts in the background.
    int bind(const std::string& host, int port);
    /// Serves until stop(); call after bind().
    void serve() { server_.serve(); }
    void stop() { server_.stop(); }
    bool running() const { return server_.running(); }

    /// Ends the background work: the loops first, then the managers, which end their
    /// child processes and join their threads. Safe to call more than once.
    void shutdown() { application_.shutdown(); }

    Application& application() { return application_; }
    updater::Updater& updater() { return updater_; }

  private:
    static updater::Updater& activated(updater::Updater& u);

    updater::Updater updater_;
    Application application_;
    http::Server server_;
};

}  // namespace velunor::app
