/*
 * Moves download jobs through their states and numbers the changes so that pollers can fetch
 * differences. Jobs live in a map by id, their sequence in a separate vector; both must hold the
 * same ids, since walks over the order look jobs up with a throwing `at`. A step on one job goes
 * through `edit`, which moves the revision and stamps job and client before the fields change.
 * Bulk steps move the revision once, then use `put` and `take_out` and repair the order
 * themselves. Stopping a running job takes two calls: a request is stored in `stop`, and `stopped`
 * later turns it into a status.
 */
#include "downloader/job_table.h"

#include <algorithm>
#include <iterator>

#include "downloader/rules.h"

namespace velunor::downloader {

const Job* JobTable::find(const std::string& id) const {
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : &it->second;
}

const Job* JobTable::owned(const std::string& client, const std::string& id) const {
    const Job* job = find(id);
    return job && job->client == client ? job : nullptr;
}

// Stamps before the caller writes, so a call that then changes nothing still makes pollers fetch
// the job. Steps that may refuse therefore look with `find` first. The pointer stays good until
// the job is erased; adding other jobs does not move it.
Job* JobTable::edit(const std::string& id) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return nullptr;
    changed();
    stamps_[id] = revision_;
    clients_.mark(it->second.client, revision_);
    return &it->second;
}

std::uint64_t JobTable::stamp(const std::string& id) const {
    auto it = stamps_.find(id);
    // 0 cannot be a real stamp: the revision starts at 0 and moves before a job is put in.
    return it == stamps_.end() ? 0 : it->second;
}

// The caller must have called `changed()` first, or the job gets a stamp that pollers already
// know.
void JobTable::put(Job job) {
    std::string id = job.id;
    stamps_[id] = revision_;
    auto old = jobs_.find(id);
    if (old == jobs_.end()) {
        clients_.entered(job.client, revision_);
    } else {
        // A job put over an existing id may belong to another client, so the old owner is signed
        // off as well.
        clients_.left(old->second.client, revision_);
        clients_.entered(job.client, revision_);
    }
    jobs_.insert_or_assign(std::move(id), std::move(job));
}

void JobTable::take_out(const std::string& id) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    // Copies id and client before the job is erased; `removed_since` needs the owner later, when
    // the job can no longer be asked.
    departed_.push_back({id, it->second.client, revision_});
    clients_.left(it->second.client, revision_);
    if (departed_.size() > REMOVAL_LOG) {
        // The floor rises to the dropped entry's revision, as others with that number may still be
        // logged. After dropping one of revision 7, a poller at 7 is still served, one at 6 is
        // not.
        departed_floor_ = departed_.front().revision;
        departed_.pop_front();
    }
    stamps_.erase(id);
    jobs_.erase(it);
}

// With logged revisions 5, 7, 7, 9, `since` 5 and `until` 7, the walk from the back stops at the
// first 7 and the two 7s are looked at. An empty list means that none of the client's jobs left,
// unlike `nullopt`, which means that the log cannot tell.
std::optional<std::vector<std::string>> JobTable::removed_since(const std::string& client,
                                                                std::uint64_t since,
                                                                std::uint64_t until) const {
    if (since < departed_floor_) return std::nullopt;
    // The log is in revision order: only its tail can be newer than `since`.
    auto from = departed_.end();
    while (from != departed_.begin() && std::prev(from)->revision > since) --from;
    std::vector<std::string> ids;
    for (auto it = from; it != departed_.end() && it->revision <= until; ++it) {
        if (it->client == client) ids.push_back(it->id);
    }
    return ids;
}

void JobTable::touch(const std::vector<std::string>& ids) {
    bool moved = false;
    for (const auto& id : ids) {
        if (!jobs_.count(id)) continue;
        // Moves the revision at the first known id, so all touched jobs share one new number.
        if (!moved) changed();
        moved = true;
        stamps_[id] = revision_;
        clients_.mark(jobs_.at(id).client, revision_);
    }
}

// A copy, so it may be kept while the table changes, unlike the reference from `client_order`.
std::vector<std::string> JobTable::own_list(const std::string& client) const {
    std::vector<std::string> own;
    for (const auto& id : order_) {
        if (jobs_.at(id).client == client) own.push_back(id);
    }
    return own;
}

// Rebuilds the lists of all clients when the order stamp differs from the cached one. Although
// `const`, it writes the cache, so readers must not call it side by side. The returned reference
// may dangle once a later call rebuilds.
const std::vector<std::string>& JobTable::client_order(const std::string& client) const {
    if (by_client_at_ != order_stamp_) {
        by_client_.clear();
        for (const auto& id : order_) by_client_[jobs_.at(id).client].push_back(id);
        by_client_at_ = order_stamp_;
    }
    static const std::vector<std::string> none;
    auto it = by_client_.find(client);
    return it == by_client_.end() ? none : it->second;
}

bool JobTable::held_back(const std::string& id) const {
    return clearing_.count(id) || superseded_.count(id);
}

void JobTable::erase(const std::string& id) {
    if (!jobs_.count(id)) return;
    // Moves first, so the departure is logged above what pollers already know and `removed_since`
    // finds it.
    changed();
    take_out(id);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    order_stamp_ = revision_;
}

void JobTable::add(Job job) {
    changed();
    order_.push_back(job.id);
    order_stamp_ = revision_;
    put(std::move(job));
}

// Appends like `add`, so saved jobs must be restored in their saved order.
bool JobTable::restore(Job job) {
    job.stop.reset();
    // Taken before the status is overwritten, as the return value reports the state found in the
    // record.
    bool interrupted = is_active(job.status);
    if (interrupted) {
        job.status = JobStatus::Queued;
    } else if (job.status == JobStatus::Resolving) {
        // Not resolved again: it downloads later from its link as it stands.
        job.status = job.hold ? JobStatus::Ready : JobStatus::Queued;
    }
    add(std::move(job));
    return interrupted;
}

void JobTable::drop(const std::string& id) {
    erase(id);
}

Ending JobTable::remove(const std::string& id) {
    Job* job = edit(id);
    if (!job) return Ending::Unchanged;
    Ending ending = Ending::ClearWork;
    if (is_active(job->status)) {
        // The worker notices the job is gone and deletes its folder when stopped.
        job->stop = StopRequest::Cancel;
        ending = Ending::StopAsked;
    } else if (job->status == JobStatus::Done) {
        ending = Ending::KeepsFiles;
    } else {
        // The mark outlives the job and stays until `cleared` is called with this id.
        mark_clearing(id);
    }
    erase(id);
    return ending;
}

void JobTable::clear_finished(const std::string& client) {
    std::vector<std::string> kept, gone;
    for (const auto& id : order_) {
        const Job& job = jobs_.at(id);
        (job.client == client && allows(job, Action::Clear) ? gone : kept).push_back(id);
    }
    if (gone.empty()) return;
    changed();
    // The ids in `gone` are copies, so taking jobs out cannot disturb the list being walked.
    for (const auto& id : gone) take_out(id);
    order_ = std::move(kept);
    order_stamp_ = revision_;
}

JobTable::Expired JobTable::expire(double max_age_s, double now) {
    Expired expired;
    std::vector<std::string> kept;
    for (const auto& id : order_) {
        const Job& job = jobs_.at(id);
        // With a `max_age_s` of 3600 and `now` at 10000, a job finished at 6000 is 4000 old and
        // leaves; one finished at 6400 is exactly 3600 old and stays. Without an end time the
        // creation time counts, so jobs that wait or are paused expire too.
        double since = job.finished.value_or(job.created);
        if (now - since > max_age_s && !is_active(job.status)) {
            if (!job.filepath.empty()) expired.files.push_back(job.filepath);
            expired.ids.push_back(id);
        } else {
            kept.push_back(id);
        }
    }
    if (expired.ids.empty()) return expired;
    changed();
    for (const auto& id : expired.ids) {
        mark_clearing(id);
        take_out(id);
    }
    order_ = std::move(kept);
    order_stamp_ = revision_;
    return expired;
}

void JobTable::expand(const std::string& id, std::vector<Job> entries) {
    auto at = std::find(order_.begin(), order_.end(), id);
    // The playlist may have left meanwhile; its entries are then discarded.
    if (at == order_.end()) return;
    changed();
    std::vector<std::string> ids;
    for (auto& job : entries) {
        ids.push_back(job.id);
        put(std::move(job));
    }
    at = order_.erase(at);
    // Erasing yields the position after the playlist, so [a, P, b] with entries x and y becomes
    // [a, x, y, b]. Entries and departure share one revision, so a poller learns of both together.
    order_.insert(at, ids.begin(), ids.end());
    take_out(id);
    mark_clearing(id);
    order_stamp_ = revision_;
}

void JobTable::set_options(const std::string& id, const ValidOptions& options) {
    Job* job = edit(id);
    if (!job) return;
    job->kind = options.kind;
    job->fmt = options.fmt;
    job->quality = options.quality;
}

void JobTable::discard_partial(const std::string& id) {
    Job* job = edit(id);
    if (!job) return;
    // `held_back` keeps workers off the job until `cleared`, so a new run cannot write into a
    // folder that is being deleted.
    mark_clearing(id);
    job->progress = 0;
}

void JobTable::start(const std::string& id, std::optional<bool> auto_meta) {
    Job* job = edit(id);
    if (!job) return;
    if (auto_meta) job->auto_meta = *auto_meta;
    job->hold = false;
    // A job still resolving keeps its status; with `hold` now false, `resolved` queues it instead
    // of making it `Ready`.
    if (job->status == JobStatus::Ready) job->status = JobStatus::Queued;
}

bool JobTable::pause(const std::string& id) {
    const Job* found = find(id);
    if (!found || !allows(*found, Action::Pause)) return false;
    Job* job = edit(id);
    if (is_active(job->status)) {
        // The status stays active until the worker calls `stopped`; a job without a worker is
        // paused at once.
        job->stop = StopRequest::Pause;
    } else {
        job->status = JobStatus::Paused;
    }
    return true;
}

bool JobTable::resume(const std::string& id) {
    const Job* found = find(id);
    if (!found) return false;
    JobStatus s = found->status;
    // A finished job is refused here; `forget_missing_file` must first turn it into a paused one.
    if (s != JobStatus::Paused && s != JobStatus::Error && s != JobStatus::Cancelled) return false;
    Job* job = edit(id);
    // A folder mark from an earlier cancel is left in place, so the job may be queued and still
    // wait for `cleared`.
    job->status = JobStatus::Queued;
    job->error.clear();
    job->hint.clear();
    job->stop.reset();
    job->hold = false;
    return true;
}

void JobTable::forget_missing_file(const std::string& id, const std::string& path) {
    const Job* found = find(id);
    // Comparing the path catches a `rename_file` that came after the caller looked at the disk.
    if (!found || found->status != JobStatus::Done || found->filepath != path) return;
    Job* job = edit(id);
    job->progress = 0;
    job->filepath.clear();
    job->filename.clear();
    job->status = JobStatus::Paused;
}

Ending JobTable::cancel(const std::string& id) {
    const Job* found = find(id);
    if (!found || !allows(*found, Action::Cancel)) return Ending::Unchanged;
    Job* job = edit(id);
    if (is_active(job->status)) {
        // Replaces a pending pause, so the later request wins.
        job->stop = StopRequest::Cancel;  // the worker cleans up when it has stopped
        return Ending::StopAsked;
    }
    job->status = JobStatus::Cancelled;
    job->progress = 0;
    // A failed job that is cancelled has no failure to tell any more.
    job->error.clear();
    job->hint.clear();
    mark_clearing(id);
    return Ending::ClearWork;
}

void JobTable::reorder(const std::string& client, const std::vector<std::string>& own) {
    // The predicate tells which places in the global order belong to this client; just this client
    // is marked below, so the other clients' jobs must keep their sequence among themselves.
    apply_own_order(order_, own,
                    [&](const std::string& id) { return jobs_.at(id).client == client; });
    changed();
    order_stamp_ = revision_;
    clients_.mark(client, revision_);
}

void JobTable::rename_file(const std::string& id, const std::string& path,
                           const std::string& name) {
    Job* job = edit(id);
    if (!job) return;
    job->filepath = path;
    job->filename = name;
}

void JobTable::resolved(const std::string& id, ItemInfo info, std::optional<Failure> refusal) {
    Job* job = edit(id);
    if (!job) return;
    // Metadata is stored even if the job was paused or cancelled meanwhile; status and refusal are
    // applied further down to a job still resolving.
    job->title = info.title.empty() ? job->url : std::move(info.title);
    job->uploader = std::move(info.uploader);
    job->thumbnail = std::move(info.thumbnail);
    job->duration = info.duration;
    job->site = std::move(info.site);
    if (job->status != JobStatus::Resolving) return;  // paused or cancelled meanwhile
    if (refusal) {
        job->status = JobStatus::Error;
        job->error = std::move(refusal->error);
        job->hint = std::move(refusal->hint);
    } else {
        job->status = job->hold ? JobStatus::Ready : JobStatus::Queued;
    }
}

void JobTable::fail(const std::string& id, Failure failure) {
    const Job* found = find(id);
    // A job paused or cancelled before the failure arrived keeps that status.
    if (!found || !(found->status == JobStatus::Resolving || is_active(found->status))) return;
    Job* job = edit(id);
    job->status = JobStatus::Error;
    job->phase.clear();
    job->error = std::move(failure.error);
    job->hint = std::move(failure.hint);
}

void JobTable::begin_run(const std::string& id) {
    Job* job = edit(id);
    if (!job) return;
    job->status = JobStatus::Running;
    job->stop.reset();
    job->error.clear();
    job->hint.clear();
    job->phase = "Starte";
}

void JobTable::progress(const std::string& id, const Progress& progress) {
    // A late report for a removed job is dropped, as `edit` then returns null.
    if (Job* job = edit(id)) apply_progress(*job, progress);
}

void JobTable::processing(const std::string& id, std::string phase) {
    Job* job = edit(id);
    if (!job) return;
    job->status = JobStatus::Processing;
    // Speed and remaining time describe the download and would stand still during processing.
    job->speed.reset();
    job->eta.reset();
    job->phase = std::move(phase);
}

void JobTable::finishing(const std::string& id, const std::string& title, std::string phase) {
    Job* job = edit(id);
    if (!job) return;
    job->status = JobStatus::Processing;
    job->progress = 100;
    // Fills a gap only: a title set by `resolved`, even the link it falls back to, is kept.
    if (job->title.empty()) job->title = title;
    if (!phase.empty()) job->phase = std::move(phase);
}

void JobTable::tagged(const std::string& id, nlohmann::ordered_json meta,
                      std::optional<Failure> failure) {
    Job* job = edit(id);
    if (!job) return;
    job->meta = std::move(meta);
    // A failure here leaves the status alone, and `finish` does not clear the text, so a job can
    // end `Done` and still show an error.
    if (failure) {
        job->error = std::move(failure->error);
        job->hint = std::move(failure->hint);
    }
}

void JobTable::finish(const std::string& id, const std::string& path, const std::string& name,
                      double when) {
    Job* job = edit(id);
    if (!job) return;
    job->filepath = path;
    job->filename = name;
    job->status = JobStatus::Done;
    job->phase.clear();
    // `expire` measures the job's age from this time.
    job->finished = when;
}

// Reads the pending request before resetting it. A cancel does not mark the folder by itself; the
// caller has to pass `Folder::Clear`. A pause keeps the progress, while the other two requests set
// it to 0.
void JobTable::stopped(const std::string& id, Folder folder) {
    Job* job = edit(id);
    if (!job) return;
    if (folder == Folder::Clear) mark_clearing(id);
    if (job->stop == StopRequest::Cancel) {
        job->status = JobStatus::Cancelled;
        job->progress = 0;
    } else if (job->stop == StopRequest::Replace) {
        // Waits for its entries; no worker takes it meanwhile.
        job->status = JobStatus::Queued;
        job->progress = 0;
    } else {
        job->status = JobStatus::Paused;
    }
    job->stop.reset();
    job->phase.clear();
    job->speed.reset();
    job->eta.reset();
}

void JobTable::run_ended(const std::string& id) {
    const Job* found = find(id);
    // Leaves early when both are empty, so that pollers are not sent an unchanged job.
    if (!found || (!found->speed && !found->eta)) return;
    Job* job = edit(id);
    job->speed.reset();
    job->eta.reset();
}

void JobTable::supersede(const std::string& id) {
    superseded_.insert(id);
    Job* job = edit(id);
    // A pause or cancel already asked for wins over the replacement. The mark above is set even
    // then, and `superseded_done` has to lift it.
    if (job && !job->stop) job->stop = StopRequest::Replace;
}

void JobTable::superseded_done(const std::string& id) {
    superseded_.erase(id);
}

// Moves no revision, as the marks are not part of the job records.
void JobTable::cleared(const std::vector<std::string>& ids) {
    for (const auto& id : ids) clearing_.erase(id);
}

}  // namespace velunor::downloader
