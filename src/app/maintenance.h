#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/mode.h"

namespace velunor::app {

/// What one maintenance pass looks at and acts on. Each is a plain function so
/// that a pass runs in a test against fakes, at any moment of a made-up clock.
struct MaintenanceHooks {
    /// Seconds on a steady clock: the quiet time before a restart is an age, which a
    /// step of the system clock must neither shorten nor stretch.
    std::function<double()> now;
    std::function<double()> last_request;  ///< time of the latest API request, on `now`'s clock
    std::function<std::optional<std::string>()>
        pending_version;         ///< a downloaded engine waiting for a start
    std::function<bool()> busy;  ///< downloads or conversions still have work ahead
    std::function<void()> save_queue;
    std::function<void()> restart;                    ///< ends the process at once with exit code 0
    std::function<void(double ttl)> expire_records;   ///< finished downloads and conversions
    std::function<void(double ttl)> expire_sessions;  ///< tag-editor sessions
    std::function<void(const std::string&)> announce;  ///< the restart, at level INFO
    std::function<void(const std::string&)> report;    ///< a failed step, at level WARNING
};

struct MaintenanceSettings {
    Mode mode = Mode::Local;
    double period_seconds = 600;
    double ttl_seconds = 21600;
    /// Quiet time after which a pending engine update may restart the server.
    double idle_seconds = 900;
};

/// The maintenance loop: every period, in server mode, brings a pending engine
/// version into use by restarting when nobody is served and nothing runs, and
/// expires old downloads and conversions with their files; in every mode it ends
/// old tag-editor sessions. The loop sleeps first. A failing step is logged and the
/// loop carries on with the next pass.
class MaintenanceLoop {
  public:
    MaintenanceLoop(MaintenanceSettings settings, MaintenanceHooks hooks);
    ~MaintenanceLoop();
    MaintenanceLoop(const MaintenanceLoop&) = delete;
    MaintenanceLoop& operator=(const MaintenanceLoop&) = delete;

    /// One pass, at once.
    void run_pass();

    /// Starts the loop on its own thread; `stop` wakes it and joins it.
    void start();
    void stop();

  private:
    void loop();
    void attempt(const char* step, const std::function<void()>& action);

    MaintenanceSettings settings_;
    MaintenanceHooks hooks_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velunor::app
