/*
 * Runs periodic upkeep on one thread that another can stop. The loop alternates between waiting on
 * a condition variable and a pass. A pass reaches the application only through the hooks, each
 * step inside a guard that turns an exception into a report, so a failed step leaves the following
 * ones to run.
 */
#include "app/maintenance.h"

#include <pthread.h>

#include <chrono>
#include <exception>

namespace velunor::app {

MaintenanceLoop::MaintenanceLoop(MaintenanceSettings settings, MaintenanceHooks hooks)
    : settings_(settings), hooks_(std::move(hooks)) {}

MaintenanceLoop::~MaintenanceLoop() {
    stop();
}

void MaintenanceLoop::attempt(const char* step, const std::function<void()>& action) {
    std::string failure;
    try {
        action();
        return;
    } catch (const std::exception& e) {
        failure = std::string("Wartung: ") + step + " fehlgeschlagen: " + e.what();
    } catch (...) {
        failure = std::string("Wartung: ") + step + " fehlgeschlagen";
    }
    // The report is the last thing that could throw here; the loop outlives it too.
    try {
        if (hooks_.report) hooks_.report(failure);
    } catch (...) {
    }
}

void MaintenanceLoop::run_pass() {
    if (settings_.mode == Mode::Server) {
        attempt("Neustart für das Engine-Update", [this] {
            std::optional<std::string> pending = hooks_.pending_version();
            if (!pending || hooks_.busy()) return;
            // At the default, exactly 900 quiet seconds still count as in use; the restart needs
            // more.
            if (hooks_.now() - hooks_.last_request() <= settings_.idle_seconds) return;
            if (hooks_.announce) {
                hooks_.announce("Neustart, um die Engine-Version " + *pending + " zu aktivieren");
            }
            // The restart ends the process at once, so the queue has to be saved before it.
            hooks_.save_queue();
            hooks_.restart();
        });
        attempt("Aufräumen alter Downloads und Umwandlungen",
                [this] { hooks_.expire_records(settings_.ttl_seconds); });
    }
    attempt("Aufräumen alter Tag-Sitzungen",
            [this] { hooks_.expire_sessions(settings_.ttl_seconds); });
}

void MaintenanceLoop::loop() {
    auto period = std::chrono::duration<double>(settings_.period_seconds);
    std::unique_lock lock(mutex_);
    while (true) {
        // True means a stop was asked for, even if the notification came during a pass, because
        // the flag is tested before sleeping; false means a full period went by.
        if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
        lock.unlock();
        run_pass();
        lock.lock();
    }
}

void MaintenanceLoop::start() {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "maintenance");
        loop();
    });
}

void MaintenanceLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A thread cannot join itself, so a stop() called from within a pass returns without waiting.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace velunor::app
