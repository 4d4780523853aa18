/*
 * Keeps the subscriptions of every client in memory and on disk, and feeds new list entries to the
 * download queue. Public calls arrive on the callers' threads; `create` and `check_now` hand their
 * engine work to the one worker through `on_thread`, while the worker's `loop` also makes timed
 * checks through `check_due`. A step that calls the queue copies the record, lets go of the state
 * lock, and finds the record again by id afterwards, since it may have been removed. New entries
 * move from pending to seen: saved as pending first, added to the queue, then remembered and saved
 * again.
 */
#include "subscriptions/subscriptions.h"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <future>
#include <unordered_set>

#include "core/failure.h"
#include "core/ids.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/user_error.h"
#include "downloader/options.h"
#include "subscriptions/store.h"

namespace velunor::subscriptions {

namespace {

constexpr char BUSY[] = "Der Server ist gerade ausgelastet – bitte später erneut versuchen.";
constexpr char NOT_FOUND[] = "Abo nicht gefunden";
constexpr char BAD_INTERVAL[] = "Das Prüfintervall muss zwischen 15 Minuten und 30 Tagen liegen.";
// Counted in code points, not bytes; `record_failure` cuts to it.
constexpr std::size_t MAX_ERROR = 400;

// The pointer leads into the vector, so it holds only under the state lock and until the vector
// changes. Callers search again after each unlock instead of keeping it.
Subscription* find(std::vector<Subscription>& all, const std::string& id) {
    auto it =
        std::find_if(all.begin(), all.end(), [&](const Subscription& s) { return s.id == id; });
    return it == all.end() ? nullptr : &*it;
}

const Subscription* find(const std::vector<Subscription>& all, const std::string& id) {
    auto it =
        std::find_if(all.begin(), all.end(), [&](const Subscription& s) { return s.id == id; });
    return it == all.end() ? nullptr : &*it;
}

/// The subscription of `client` with `id`; another client's counts as missing.
Subscription& owned(std::vector<Subscription>& all, const std::string& client,
                    const std::string& id) {
    Subscription* s = find(all, id);
    if (!s || s->client != client) throw UserError(ErrorKind::NotFound, NOT_FOUND);
    return *s;
}

downloader::NewJobs job_options(const Subscription& s) {
    return {.kind = s.kind, .fmt = s.fmt, .quality = s.quality, .auto_meta = s.auto_meta};
}

// Keeps order and length, so the result lines up with `urls_of` for the same entries.
std::vector<std::string> ids_of(const std::vector<PendingEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
}

std::vector<std::string> urls_of(const std::vector<PendingEntry>& entries) {
    std::vector<std::string> urls;
    for (const auto& e : entries) urls.push_back(e.url);
    return urls;
}

// All three values are checked together before the first one is written; if the check throws, the
// subscription is as it was.
void set_options(Subscription& s, std::string_view kind, std::string_view fmt,
                 std::string_view quality) {
    downloader::ValidOptions valid = downloader::valid_options(kind, fmt, quality);
    s.kind = std::string(downloader::kind_name(valid.kind));
    s.fmt = valid.fmt;
    s.quality = valid.quality;
}

}  // namespace

downloader::Listing ManagerQueue::list(const std::string& url, const std::function<bool()>& stop) {
    return dl_.list_entries(url, std::nullopt, stop);
}

void ManagerQueue::add(const std::string& client, const std::vector<std::string>& links,
                       const downloader::NewJobs& options) {
    dl_.add(client, links, options);
}

std::vector<std::string> ManagerQueue::links(const std::string& client) {
    std::vector<std::string> out;
    // A job without a link yields an empty string instead of an exception.
    for (const auto& job : dl_.list(client)) out.push_back(job.value("url", ""));
    return out;
}

Subscriptions::Subscriptions(SubscriptionSettings settings,
                             std::shared_ptr<SubscriptionQueue> queue)
    : settings_(std::move(settings)), queue_(std::move(queue)) {
    state_.write()->all = load_subscriptions(settings_.file);
}

// The worker uses the members, so it has to be joined before they go; destroying a joinable
// `std::thread` would also end the program.
Subscriptions::~Subscriptions() {
    stop();
}

void Subscriptions::start() {
    std::lock_guard lock(thread_mutex_);
    // A second start does nothing, and neither does one after `stop`: `stopping_` is not reset, so
    // a stopped object stays stopped.
    if (running_ || stopping_) return;
    running_ = true;
    thread_ = std::thread([this] { loop(); });
}

// Must not run on the worker itself, which would then join itself. A task already begun runs to
// its end; its listing learns of the stop through `stopping()`.
void Subscriptions::stop() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(thread_mutex_);
        stopping_ = true;
        // Swapped out under the lock so that the worker can't take them any more, but destroyed
        // after it is released.
        dropped.swap(tasks_);
    }
    wake_.notify_all();
    dropped.clear();  // their callers hear that the server stops
    if (thread_.joinable()) thread_.join();
}

// Takes `thread_mutex_`, which is not recursive: whoever calls the engine with this as its stop
// callback must not hold that mutex.
bool Subscriptions::stopping() const {
    std::lock_guard lock(thread_mutex_);
    return stopping_;
}

// Has three outcomes: Busy once stopping, a direct call when no worker was started, otherwise a
// queued task and a wait. A call from the worker would wait for itself, so `check` and `settle`
// don't use it.
void Subscriptions::on_thread(const Task& task) {
    std::future<void> done;
    {
        std::unique_lock lock(thread_mutex_);
        if (stopping_) throw UserError(ErrorKind::Busy, BUSY);
        if (!running_) {
            // The task may ask `stopping()`, which locks the same mutex and would deadlock here.
            lock.unlock();
            task();
            return;
        }
        // Shared because `std::function` needs a copyable callable and a promise can only be
        // moved. This local reference ends with the block, before the wait below; if it lived on,
        // dropping the task would not break the promise and the caller would wait forever.
        auto promise = std::make_shared<std::promise<void>>();
        done = promise->get_future();
        // The task may refer to the caller's locals, as those of `create` and `check_now` do: the
        // caller stays in `on_thread` until the task has run or been dropped.
        tasks_.push_back([task, promise] {
            try {
                task();
                promise->set_value();
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
    }
    wake_.notify_all();
    try {
        // Rethrows on the caller's thread whatever the task threw. A `future_error` means the
        // promise was destroyed unfulfilled, which is how `stop` drops a waiting task.
        done.get();
    } catch (const std::future_error&) {
        throw UserError(ErrorKind::Busy, BUSY);
    }
}

void Subscriptions::loop() {
    // Linux allows 15 characters for a thread name; this one has 13.
    pthread_setname_np(pthread_self(), "subscriptions");
    using steady = std::chrono::steady_clock;
    // Held at the top of each pass. Every branch that runs a task or a check releases it first and
    // takes it back before the next pass.
    std::unique_lock lock(thread_mutex_);
    // Checks the thread makes by itself begin no earlier than this; a request or a
    // change makes it look again at once, but never sooner.
    auto checks_from = steady::now() + settings_.first_delay;
    auto wake_at = checks_from;
    bool settled = false;
    while (!stopping_) {
        if (!tasks_.empty()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            // Nothing is thrown out of here: tasks from `on_thread` catch everything into their
            // promise, and those from `poke` are empty.
            task();
            lock.lock();
            // With a check finished at 100 s and 20 s of spacing, `checks_from` is 120: a task at
            // 110 sets the wake time to 120, one at 150 sets it to 150.
            wake_at = std::max(checks_from, steady::now());
            continue;
        }
        if (!settled) {
            // What a crash left pending goes to the queue before anything else.
            settled = true;
            lock.unlock();
            std::vector<std::string> ids;
            for (const auto& s : state_.read()->all)
                if (!s.pending.empty()) ids.push_back(s.id);
            for (const auto& id : ids) settle(id);
            lock.lock();
            continue;
        }
        if (steady::now() < wake_at) {
            // The predicate swallows spurious wake-ups. The loop then starts over, so a stop or a
            // task is handled before the time is looked at again.
            wake_.wait_until(lock, wake_at, [this] { return stopping_ || !tasks_.empty(); });
            continue;
        }
        lock.unlock();
        bool checked = false;
        // An exception must not leave the thread function, which would end the program. `checked`
        // stays false then, and the wait follows the due times.
        try {
            checked = check_due();
        } catch (const std::exception& e) {
            log().error("Abo-Prüfung fehlgeschlagen: {}", e.what());
        }
        // Seconds until the nearest check of a subscription that isn't paused, at most a minute.
        // Due in 12 s gives 12; overdue by 5 s gives -5, which the clamp below raises to 0.5; no
        // active subscription gives 60.
        double wait_s = 60;
        {
            double now = settings_.clock->wall();
            for (const auto& s : state_.read()->all)
                if (!s.paused) wait_s = std::min(wait_s, s.next_check - now);
        }
        lock.lock();
        // After a check only the spacing counts, not the due times: the next pass finds out for
        // itself whether another one is due.
        if (checked) {
            checks_from = steady::now() + settings_.spacing;
            wake_at = checks_from;
            continue;
        }
        // A step of the wall clock is noticed within a minute.
        auto wait = std::chrono::duration<double>(std::clamp(wait_s, 0.5, 60.0));
        wake_at = steady::now() + std::chrono::duration_cast<steady::duration>(wait);
    }
}

void Subscriptions::poke() {
    {
        std::lock_guard lock(thread_mutex_);
        if (!running_ || stopping_) return;
        // An empty task rather than a bare notify: the waiting predicate looks at `tasks_` and
        // would sleep on. Taking the task is what moves the wake time forward.
        tasks_.push_back([] {});
    }
    wake_.notify_all();
}

nlohmann::ordered_json Subscriptions::list(const std::string& client) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : state_.read()->all)
        if (s.client == client) out.push_back(s.public_view());
    return out;
}

nlohmann::ordered_json Subscriptions::create(const std::string& client,
                                             const NewSubscription& request) {
    std::string url = trim(request.url);
    // Subscriptions exist in the local program only, where every platform is allowed.
    if (!starts_with(url, "http://") && !starts_with(url, "https://"))
        throw UserError(ErrorKind::BadInput, "Keine gültigen Links");
    if (!valid_interval(request.interval_minutes))
        throw UserError(ErrorKind::BadInput, BAD_INTERVAL);
    // Compares the trimmed link as text, so two spellings of one address count as different lists.
    auto taken = [&](const std::vector<Subscription>& all) {
        return std::any_of(all.begin(), all.end(), [&](const Subscription& s) {
            return s.client == client && s.url == url;
        });
    };
    constexpr char TAKEN[] = "Dieser Link ist bereits abonniert.";
    // Answers early, without bothering the engine; the check that decides comes later, under the
    // write lock.
    if (taken(state_.read()->all)) throw UserError(ErrorKind::Conflict, TAKEN);

    nlohmann::ordered_json view;
    on_thread([&] {
        // No record exists yet, so a failure here only has to reach the caller, which `on_thread`
        // sees to.
        downloader::Listing listing = queue_->list(url, [this] { return stopping(); });
        if (!listing.playlist)
            throw UserError(ErrorKind::BadInput,
                            "Dieser Link ist keine Playlist und kein Kanal – abonnieren lassen "
                            "sich nur Listen.");
        Subscription s;
        s.id = new_id(12);
        s.client = client;
        s.url = url;
        s.name = listing.title.empty() ? url : listing.title;
        set_options(s, request.kind, request.fmt, request.quality);
        s.auto_meta = request.auto_meta;
        s.interval_minutes = static_cast<int>(request.interval_minutes);
        s.created = settings_.clock->wall();
        s.last_checked = s.created;
        // Reading the list counts as the first check. The id and the interval must be set by now,
        // as the time is worked out from both.
        s.next_check = next_check_after(s, s.created);
        std::vector<std::string> listed;
        std::unordered_set<std::string> unique;
        std::vector<PendingEntry> entries;
        // `listed` keeps the list as it came, `entries` only the first of each id: a, b, a gives
        // a, b, a and a, b, so nothing is downloaded twice.
        for (const auto& e : listing.entries) {
            listed.push_back(e.id);
            if (unique.insert(e.id).second) entries.push_back({e.id, e.url});
        }
        // Either the present entries wait as pending, or they are marked as seen at once and only
        // later ones will count as new.
        if (request.download_existing)
            s.pending = entries;
        else
            s.remember(listed, listed);
        const std::string id = s.id;
        auto forget = [&] {
            auto state = state_.write();
            auto& all = state->all;
            all.erase(std::remove_if(all.begin(), all.end(),
                                     [&](const Subscription& x) { return x.id == id; }),
                      all.end());
        };
        {
            auto state = state_.write();
            // Another request for the same link may have finished since the first look. Test and
            // insertion share one lock, so only one of them gets in.
            if (taken(state->all)) throw UserError(ErrorKind::Conflict, TAKEN);
            state->all.push_back(s);
        }
        // The pending entries have to be on disk before the queue gets them; a crash in between is
        // then made good by `settle`.
        if (!save()) {
            forget();
            throw UserError(ErrorKind::StorageFailed, downloader::SAVE_FAILED);
        }
        if (!s.pending.empty()) {
            try {
                queue_->add(client, urls_of(s.pending), job_options(s));
            } catch (const UserError&) {
                // Nothing was added: the subscription goes too, as if never asked for.
                forget();
                save();
                throw;
            }
            auto state = state_.write();
            // `remove` may have run while the queue was busy; then there is nothing left to
            // update.
            if (Subscription* kept = find(state->all, id)) {
                kept->remember(ids_of(kept->pending), listed);
                kept->pending.clear();
                kept->last_new = static_cast<int>(entries.size());
            }
        }
        save();
        auto state = state_.read();
        const Subscription* kept = find(state->all, id);
        // If the record was removed meanwhile, the caller still gets the view of what was created.
        view = kept ? kept->public_view() : s.public_view();
    });
    return view;
}

nlohmann::ordered_json Subscriptions::change(const std::string& client, const std::string& id,
                                             const SubscriptionChange& change) {
    if (change.interval_minutes && !valid_interval(*change.interval_minutes))
        throw UserError(ErrorKind::BadInput, BAD_INTERVAL);
    nlohmann::ordered_json view;
    {
        auto state = state_.write();
        Subscription& s = owned(state->all, client, id);
        double now = settings_.clock->wall();
        // Values not given are filled in from the record, so the combination is checked as a
        // whole. This goes before the other changes: if it throws, none of them has been made.
        if (change.kind || change.fmt || change.quality)
            set_options(s, change.kind.value_or(s.kind), change.fmt.value_or(s.fmt),
                        change.quality.value_or(s.quality));
        if (change.auto_meta) s.auto_meta = *change.auto_meta;
        if (change.interval_minutes) {
            s.interval_minutes = static_cast<int>(*change.interval_minutes);
            // Counted from the last check, or from creation if there was none, but never in the
            // past. Last checked at 1000 s with 60 minutes gives 4600; at 2000 s that stands, at
            // 5000 s it becomes 5000, due now.
            s.next_check =
                std::max(now, s.last_checked.value_or(s.created) + s.interval_minutes * 60.0);
        }
        if (change.paused) {
            // A subscription resumed after its time is checked soon, not all at once
            // with every other one: the thread spaces its checks.
            if (s.paused && !*change.paused) s.next_check = std::max(s.next_check, now);
            s.paused = *change.paused;
        }
        view = s.public_view();
    }
    if (!save()) throw UserError(ErrorKind::StorageFailed, downloader::SAVE_FAILED);
    poke();  // a resumed or shortened subscription may be due now
    return view;
}

void Subscriptions::remove(const std::string& client, const std::string& id) {
    {
        auto state = state_.write();
        // Called for its exception only. A check under way for this id finds no record afterwards
        // and adds nothing more.
        owned(state->all, client, id);
        auto& all = state->all;
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [&](const Subscription& s) { return s.id == id; }),
                  all.end());
    }
    if (!save()) throw UserError(ErrorKind::StorageFailed, downloader::SAVE_FAILED);
}

nlohmann::ordered_json Subscriptions::check_now(const std::string& client, const std::string& id) {
    {
        auto state = state_.write();
        // Tests the owner before waiting for the worker, as `check` itself knows only the id. A
        // paused subscription is checked too.
        owned(state->all, client, id);
    }
    on_thread([&] { check(id); });
    auto state = state_.write();
    // Looked up again because it may have been removed during the check, which gives NotFound. A
    // failed check is no exception here: it shows in the view as the record's error.
    return owned(state->all, client, id).public_view();
}

bool Subscriptions::check_due() {
    std::vector<std::string> pending;
    std::optional<std::string> due;
    {
        double now = settings_.clock->wall();
        double earliest = 0;
        for (const auto& s : state_.read()->all) {
            // Comes before the test for paused, so entries left over are added for paused
            // subscriptions as well.
            if (!s.pending.empty()) pending.push_back(s.id);
            if (s.paused || s.next_check > now) continue;
            // The one overdue longest wins; on a tie, the first in the list.
            if (!due || s.next_check < earliest) {
                due = s.id;
                earliest = s.next_check;
            }
        }
    }
    for (const auto& id : pending) settle(id);
    if (!due) return false;
    check(*due);
    return true;
}

// True also when nothing was pending or the subscription is gone.
bool Subscriptions::settle(const std::string& id) {
    Subscription copy;
    {
        auto state = state_.read();
        const Subscription* s = find(state->all, id);
        if (!s || s->pending.empty()) return true;
        copy = *s;
    }
    std::vector<std::string> queued = queue_->links(copy.client);
    std::unordered_set<std::string> present(queued.begin(), queued.end());
    std::vector<std::string> missing;
    // Pending links that already have a job are skipped: with u1 and u2 pending and u1 in the
    // queue, only u2 is added. Both count as settled below.
    for (const auto& p : copy.pending)
        if (!present.count(p.url)) missing.push_back(p.url);
    if (!missing.empty()) {
        try {
            queue_->add(copy.client, missing, job_options(copy));
        } catch (const UserError& e) {
            // The entries stay pending, so a later pass tries them again.
            record_failure(id, e.what(), e.log_text());
            save();
            return false;
        }
    }
    {
        auto state = state_.write();
        if (Subscription* s = find(state->all, id)) {
            // The second list is empty because no listing was read here.
            s->remember(ids_of(copy.pending), {});
            // Takes out only the entries this call dealt with, not the whole list.
            std::erase_if(s->pending, [&](const PendingEntry& p) {
                return std::find(copy.pending.begin(), copy.pending.end(), p) != copy.pending.end();
            });
            s->last_new = static_cast<int>(copy.pending.size());
        }
    }
    save();
    return true;
}

void Subscriptions::check(const std::string& id) {
    // An entry that a crash left pending is added first, or this check would take it
    // for one that is already known.
    if (!settle(id)) return;
    Subscription copy;
    {
        auto state = state_.read();
        const Subscription* s = find(state->all, id);
        if (!s) return;
        copy = *s;
    }
    downloader::Listing listing;
    try {
        listing = queue_->list(copy.url, [this] { return stopping(); });
    } catch (const UserError& e) {
        // The record is left untouched, so its due time stands and the check is made up for after
        // the next start.
        if (stopping()) return;  // the check did not fail; it was cut short
        record_failure(id, e.what(), e.log_text());
        save();
        return;
    } catch (const std::exception& e) {
        log().error("Abo {}: {}", id, e.what());
        // The client sees a fixed sentence; the raw text goes along only to derive the hint.
        record_failure(id, "Interner Fehler – bitte erneut versuchen.", e.what());
        save();
        return;
    }
    std::vector<std::string> listed;
    std::vector<PendingEntry> fresh;
    {
        // One insert tests both for entries seen before and for repeats within the list: with a
        // and b seen, the list c, a, c gives c once.
        std::unordered_set<std::string> known(copy.seen.begin(), copy.seen.end());
        for (const auto& e : listing.entries) {
            listed.push_back(e.id);
            if (known.insert(e.id).second) fresh.push_back({e.id, e.url});
        }
    }
    {
        auto state = state_.write();
        Subscription* s = find(state->all, id);
        if (!s) return;
        double now = settings_.clock->wall();
        s->last_checked = now;
        // Uses the live record rather than the copy, so an interval changed during the listing
        // already counts.
        s->next_check = next_check_after(*s, now);
        s->last_new = 0;
        s->error.clear();
        s->hint.clear();
        if (!listing.title.empty()) s->name = listing.title;
        s->pending = fresh;
        // With new entries the marking as seen waits until the queue has taken them; otherwise a
        // refusal would lose them for good.
        if (fresh.empty()) s->remember({}, listed);
    }
    // Written down before the queue hears of them: after a crash the entries are
    // either in the queue or still pending, never added a second time.
    if (!save()) {
        auto state = state_.write();
        if (Subscription* s = find(state->all, id)) {
            // Dropped without being marked as seen, so the next check finds them new again.
            s->pending.clear();
            s->error = downloader::SAVE_FAILED;
            s->hint = downloader::SAVE_FAILED;
        }
        return;
    }
    if (fresh.empty()) return;
    {
        auto state = state_.read();
        if (!find(state->all, id)) return;  // removed meanwhile: nothing is added
    }
    try {
        queue_->add(copy.client, urls_of(fresh), job_options(copy));
    } catch (const UserError& e) {
        {
            auto state = state_.write();
            // Unlike in `settle`, refused entries don't stay pending: they were not marked as
            // seen, and the next check lists them again.
            if (Subscription* s = find(state->all, id)) s->pending.clear();
        }
        record_failure(id, e.what(), e.log_text());
        save();
        return;
    }
    {
        auto state = state_.write();
        if (Subscription* s = find(state->all, id)) {
            s->remember(ids_of(fresh), listed);
            s->pending.clear();
            s->last_new = static_cast<int>(fresh.size());
        }
    }
    save();
}

void Subscriptions::record_failure(const std::string& id, const std::string& error,
                                   std::string_view raw) {
    // The hint is worked out before the state lock is taken, as `update_pending` is a callback
    // from outside. Without raw text the error sentence itself is explained.
    const FailureContext context{.mode = settings_.mode,
                                 .update_pending = settings_.update_pending()};
    std::string hint =
        explain_failure(raw.empty() ? std::string_view(error) : raw, Work::Download, context).hint;
    auto state = state_.write();
    Subscription* s = find(state->all, id);
    if (!s) return;
    double now = settings_.clock->wall();
    s->error = cut_code_points(error, MAX_ERROR);
    s->hint = std::move(hint);
    s->last_checked = now;
    s->last_new = 0;
    // A failure waits the full interval like a success; there is no quicker retry.
    s->next_check = next_check_after(*s, now);
}

double Subscriptions::next_check_after(const Subscription& s, double now) const {
    // Subscriptions made together are not all due together: each is a little late by
    // its own, fixed amount (up to a tenth of its interval, at most ten minutes).
    double interval = s.interval_minutes * 60.0;
    // 15 minutes are 900 s, a tenth is 90, so the offset is 0 to 89 s. Two days would give 17280,
    // cut to 600, so 0 to 599 s.
    auto spread = static_cast<std::size_t>(std::min(interval / 10, 600.0));
    // Below ten seconds of interval the spread is 0, and the remainder would divide by zero.
    double offset = spread ? static_cast<double>(std::hash<std::string>{}(s.id) % spread) : 0;
    return now + interval + offset;
}

bool Subscriptions::save() noexcept {
    try {
        std::vector<Subscription> snapshot;
        std::uint64_t seq = 0;
        {
            auto state = state_.write();
            // Number and copy are taken under one lock, so a higher number always means a newer
            // state. The lock ends before the disk work, and a slow write holds up only other
            // writers.
            seq = ++state->snapshot_seq;
            snapshot = state->all;
        }
        std::lock_guard writing(write_mutex_);
        // If snapshot 6 gets to the disk before 5, the late 5 is skipped instead of overwriting
        // it, and counts as saved because 6 contains its changes.
        if (seq < written_seq_) return true;  // a newer snapshot is on disk already
        save_subscriptions(settings_.file, snapshot);
        // Set only after a successful write, so a failed newer snapshot does not keep an older one
        // from being written.
        written_seq_ = seq;
        return true;
    } catch (const std::exception& e) {
        log().error("Abos nicht gespeichert ({}): {}", settings_.file.string(), e.what());
    } catch (...) {
        log().error("Abos nicht gespeichert ({})", settings_.file.string());
    }
    return false;
}

}  // namespace velunor::subscriptions
