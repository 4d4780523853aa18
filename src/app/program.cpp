#include "app/program.h"

#include <fmt/format.h>

#include "core/files.h"

namespace velunor::app {

sigset_t take_over_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return stop_signals;
}

std::string folder_taken_message(const Config& config) {
    return fmt::format("Velunor läuft bereits mit dem Datenordner {}.", config.data_dir.string());
}

std::optional<FolderLock> claim_data_folder(const Config& config) {
    std::optional<FolderLock> lock = FolderLock::take(config.data_dir);
    if (!lock) return lock;
    // The queue file and the engine store sit at most two levels down; finished files
    // lie in the output folder or one below it (a visitor's, "Konvertiert").
    sweep_unfinished_saves(config.data_dir, 2);
    sweep_unfinished_saves(config.output_dir, 1);
    remove_quietly(config.work_dir / "meta");
    return lock;
}

std::optional<std::string> load_process_config() {
    try {
        set_config(load_config(process_environment(), locate_base()));
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

updater::Updater& Program::activated(updater::Updater& u) {
    u.activate();
    return u;
}

// The updater is the first member, so it is activated before the application (and
// with it the queue's first engine interpreter) is built.
Program::Program(const Config& config, http::ServerSettings settings)
    : updater_(updater::UpdaterSettings::from_config(config)),
      application_(config, activated(updater_)),
      server_(application_.routes(), config.web_dir, application_.guard(), [&] {
          settings.max_upload_mb = config.max_upload_mb;
          return settings;
      }()) {}

Program::~Program() {
    shutdown();
}

int Program::bind(const std::string& host, int port) {
    int bound = server_.bind(host, port);
    application_.start_engine();
    return bound;
}

void Program::start_background(std::function<void()> restart) {
    application_.start_maintenance(std::move(restart));
    application_.start_subscriptions();
    // The engine updater checks the package index in the background (packaged builds
    // and server mode only); its thread is joined before the managers stop.
    updater_.start_background();
    application_.on_shutdown([this] { updater_.stop(); });
}

}  // namespace velunor::app
