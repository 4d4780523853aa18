#include "desktop/launcher.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "app/program.h"
#include "core/allocator.h"
#include "core/config.h"
#include "core/folder_lock.h"
#include "desktop/self_check.h"

namespace velunor::desktop {
namespace {

/// Binds a TCP socket to 127.0.0.1:`port` and releases it; the port it got, or -1.
int probe(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The server binds with this option too: a port that only has closed connections
    // of the last run waiting out their time is free for it, and must count as free
    // here, or every quick restart would move the interface to another address.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int got = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            got = ntohs(address.sin_port);
    }
    ::close(fd);
    return got;
}

constexpr const char* START_FAILED = "Der interne Server von Velunor ist nicht gestartet";
constexpr std::chrono::seconds START_LIMIT{15};

}  // namespace

void prepare_environment() {
    ::setenv("KORVANT_MODE", "local", /*overwrite=*/0);
    ::setenv("KORVANT_DESKTOP", "1", 1);
}

int pick_port(int first, int count) {
    for (int port = first; port < first + count; ++port) {
        if (probe(port) == port) return port;
    }
    int any = probe(0);
    if (any <= 0) throw std::runtime_error("Kein freier Port auf 127.0.0.1");
    return any;
}

StartState wait_for_start(const std::function<bool()>& started, const std::function<bool()>& ended,
                          std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (started()) return StartState::Started;
        if (ended()) return started() ? StartState::Started : StartState::Ended;
        if (std::chrono::steady_clock::now() >= until) return StartState::TimedOut;
        std::this_thread::sleep_for(interval);
    }
}

int run_desktop(std::unique_ptr<Window> window) {
    prepare_environment();
    keep_freed_memory();
    // SIGINT and SIGTERM close the window (or end the self-check) like the user would.
    // main() has blocked them before any thread existed; this only names the set.
    sigset_t stop_signals = app::take_over_signals();

    const char* smoke = std::getenv("KORVANT_SMOKETEST");
    std::optional<std::filesystem::path> result_file;
    if (smoke && *smoke) result_file = smoke;

    // Before a window exists the user is told in a dialog; the self-check writes
    // the reason as its result.
    auto fail = [&](const std::string& message) {
        std::cerr << "velunor: " << message << std::endl;
        if (result_file)
            write_result(*result_file, {"FEHLER: " + message});
        else
            window->show_error("Velunor konnte nicht starten", message);
        return 1;
    };

    if (auto failure = app::load_process_config()) return fail("Start abgebrochen: " + *failure);
    const Config& c = config();
    // One process per data folder. A second start of the window brings the running
    // one to the front instead; the self-check never hands over, it needs its own run.
    std::optional<FolderLock> folder;
    try {
        folder = app::claim_data_folder(c);
    } catch (const std::exception& e) {
        return fail(std::string("Start abgebrochen: ") + e.what());
    }
    if (!folder) {
        if (!result_file && window->hand_over()) {
            std::cerr << "velunor: läuft bereits, das Fenster wird nach vorn geholt" << std::endl;
            return 0;
        }
        return fail(app::folder_taken_message(c));
    }

    app::Program program(c, http::ServerSettings{});
    // The update restart of server mode ends the serving thread, which closes the
    // window, and the process ends like after a close.
    program.start_background([&program] { program.stop(); });

    // The port can be taken between the probe and the server's own bind: then the
    // next free one is picked.
    int port = -1;
    std::string bind_error;
    for (int attempt = 0; attempt < 3 && port < 0; ++attempt) {
        try {
            port = program.bind("127.0.0.1", pick_port());
        } catch (const std::exception& e) {
            bind_error = e.what();
        }
    }
    if (port < 0) return fail(fmt::format("{}: {}", START_FAILED, bind_error));

    std::atomic<bool> serving_ended{false};
    std::thread serving([&] {
        program.serve();
        serving_ended = true;
        window->close();
    });
    StartState state = wait_for_start([&] { return program.running(); },
                                      [&] { return serving_ended.load(); }, START_LIMIT);
    if (state != StartState::Started) {
        int code = fail(state == StartState::Ended
                            ? fmt::format("{} (Port {}).", START_FAILED, port)
                            : fmt::format("{}: keine Antwort nach {} Sekunden (Port {}).",
                                          START_FAILED, START_LIMIT.count(), port));
        program.shutdown();
        if (state == StartState::TimedOut) std::_Exit(code);  // the serving thread never returns
        serving.join();
        return code;
    }

    int code = 0;
    if (result_file) {
        // The self-check has no loop of its own to take the stop signals on.
        std::atomic<bool> finished{false};
        std::thread signals([&, stop_signals] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            if (finished) return;
            // A stopped self-check ends its children before the process goes.
            std::cerr << "velunor: Selbsttest abgebrochen" << std::endl;
            program.shutdown();
            std::_Exit(1);
        });
        code = smoke_test(SelfCheckSetup::from(c, program.application(), port), *result_file);
        finished = true;
        pthread_kill(signals.native_handle(), SIGTERM);
        signals.join();
    } else {
        // The window takes the stop signals on its loop; one that came during the
        // start waits, blocked, and closes the window as soon as it opens.
        WindowSetup setup;
        setup.url = fmt::format("http://127.0.0.1:{}", port);
        setup.storage_dir = c.data_dir / "webview";
        std::string error;
        if (!window->run(setup, error)) {
            std::cerr << "velunor: " << error << std::endl;
            code = 1;
        }
    }

    // The window is closed: the server stops, the queue keeps running downloads for
    // the next start, and every child process ends before the process does.
    program.stop();
    serving.join();
    program.shutdown();
    return code;
}

}  // namespace velunor::desktop
