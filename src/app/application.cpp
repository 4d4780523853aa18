/*
 * Builds the long-lived objects, wires them to each other and takes them down again. The
 * constructor goes from shared helpers to the managers that use them, since later steps copy
 * pointers made by earlier ones. The queue, the subscriptions and the maintenance loop reach the
 * updater's status through lambdas instead of knowing the updater. The maintenance loop, the
 * subscription thread and the warm host are started through methods of their own, and shutdown
 * stops what calls into the managers before the managers themselves.
 */
#include "app/application.h"

#include <unistd.h>

#include <chrono>

#include "api/addon_endpoints.h"
#include "api/convert_endpoints.h"
#include "api/core_endpoints.h"
#include "api/download_endpoints.h"
#include "api/image_proxy.h"
#include "api/meta_endpoints.h"
#include "api/settings_endpoints.h"
#include "api/subscription_endpoints.h"
#include "core/clock.h"
#include "core/logging.h"
#include "downloader/warm_engine.h"

namespace velunor::app {

// Members with initializers in the class, such as the HTTP client, the song look-up and the cover
// set, exist before the body runs; they read config_, which is declared first.
Application::Application(const Config& config, updater::Updater& updater)
    : config_(config),
      updater_(updater),
      last_request_(steady_seconds()),
      catalogue_(converter::Catalogue::from_config(config)) {
    setup_logging();
    // Must come before queue_settings(), which copies warm_ and live_ into the queue's settings;
    // built later, they would reach the queue as null.
    if (config.warm_engine) warm_ = std::make_shared<downloader::WarmEngine>();
    live_ = std::make_shared<downloader::LiveSettings>(settings::SettingsStore::initial(config));
    settings_ = std::make_unique<settings::SettingsStore>(config, live_);
    dl_ = std::make_unique<downloader::Manager>(config.data_dir / "jobs.json", queue_settings());
    if (config.mode == Mode::Local) {
        subscriptions::SubscriptionSettings subs;
        subs.file = config.data_dir / "subscriptions.json";
        subs.mode = config.mode;
        // The lambda holds the address of the updater's status, so the updater must outlive the
        // subscriptions.
        const updater::UpdateStatus* status = &updater_.status();
        subs.update_pending = [status] { return status->pending().has_value(); };
        // Dereferences dl_, so the download manager has to be built by now.
        subs_ = std::make_unique<subscriptions::Subscriptions>(
            std::move(subs), std::make_shared<subscriptions::ManagerQueue>(*dl_));
    }
    conv_ = std::make_unique<converter::Converter>(
        converter::ConverterSettings::from_config(config), catalogue_);
    libreoffice_ = std::make_unique<addons::LibreOfficeAddon>(
        addons::AddonSettings::from_config(config), http_,
        std::make_shared<addons::ProcessToolRunner>());
    editor::EditorSettings editing = editor::EditorSettings::from_config(config);
    // The automatic tagger gets the same set in queue_settings(), so one end_all() at shutdown
    // covers both.
    editing.covers = covers_;
    editor_ = std::make_unique<editor::TagEditor>(std::move(editing), http_, *dl_);
}

downloader::QueueSettings Application::queue_settings() const {
    downloader::QueueSettings s;
    s.work_dir = config_.work_dir;
    s.output_dir = config_.output_dir;
    s.mode = config_.mode;
    s.video_host = config_.services.video_host;
    s.allowed_hosts = config_.services.allowed_hosts;
    s.data_dir = config_.data_dir.string();
    s.parallel = config_.max_parallel_downloads;
    s.engine_setup = engine_setup();
    s.engine_setup.warm = warm_;
    s.base = downloader::base_options(config_);
    // The warm host runs its first resolution with exactly the resolver's options, so
    // its workers inherit an engine instance ready for the resolver's calls.
    downloader::EngineOptions resolving = s.base;
    // Set on a copy, so that flat_playlist does not reach the base options of the queue.
    resolving.flat_playlist = true;
    s.engine_setup.warm_up_args =
        downloader::engine_arguments(resolving, downloader::EngineCall::Resolve);
    const updater::UpdateStatus* status = &updater_.status();
    s.update_pending = [status] { return status->pending().has_value(); };
    auto tagger = std::make_shared<downloader::AutoTagger>(songs_, http_, config_.ffmpeg, covers_);
    // The lambda owns a share of the tagger, which therefore lives as long as the queue keeps the
    // callback.
    s.auto_tag = [tagger](const nlohmann::json& info, const fs::path& file) {
        return (*tagger)(info, file);
    };
    s.live = live_;
    return s;
}

downloader::EngineSetup Application::engine_setup() const {
    downloader::EngineSetup e;
    e.python = config_.services.python;
    e.pythonpath = updater_.pythonpath();
    // Bytecode of a read-only engine folder (an installed package) goes to the data
    // folder; a writable one keeps its own, shared by every data folder.
    fs::path builtin = config_.base_dir / "engine";
    // access() gives 0 when the folder is writable, so the redirect applies only to an existing
    // folder without write permission; a missing one leaves pycache unset.
    if (fs::is_directory(builtin) && ::access(builtin.c_str(), W_OK) != 0)
        e.pycache = config_.data_dir / "pycache";
    if (fs::is_directory(config_.base_dir / ".deps" / "deno"))
        e.deno_dir = config_.base_dir / ".deps" / "deno";
    return e;
}

void Application::start_engine() {
    if (warm_) warm_->launch();
}

void Application::start_maintenance(std::function<void()> restart) {
    MaintenanceSettings settings;
    settings.mode = config_.mode;
    settings.period_seconds = config_.maintenance_period;
    // A value of 6 hours becomes 21600 seconds. idle_seconds is not set here and keeps its default
    // of 900.
    settings.ttl_seconds = config_.file_ttl_hours * 3600;
    MaintenanceHooks hooks;
    hooks.now = steady_seconds;
    // last_request_ starts at the construction time on the same steady clock, so a server without
    // requests yet counts its quiet time from there.
    hooks.last_request = [this] { return last_request_.load(); };
    const updater::UpdateStatus* status = &updater_.status();
    hooks.pending_version = [status] { return status->pending(); };
    hooks.busy = [this] {
        if (dl_->busy()) return true;
        for (const converter::Task& t : conv_->tasks()) {
            if (t.status == converter::TaskStatus::Queued ||
                t.status == converter::TaskStatus::Running)
                return true;
        }
        return false;
    };
    hooks.save_queue = [this] { dl_->save(); };
    hooks.restart = std::move(restart);
    hooks.expire_records = [this](double ttl) {
        dl_->cleanup(ttl);
        conv_->cleanup(ttl);
    };
    hooks.expire_sessions = [this](double ttl) { editor_->expire(ttl); };
    hooks.announce = [](const std::string& line) { log().info(line); };
    hooks.report = [](const std::string& line) { log().warn(line); };
    maintenance_ = std::make_unique<MaintenanceLoop>(settings, std::move(hooks));
    maintenance_->start();
}

void Application::start_subscriptions() {
    if (subs_) subs_->start();
}

void Application::on_shutdown(std::function<void()> stop) {
    std::lock_guard lock(shutdown_mutex_);
    stoppers_.push_back(std::move(stop));
}

void Application::shutdown() {
    std::vector<std::function<void()>> stoppers;
    {
        std::lock_guard lock(shutdown_mutex_);
        // Swapped out so the stops run without the mutex held, and a second shutdown() does not
        // run them again.
        stoppers.swap(stoppers_);
    }
    // First the loops that call into the managers, last registered first.
    if (maintenance_) maintenance_->stop();
    for (auto it = stoppers.rbegin(); it != stoppers.rend(); ++it) (*it)();
    if (subs_) subs_->stop();
    // A conversion that waits for the encoder probe would hold the converter's stop
    // for as long as the probe's bound: the probe ends first, its answer is empty.
    catalogue_.shutdown();
    // Then the managers: each ends its child processes and joins its threads. The
    // queue saves itself last, with running jobs still running, to continue them.
    dl_->shutdown();
    conv_->shutdown();
    // Last the owners no one else calls into.
    libreoffice_->shutdown();
    covers_->end_all();
    opener_.shutdown();
}

Application::~Application() {
    // Runs while the members still exist, so threads are joined before the objects they use are
    // destroyed.
    shutdown();
}

// Hands out addresses of members, so the application must outlive whatever holds these settings.
http::GuardSettings Application::guard() {
    return {config_.mode, &limiter_, &last_request_};
}

// The handlers capture references and pointers into this object, so the router must not be used
// after the application is gone.
http::Router Application::routes() {
    http::Router r;
    api::StateSources state{config_, *dl_,
                            [this]() -> const converter::Catalogue& { return catalogue(); },
                            updater_.status()};
    const Config& c = config_;
    api::LimitCheck check{config_.mode, &limiter_};

    r.get("/api/ads", [&c](const http::Request&) { return api::ads_for_app(c); });
    r.get("/api/config", [state](const http::Request&) { return api::get_config(state); });
    Opener& opener = opener_;
    downloader::Manager& dl = *dl_;
    // The output folders are asked for at each request, not once when the table is built.
    r.post("/api/open-folder", [&c, &opener, &dl](const http::Request& q) {
        return api::open_folder(q, c, opener, dl.output_folders());
    });
    api::add_addon_routes(r, *libreoffice_, c);
    r.post("/api/open-url",
           [&c, &opener](const http::Request& q) { return api::open_url(q, c, opener); });
    api::add_download_routes(r, *dl_, c, check, opener);
    // subs_ is null outside local mode; the routes are registered all the same and answer with a
    // refusal.
    api::add_subscription_routes(r, subs_.get(), c);
    api::add_convert_routes(r, *conv_, c, check, opener);
    api::MetaContext meta{config_, *editor_, *songs_, check, opener};
    api::add_meta_open_routes(r, meta);
    r.get("/api/img", [this](const http::Request& q) { return api::image_proxy(q, *images_); });
    r.get("/healthz", [state](const http::Request&) { return api::healthz(state); });
    api::add_meta_session_routes(r, meta);
    api::add_settings_routes(r, *settings_, c);
    return r;
}

}  // namespace velunor::app
