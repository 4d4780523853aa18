#include "app/application.h"

#include <chrono>

#include "api/core_endpoints.h"
#include "core/logging.h"

namespace velunor::app {

namespace {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Application::Application(const Config& config, updater::Updater& updater)
    : config_(config),
      updater_(updater),
      last_request_(now_seconds()),
      catalogue_(converter::Catalogue::from_config(config)) {
    setup_logging();
    dl_ = std::make_unique<downloader::Manager>(config.data_dir / "jobs.json");
}

Application::~Application() = default;

http::GuardSettings Application::guard() {
    return {config_.server, &limiter_, &last_request_};
}

http::Router Application::routes() {
    http::Router r;
    api::StateSources state{config_, *dl_, [this]() -> const converter::Catalogue& { return catalogue(); },
                            updater_.status()};
    const Config& c = config_;

    r.get("/api/ads", [&c](const http::Request&) { return api::ads_for_app(c); });
    r.get("/api/config", [state](const http::Request&) { return api::get_config(state); });
    r.post("/api/open-folder", [&c](const http::Request& q) { return api::open_folder(q, c); });
    r.post("/api/open-url", [&c](const http::Request& q) { return api::open_url(q, c); });
    r.get("/healthz", [state](const http::Request&) { return api::healthz(state); });
    return r;
}

}  // namespace velunor::app
