// velunor-server: the application in local or server mode (KORVANT_MODE).
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "app/program.h"
#include "core/allocator.h"
#include "core/config.h"
#include "core/folder_lock.h"
#include "tags/worker.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8765;
    int threads = 64;
};

[[noreturn]] void usage(const char* message) {
    std::cerr << "velunor-server: " << message << "\n"
              << "Aufruf: velunor-server [--host ADRESSE] [--port PORT] [--threads ANZAHL]\n";
    std::exit(2);
}

int number(const std::string& flag, const char* value, int low, int high) {
    if (!value) usage(("Wert fehlt für " + flag).c_str());
    try {
        std::size_t used = 0;
        int n = std::stoi(value, &used);
        if (used == std::string(value).size() && n >= low && n <= high) return n;
    } catch (...) {
    }
    usage(("ungültiger Wert für " + flag + ": " + value).c_str());
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--host" && next)
            o.host = argv[++i];
        else if (a == "--port")
            o.port = number(a, next, 0, 65535), ++i;
        else if (a == "--threads")
            o.threads = number(a, next, 1, 4096), ++i;
        else if (a == "--help" || a == "-h")
            usage("Hilfe");
        else
            usage(("unbekannte Option " + a).c_str());
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // The program starts itself for TagLib's work on files from outside (tags/worker.h).
    if (auto code = velunor::tags::serve_worker(argc, argv)) return *code;
    Options options = parse(argc, argv);

    using namespace velunor;
    keep_freed_memory();
    // SIGINT and SIGTERM end the server cleanly.
    sigset_t stop_signals = app::take_over_signals();
    if (auto failure = app::load_process_config()) {
        std::cerr << "velunor-server: Start abgebrochen: " << *failure << std::endl;
        return 1;
    }
    const Config& c = config();
    // One process per data folder: a second one would continue the first one's
    // downloads into the same partial files and overwrite its queue file.
    std::optional<FolderLock> folder;
    try {
        folder = app::claim_data_folder(c);
    } catch (const std::exception& e) {
        std::cerr << "velunor-server: Start abgebrochen: " << e.what() << std::endl;
        return 1;
    }
    if (!folder) {
        std::cerr << "velunor-server: " << app::folder_taken_message(c) << std::endl;
        return 1;
    }

    http::ServerSettings settings;
    settings.threads = options.threads;
    app::Program program(c, settings);
    // The update restart ends the server like a stop signal: the queue is saved with
    // its running jobs, every child ends, and the service manager starts the program
    // again with the new engine.
    program.start_background([&program] { program.stop(); });

    int port = 0;
    try {
        port = program.bind(options.host, options.port);
    } catch (const std::exception& e) {
        std::cerr << "velunor-server: " << e.what() << std::endl;
        return 1;
    }
    std::string shown =
        options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::cout << "Velunor (" << c.mode_text << ") läuft auf http://" << shown << ":" << port << "/"
              << std::endl;

    std::atomic<bool> served{false};
    std::thread signals([&program, &served, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (!served) program.stop();
    });

    program.serve();
    // Stopped by the restart rather than a signal: the signal thread still waits.
    served = true;
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    // The queue saves its running jobs, which the next start continues; the queue and
    // the converter end their children and join their threads.
    program.shutdown();
    std::cout.flush();
    return 0;
}
