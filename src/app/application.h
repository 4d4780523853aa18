#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "addons/libreoffice_addon.h"
#include "app/maintenance.h"
#include "converter/catalogue.h"
#include "converter/converter.h"
#include "core/config.h"
#include "core/http_client.h"
#include "core/opener.h"
#include "downloader/manager.h"
#include "editor/tag_editor.h"
#include "http/router.h"
#include "http/server.h"
#include "lookup/image_proxy.h"
#include "lookup/song_lookup.h"
#include "security/rate_limiter.h"
#include "settings/settings_store.h"
#include "subscriptions/subscriptions.h"
#include "updater/updater.h"

namespace velunor::app {

/// The application: its long-lived objects, built in the fixed set-up order, and
/// the route table in the order in which routes are tried. Built after the
/// configuration is set and the engine is activated.
class Application {
  public:
    Application(const Config& config, updater::Updater& updater);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// The routes in table order; the static interface comes after them in the server.
    http::Router routes();

    /// The guard's view of the application.
    http::GuardSettings guard();

    const converter::Catalogue& catalogue() const { return catalogue_; }
    /// Stops all background work in a fixed order: the maintenance loop, then the
    /// stops registered with `on_shutdown` (last registered first), the subscription
    /// thread (which adds to the queue), then the encoder
    /// probe, the download queue (engine calls end without touching their jobs; the
    /// saved queue continues them at the next start) and the conversion manager, then
    /// the add-on installer and the opener. Each ends every child process it started
    /// and joins its threads; what the opener showed stays open. Safe to call more
    /// than once.
    void shutdown();
    /// Registers the stop of a background thread that calls into the managers (the
    /// updater's, for one); it runs, and must have joined its thread, before they stop.
    void on_shutdown(std::function<void()> stop);
    downloader::Manager& dl() { return *dl_; }
    converter::Converter& conv() { return *conv_; }
    editor::TagEditor& editor() { return *editor_; }

    /// How the engine program is started (interpreter, load path, caches), without
    /// the queue's interpreter started ahead.
    downloader::EngineSetup engine_setup() const;

    /// Starts the warm engine host in the background, so that the first download
    /// finds it ready. Called once the server listens: the host's import of the
    /// engine then takes no time from the start. Without a warm engine, nothing.
    void start_engine();

    /// Starts the maintenance loop. `restart` ends the process for an engine update;
    /// the program's own is `std::_Exit(0)`.
    void start_maintenance(std::function<void()> restart);

    /// Starts the thread that checks subscriptions (local program only).
    void start_subscriptions();

  private:
    downloader::QueueSettings queue_settings() const;

    const Config& config_;
    updater::Updater& updater_;
    RateLimiter limiter_;
    std::atomic<double> last_request_;
    // ffmpeg is asked for its encoders once, on a thread of its own, so the server
    // answers before the probe is done; the first reader of the catalogue waits.
    converter::Catalogue catalogue_;
    // The song look-up and the image proxy share one HTTP client. The queue's
    // tagging holds them by shared pointer, so they outlive its last worker.
    std::shared_ptr<HttpClient> http_ = std::make_shared<CurlHttpClient>(
        config_.services.allow_private_addresses ? PrivateAddresses::Allowed
                                                 : PrivateAddresses::Refused);
    std::shared_ptr<lookup::SongLookup> songs_ = std::make_shared<lookup::SongLookup>(
        http_, lookup::CatalogueSettings::from_config(config_));
    std::unique_ptr<lookup::ImageProxy> images_ =
        std::make_unique<lookup::ImageProxy>(http_, config_.services.cover_hosts);
    /// The queue's warm engine processes; none when engine calls start cold.
    std::shared_ptr<downloader::WarmEngine> warm_;
    /// What the settings dialog changes, read by every new download.
    std::shared_ptr<downloader::LiveSettings> live_;
    std::unique_ptr<settings::SettingsStore> settings_;
    std::unique_ptr<downloader::Manager> dl_;
    /// Channels and playlists that add their new entries to `dl_`; local mode only.
    std::unique_ptr<subscriptions::Subscriptions> subs_;
    std::unique_ptr<converter::Converter> conv_;
    std::unique_ptr<addons::LibreOfficeAddon> libreoffice_;
    std::unique_ptr<editor::TagEditor> editor_;
    std::unique_ptr<MaintenanceLoop> maintenance_;
    // Shows folders and pages on the user's desktop for the local-only routes.
    Opener opener_;
    /// Cover conversions of the tag editor and the automatic tagging.
    std::shared_ptr<ChildSet> covers_ = std::make_shared<ChildSet>("covers");
    std::mutex shutdown_mutex_;
    std::vector<std::function<void()>> stoppers_;
};

}  // namespace velunor::app
