#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/mode.h"
#include "downloader/manager.h"
#include "subscriptions/subscription.h"

namespace velunor::subscriptions {

/// What subscriptions need of the download queue. The program's is the queue manager
/// (`ManagerQueue`); tests hand in a scripted one.
class SubscriptionQueue {
  public:
    virtual ~SubscriptionQueue() = default;
    /// The entries of the list at `url`, read without downloading. Throws UserError
    /// with the German sentence of the failure; `stop` ends the call early.
    virtual downloader::Listing list(const std::string& url, const std::function<bool()>& stop) = 0;
    /// Adds the links as downloads of `client`, as pasted links are. Throws UserError;
    /// nothing is added then.
    virtual void add(const std::string& client, const std::vector<std::string>& links,
                     const downloader::NewJobs& options) = 0;
    /// The links of the client's jobs in the queue now.
    virtual std::vector<std::string> links(const std::string& client) = 0;
};

/// The download queue itself, reached through its ordinary operations.
class ManagerQueue final : public SubscriptionQueue {
  public:
    explicit ManagerQueue(downloader::Manager& dl) : dl_(dl) {}
    downloader::Listing list(const std::string& url, const std::function<bool()>& stop) override;
    void add(const std::string& client, const std::vector<std::string>& links,
             const downloader::NewJobs& options) override;
    std::vector<std::string> links(const std::string& client) override;

  private:
    downloader::Manager& dl_;
};

/// A new subscription as the client asks for it.
struct NewSubscription {
    std::string url;
    std::string kind = "audio";
    std::string fmt = "mp3";
    std::string quality = "320";
    bool auto_meta = true;
    long long interval_minutes = DEFAULT_INTERVAL_MINUTES;
    /// The entries the list has now are downloaded too; else only later ones are.
    bool download_existing = false;
};

/// A change of a subscription; members left empty stay as they are.
struct SubscriptionChange {
    std::optional<bool> paused;
    std::optional<long long> interval_minutes;
    std::optional<std::string> kind, fmt, quality;
    std::optional<bool> auto_meta;
};

struct SubscriptionSettings {
    std::filesystem::path file;  ///< subscriptions.json
    Mode mode = Mode::Local;
    /// Wall time for the records (last and next check outlive the process); the
    /// steady clock is not used.
    std::shared_ptr<const Clock> clock = Clock::system();
    /// The thread's rest after a start and between two checks it makes by itself, so
    /// that many subscriptions due at once are checked one after the other over time.
    std::chrono::milliseconds first_delay{std::chrono::seconds(30)};
    std::chrono::milliseconds spacing{std::chrono::seconds(20)};
    std::function<bool()> update_pending = [] { return false; };
};

/// The subscriptions of every client and the thread that checks them. A check lists
/// the subscription's link through the queue, writes the entries it has not seen down
/// as pending and saves, and only then adds them to the queue with the subscription's
/// options and client; after a crash in between, a pending entry whose job is not in
/// the queue is added then, so an entry is never added twice. Every engine call runs
/// on the thread, one at a time; the records' lock is never held across an engine
/// call, a queue operation or disk work. Failures of a check stay on the subscription
/// as `error` and German `hint`.
class Subscriptions {
  public:
    /// Loads the file (see `load_subscriptions`); starts no thread.
    Subscriptions(SubscriptionSettings settings, std::shared_ptr<SubscriptionQueue> queue);
    ~Subscriptions();
    Subscriptions(const Subscriptions&) = delete;
    Subscriptions& operator=(const Subscriptions&) = delete;

    /// Starts the thread; first it adds what a crash left pending.
    void start();
    /// Ends an engine call under way, drops waiting requests (their callers get
    /// UserError Busy) and joins the thread. Safe to call more than once.
    void stop();

    nlohmann::ordered_json list(const std::string& client) const;
    /// Reads the list once (on the thread, waiting for it) and keeps its entries as
    /// seen, or adds them with `download_existing`. UserError: a link that is no web
    /// link or no list (400), already subscribed (409), the engine's failure (400).
    nlohmann::ordered_json create(const std::string& client, const NewSubscription& request);
    /// UserError 404 "Abo nicht gefunden" for an id of another client or none.
    nlohmann::ordered_json change(const std::string& client, const std::string& id,
                                  const SubscriptionChange& change);
    void remove(const std::string& client, const std::string& id);
    /// Checks at once (on the thread, waiting for it) and answers the result.
    nlohmann::ordered_json check_now(const std::string& client, const std::string& id);

    /// One step of the thread: adds what was left pending, then checks the first
    /// subscription that is due and not paused. True when one was checked.
    bool check_due();

    /// The saved file's place, for tests.
    const std::filesystem::path& file() const { return settings_.file; }

  private:
    struct State {
        std::vector<Subscription> all;
        std::uint64_t snapshot_seq = 0;
    };
    using Task = std::function<void()>;

    /// Runs `task` on the thread and waits for it; without a thread, here.
    void on_thread(const Task& task);
    void loop();
    /// Makes the thread look at the due times again.
    void poke();
    /// Adds entries a crash left pending. False when the queue refused them.
    bool settle(const std::string& id);
    void check(const std::string& id);
    void record_failure(const std::string& id, const std::string& error, std::string_view raw);
    /// Writes the file; false after a failure, which is logged.
    bool save() noexcept;
    double next_check_after(const Subscription& s, double now) const;
    bool stopping() const;

    SubscriptionSettings settings_;
    std::shared_ptr<SubscriptionQueue> queue_;
    Guarded<State> state_;

    std::mutex write_mutex_;  ///< the right to write the file; never waits for `state_`
    std::uint64_t written_seq_ = 0;

    mutable std::mutex thread_mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velunor::subscriptions
