#include "app/program.h"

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

void Program::start_background(std::function<void()> restart) {
    application_.start_maintenance(std::move(restart));
    // The engine updater checks the package index in the background (packaged builds
    // and server mode only); its thread is joined before the managers stop.
    updater_.start_background();
    application_.on_shutdown([this] { updater_.stop(); });
}

}  // namespace velunor::app
