// The operations through which users steer their downloads.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "core/files.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/user_error.h"
#include "downloader/manager.h"
#include "downloader/options.h"
#include "downloader/refused_links.h"
#include "downloader/rules.h"
#include "security/limits.h"
#include "security/url_policy.h"

namespace velunor::downloader {

namespace fs = std::filesystem;

namespace {

constexpr char NOT_FOUND[] = "Download nicht gefunden";
// Shared by three refusals in `add`: a failed disk check, a stopping server and the overall job
// limit.
constexpr char BUSY[] = "Der Server ist gerade ausgelastet – bitte später erneut versuchen.";

}  // namespace

// The words must match exactly; for anything else the caller gets nothing and decides how to
// refuse.
std::optional<BulkAction> parse_bulk_action(std::string_view text) {
    if (text == "start") return BulkAction::Start;
    if (text == "pause") return BulkAction::Pause;
    if (text == "resume") return BulkAction::Resume;
    if (text == "retry") return BulkAction::Retry;
    if (text == "cancel") return BulkAction::Cancel;
    if (text == "clear") return BulkAction::Clear;
    return std::nullopt;
}

std::optional<MoveTarget> parse_move_target(std::string_view text) {
    if (text == "top") return MoveTarget::Top;
    if (text == "bottom") return MoveTarget::Bottom;
    if (text == "up") return MoveTarget::Up;
    if (text == "down") return MoveTarget::Down;
    return std::nullopt;
}

// Whom a job counts against when `next` shares out the workers. Jobs without an address count by
// client, otherwise they would all fall under one empty owner.
const std::string& Manager::owner(const Job& job) {
    return job.ip.empty() ? job.client : job.ip;
}

namespace {

// Turns the table's "no such job for this client" into the NotFound error. The reference points
// into the table, so it may be used only while the caller holds the table's lock.
const Job& owned(const JobTable& table, const std::string& client, const std::string& id) {
    const Job* job = table.owned(client, id);
    if (!job) throw UserError(ErrorKind::NotFound, NOT_FOUND);
    return *job;
}

}  // namespace

// The folders go first and the table hears of it afterwards, since `next` passes over jobs that
// are held back; the notify then lets waiting workers look again. Callers release the table's lock
// before, as this takes it itself.
void Manager::clear_work(const std::vector<std::string>& ids) {
    for (const auto& id : ids) remove_quietly(work_folder(id));
    table_.write()->cleared(ids);
    changed_.notify_all();
}

nlohmann::ordered_json Manager::list(const std::string& client) const {
    std::vector<Job> mine;
    // The lock lives only as long as this statement, so the jobs are copied out of the table.
    table_.read()->for_each([&](const Job& job) {
        if (job.client == client) mine.push_back(job);
    });
    // The public view looks at the disk (`missing`): outside the lock.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Job& job : mine) out.push_back(job.public_view(settings_.mode));
    return out;
}

// Prepares the client's list as text, leaving open only what depends on the disk. A draft made at
// revision 40 still serves when the table is at 90, provided the client's own stamp is 40 or less;
// at 41 it is written anew.
std::shared_ptr<const Manager::ListDraft> Manager::draft_list(const std::string& client) const {
    std::shared_ptr<const ListDraft> kept;
    {
        // Released before the table is locked, so the two locks are not held together here; the
        // shared pointer keeps the draft alive even if the cache drops it.
        std::lock_guard cached(list_cache_mutex_);
        auto it = list_cache_.find(client);
        if (it != list_cache_.end()) kept = it->second.draft;
    }
    auto table = table_.read();
    // Other clients' jobs move the revision all the time on a busy server; only a
    // change of this client's jobs makes its draft old.
    if (kept && kept->revision >= table->client_stamp(client)) {
        ++kept_drafts_;
        return kept;
    }
    auto draft = std::make_shared<ListDraft>();
    // Read under the same lock as the jobs below, so that the number belongs to exactly the state
    // the text shows.
    draft->revision = table->revision();
    draft->order_stamp = table->order_stamp();
    draft->fields.reserve(kept ? kept->fields.size() + 1024 : 4096);
    // Each finished job gets two endings, one with its file present and one with it missing.
    // `list_answer` can then choose after a look at the disk, without going back to the table.
    const ViewContext present{.mode = settings_.mode},
        gone{.mode = settings_.mode, .missing = true};
    for (const std::string& id : table->client_order(client)) {
        const Job& job = table->at(id);
        job.write_public_fields(draft->fields, settings_.mode);
        bool done = job.status == JobStatus::Done;
        // All jobs share one text, and a cut marks where a job's fields stop; they start where the
        // cut before ended. Fields of 300 and 250 bytes give the ends 300 and 550. An empty file
        // path means that there is nothing to look for on disk.
        ListDraft::Cut cut{job.id,
                           table->stamp(job.id),
                           draft->fields.size(),
                           done ? job.filepath : std::string(),
                           {},
                           {}};
        job.write_view_end(cut.present_end, present);
        if (done) job.write_view_end(cut.missing_end, gone);
        draft->cuts.push_back(std::move(cut));
        if (done) {
            std::string folder = fs::path(job.filepath).parent_path().string();
            // Each folder is kept once, because `list_answer` asks for the time of every one at
            // each poll.
            if (std::find(draft->folders.begin(), draft->folders.end(), folder) ==
                draft->folders.end())
                draft->folders.push_back(std::move(folder));
        }
    }
    return draft;
}

// Joins the draft with what the disk shows and keeps the result per client. Callers share an
// answer that is not changed any more, so one poll may still read it while another replaces the
// cache entry.
std::shared_ptr<const Manager::ListAnswer> Manager::list_answer(const std::string& client) {
    std::shared_ptr<const ListAnswer> previous;
    {
        std::lock_guard cached(list_cache_mutex_);
        auto it = list_cache_.find(client);
        if (it != list_cache_.end()) previous = it->second.answer;
    }
    // The finished files missing in the answer before, against which this one tells
    // which of them came or went.
    std::unordered_set<std::string> seen;
    if (previous) seen = previous->missing;

    std::shared_ptr<ListAnswer> fresh;
    for (;;) {
        std::shared_ptr<const ListDraft> draft = draft_list(client);
        // A finished file is looked at again when its folder changed (a deletion or
        // rename changes the folder's time), and at least once a second in case the
        // change fell within one tick of the folder's clock.
        std::vector<std::int64_t> times;
        // The times are taken before the files are looked at. If a file goes in between, the
        // answer holds the older folder time and the next poll looks again; the other way round
        // the change could be overlooked.
        times.reserve(draft->folders.size());
        for (const auto& folder : draft->folders) {
            struct stat st {};
            // A folder that cannot be examined counts as -1, so its going and its coming back both
            // show as a changed time.
            times.push_back(::stat(folder.c_str(), &st) == 0
                                ? std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec
                                : -1);
        }
        auto now = std::chrono::steady_clock::now();
        // Comparing the drafts as pointers is enough, because `draft_list` hands out the cached
        // object itself as long as it is valid.
        if (previous && previous->draft == draft && previous->folder_times == times &&
            now - previous->checked < std::chrono::seconds(1)) {
            return previous;
        }

        fresh = std::make_shared<ListAnswer>();
        fresh->draft = draft;
        fresh->revision = draft->revision;
        // The oldest revision from which `list_changes` may tell differences. The first answer has
        // nothing to compare its missing files with, so changes before it are unknown; later
        // answers carry the same baseline on.
        fresh->baseline = previous ? previous->baseline : draft->revision;
        std::string& out = fresh->text;
        // An estimate of 80 bytes per job for the comma and the ending, plus the two brackets;
        // longer endings only make the string grow.
        out.reserve(draft->fields.size() + draft->cuts.size() * 80 + 2);
        out += '[';
        fresh->spans.reserve(draft->cuts.size());
        fresh->stamps.reserve(draft->cuts.size());
        std::vector<std::string> flipped;
        std::size_t start = 0;
        for (std::size_t i = 0; i < draft->cuts.size(); ++i) {
            const auto& cut = draft->cuts[i];
            if (i) out += ',';
            std::size_t begin = out.size();
            out.append(draft->fields, start, cut.end - start);
            std::error_code ec;
            // Jobs that are not finished are never looked for on disk. The error code keeps a
            // failed look from throwing and losing the whole list.
            bool missing = !cut.done_file.empty() && !fs::exists(cut.done_file, ec);
            out += missing ? cut.missing_end : cut.present_end;
            start = cut.end;
            // The span leaves out the comma, so `list_changes` can copy the object alone. With 300
            // bytes of fields and an ending of 20, the first job spans 1 to 321 and the second
            // begins at 322.
            fresh->spans.emplace_back(begin, out.size());
            fresh->stamps.push_back(cut.stamp);
            if (missing) fresh->missing.insert(cut.id);
            // Catches both directions: if job A was missing before and B is missing now, A came
            // back and B went, and both are noted. Without an earlier answer nothing counts as
            // flipped.
            if (previous && !cut.done_file.empty() && missing != (seen.count(cut.id) > 0))
                flipped.push_back(cut.id);
        }
        out += ']';
        fresh->folder_times = std::move(times);
        fresh->checked = now;
        if (flipped.empty()) break;

        // Files came or went: the revision moves, so that a poller holding the one
        // before learns of it and the jobs count as changed.
        bool alone = false;
        {
            auto table = table_.write();
            // Must be asked before `touch`, which marks this client's jobs as changed. Other
            // clients may have moved the table on, which does no harm: with the draft at 50 and
            // the table at 57, a client stamp of 50 still means that the draft is current.
            alone = table->client_stamp(client) <= draft->revision;
            table->touch(flipped);
            if (alone) fresh->revision = table->revision();
        }
        if (alone) {
            // The text already shows the new state, so only the stamps of the flipped jobs rise to
            // the new revision; a poller with an older one then gets just these jobs.
            for (std::size_t i = 0; i < draft->cuts.size(); ++i) {
                if (std::find(flipped.begin(), flipped.end(), draft->cuts[i].id) != flipped.end())
                    fresh->stamps[i] = fresh->revision;
            }
            break;
        }
        // The table moved in between: written again from a new draft, against what
        // this round saw on disk.
        seen = fresh->missing;
    }

    auto now = fresh->checked;
    std::lock_guard cached(list_cache_mutex_);
    // One entry per client that polls: those that stopped polling are forgotten when
    // there are many, so that a public server's memory stays bounded. The bound is
    // well above the visitors one instance serves: a client whose entry is gone costs
    // a draft at every poll, which under a full house is the whole table each time.
    if (list_cache_.size() >= LIST_CACHE_SWEEP && !list_cache_.count(client) &&
        now - list_cache_swept_ > std::chrono::seconds(5)) {
        list_cache_swept_ = now;
        // Goes by the last look at the disk, which a polling client renews about once a second, so
        // half a minute without one means that nobody asks any more.
        std::erase_if(list_cache_, [&](const auto& entry) {
            return !entry.second.answer ||
                   now - entry.second.answer->checked > std::chrono::seconds(30);
        });
    }
    // The last resort when sweeping was not enough or not yet due. Every client then starts with a
    // new baseline, and a poller whose revision lies before it gets its whole list again.
    if (list_cache_.size() >= LIST_CACHE_MAX && !list_cache_.count(client)) list_cache_.clear();
    // Two polls of one client may both arrive here; the later entry simply replaces the earlier,
    // whose text stays valid for whoever still holds it.
    list_cache_[client] = ListCache{fresh->draft, fresh};
    return fresh;
}

std::string Manager::list_text(const std::string& client) {
    return list_answer(client)->text;
}

// Tells a poller what changed after the revision `since`. With a baseline of 40 and an answer at
// 60, a `since` of 50 can get the differences; 30, 70 or none at all gets the full list.
ListChanges Manager::list_changes(const std::string& client, std::optional<std::uint64_t> since) {
    std::shared_ptr<const ListAnswer> answer = list_answer(client);
    ListChanges out;
    out.revision = answer->revision;
    std::optional<std::vector<std::string>> removed;
    if (since && *since >= answer->baseline && *since <= answer->revision) {
        // The table may have moved on since the answer was written. The answer's revision is the
        // upper end, so that removals and jobs describe the same moment.
        removed = table_.read()->removed_since(client, *since, answer->revision);
    }
    if (!removed) {
        out.full = true;
        out.changed = answer->text;
        return out;
    }
    out.removed = std::move(*removed);
    const ListDraft& draft = *answer->draft;
    out.changed += '[';
    for (std::size_t i = 0; i < draft.cuts.size(); ++i) {
        // A stamp equal to `since` is already known to the poller: for 50, a job stamped 50 is
        // left out and one stamped 51 is sent.
        if (answer->stamps[i] <= *since) continue;
        if (out.changed.size() > 1) out.changed += ',';
        const auto& [begin, end] = answer->spans[i];
        out.changed.append(answer->text, begin, end - begin);
    }
    out.changed += ']';
    // The order covers all the client's jobs, not just the changed ones, and is left unset when it
    // did not change after `since`.
    if (draft.order_stamp > *since) {
        std::vector<std::string> order;
        order.reserve(draft.cuts.size());
        for (const auto& cut : draft.cuts) order.push_back(cut.id);
        out.order = std::move(order);
    }
    return out;
}

// Returns a copy, which stays usable after the lock is gone.
std::optional<Job> Manager::get(const std::string& client, const std::string& id) const {
    auto table = table_.read();
    const Job* job = table->owned(client, id);
    if (!job) return std::nullopt;
    return *job;
}

// Entries that are not http or https links are dropped silently, but a single link refused by the
// policy rejects the whole request. All refused links are gathered first so that the error can
// name them together. The result may be empty, and duplicates stay.
std::vector<std::string> Manager::checked_links(const std::vector<std::string>& urls) const {
    std::vector<std::string> links;
    for (const auto& raw : urls) {
        std::string link = trim(raw);
        if (starts_with(link, "http://") || starts_with(link, "https://")) links.push_back(link);
    }
    std::vector<std::string> refused;
    for (const auto& link : links) {
        if (!allowed_url(link, settings_.mode, settings_.allowed_hosts)) refused.push_back(link);
    }
    if (!refused.empty()) throw RefusedLinks(std::move(refused));
    return links;
}

// Adds all links or none. The jobs enter the table, are saved, and only then go to the resolver,
// so that no work begins for a job that is taken back.
nlohmann::ordered_json Manager::add(const std::string& client, const std::vector<std::string>& urls,
                                    const NewJobs& request) {
    const std::string& ip = request.ip;
    const bool server = settings_.mode == Mode::Server;
    ValidOptions valid = valid_options(request.kind, request.fmt, request.quality);
    std::vector<std::string> links = checked_links(urls);
    if (!disk_ok(settings_.mode, settings_.data_dir))
        throw UserError(ErrorKind::LimitReached, BUSY);

    std::vector<Job> created;
    {
        auto table = table_.write();
        if (stop_flag_) throw UserError(ErrorKind::Busy, BUSY);
        // Counted under the same lock that adds the jobs, so two requests at once cannot both take
        // the last places. The request counts as a whole: were the limit 10, a visitor with 8 open
        // jobs could not add 3, nor would 2 of them be taken.
        if (server) {
            int open_total = 0, open_visitor = 0;
            table->for_each([&](const Job& job) {
                if (!is_open(job.status)) return;
                ++open_total;
                if (job.ip == ip) ++open_visitor;
            });
            int n = static_cast<int>(links.size());
            if (open_visitor + n > MAX_ACTIVE_JOBS_PER_IP) {
                throw UserError(
                    ErrorKind::LimitReached,
                    UserMessage::format(
                        "Auf der Website sind höchstens {} offene Downloads gleichzeitig "
                        "möglich. Erst laden oder entfernen – oder das Programm nutzen.",
                        MAX_ACTIVE_JOBS_PER_IP));
            }
            if (open_total + n > MAX_JOBS_TOTAL) throw UserError(ErrorKind::LimitReached, BUSY);
        }
        for (const auto& link : links) {
            Job job;
            job.url = link;
            job.client = client;
            job.kind = valid.kind;
            job.fmt = valid.fmt;
            job.quality = valid.quality;
            job.auto_meta = request.auto_meta;
            job.hold = request.hold;
            job.ip = ip;
            job.created = settings_.clock->wall();
            // The answer shows the jobs as added, whatever a fast resolution does next.
            created.push_back(job);
            table->add(std::move(job));
        }
    }
    if (!save()) {
        // Jobs that are not on disk would vanish with the next restart: they are not
        // added at all, and the user hears so. Nobody has begun to resolve them yet.
        {
            auto table = table_.write();
            for (const Job& job : created) table->drop(job.id);
        }
        throw UserError(ErrorKind::StorageFailed, SAVE_FAILED);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Job& job : created) {
        out.push_back(job.public_view(settings_.mode));
        // The task may run after this function has returned, so it takes the id by value and looks
        // the job up again.
        resolver_->submit([this, id = job.id] {
            // A resolution that throws would leave its job "resolving" for good.
            std::string raw = "Interner Fehler – bitte erneut versuchen.";
            try {
                resolve(id);
                return;
            } catch (const std::exception& e) {
                log().error("Auflösung {} fehlgeschlagen: {}", id, e.what());
                raw = e.what();
            } catch (...) {
                log().error("Auflösung {} fehlgeschlagen: unbekannter Fehler", id);
            }
            try {
                auto table = table_.write();
                // The job may have been removed, paused or cancelled while it was being resolved;
                // only one still resolving is turned into a failure.
                const Job* left = table->find(id);
                if (left && left->status == JobStatus::Resolving)
                    table->fail(id, engine_failure(raw));
            } catch (...) {
                log().error("Auflösung {}: Fehler nicht vermerkt", id);
            }
            changed_.notify_all();
        });
    }
    return out;
}

Job Manager::set_options(const std::string& client, const std::string& id, const std::string& kind,
                         const std::string& fmt, const std::string& quality) {
    Job copy;
    bool clear = false;
    {
        auto table = table_.write();
        const Job& job = owned(*table, client, id);
        if (!allows(job, Action::Options))
            throw UserError(ErrorKind::Conflict, "Download läuft bereits");
        ValidOptions valid = valid_options(kind, fmt, quality);
        // Partial files of another kind or format are of no use to the new run.
        if (job.status == JobStatus::Paused && (valid.kind != job.kind || valid.fmt != job.fmt)) {
            // Only noted here: `clear_work` takes the lock itself and deletes on disk, so it runs
            // after the block. A change of quality alone keeps the partial files.
            clear = true;
            table->discard_partial(id);
        }
        table->set_options(id, valid);
        copy = table->at(id);
    }
    if (clear) clear_work({id});
    commit();
    return copy;
}

void Manager::start(const std::string& client, const std::string& id,
                    std::optional<bool> auto_meta) {
    {
        auto table = table_.write();
        owned(*table, client, id);
        table->start(id, auto_meta);
    }
    // Wakes a worker waiting in `next`, which would otherwise notice the job only when its wait
    // runs out.
    changed_.notify_all();
    commit();
}

void Manager::pause(const std::string& client, const std::string& id) {
    {
        auto table = table_.write();
        owned(*table, client, id);
        table->pause(id);
    }
    commit();
}

void Manager::resume(const std::string& client, const std::string& id) {
    std::string path;
    {
        auto table = table_.read();
        const Job& job = owned(*table, client, id);
        if (job.status == JobStatus::Done) path = job.filepath;
    }
    // A finished job whose file the user deleted downloads again. The look at the
    // disk happens outside the lock; the job must still be the same when it counts.
    bool missing = false;
    if (!path.empty()) {
        std::error_code ec;
        missing = !fs::exists(path, ec);
    }
    {
        auto table = table_.write();
        // Asked again, because the job may have been removed between the two locks.
        owned(*table, client, id);
        if (missing) table->forget_missing_file(id, path);
        table->resume(id);
    }
    changed_.notify_all();
    commit();
}

void Manager::cancel(const std::string& client, const std::string& id) {
    Ending ending;
    {
        auto table = table_.write();
        owned(*table, client, id);
        ending = table->cancel(id);
    }
    // A running download learns of the stop through `stop_requested`, and its worker looks after
    // the folder in `stopped`. The folder is deleted here only when the table says so.
    if (ending == Ending::ClearWork) clear_work({id});
    commit();
}

void Manager::remove(const std::string& client, const std::string& id) {
    Ending ending;
    {
        auto table = table_.write();
        owned(*table, client, id);
        ending = table->remove(id);
    }
    if (ending == Ending::ClearWork) clear_work({id});
    commit();
}

void Manager::clear_finished(const std::string& client) {
    table_.write()->clear_finished(client);
    commit();
}

void Manager::move(const std::string& client, const std::string& id, MoveTarget target) {
    // Indexed by the value of the enum, so these words must stand in the order in which MoveTarget
    // declares its targets.
    static constexpr std::string_view names[] = {"top", "bottom", "up", "down"};
    {
        auto table = table_.write();
        owned(*table, client, id);
        // The old order is read and the new one stored under one lock, so no other change to the
        // list is lost in between.
        table->reorder(client, moved(table->own_list(client), id, names[static_cast<int>(target)]));
    }
    changed_.notify_all();
    commit();
}

void Manager::reorder(const std::string& client, const std::vector<std::string>& ids) {
    {
        auto table = table_.write();
        // Unlike `move`, this throws no NotFound: the ids are only weighed against the client's
        // own list.
        table->reorder(client, reordered(table->own_list(client), ids));
    }
    changed_.notify_all();
    commit();
}

// Treats the whole list under one lock and commits once at the end, instead of once per job.
// `auto_meta` matters only for Start.
void Manager::bulk(const std::string& client, BulkAction action, std::optional<bool> auto_meta) {
    if (action == BulkAction::Clear) {
        clear_finished(client);
        return;
    }
    // Each action takes exactly the jobs whose cards offer it.
    std::vector<std::string> cleared;
    {
        auto table = table_.write();
        for (const std::string& id : table->own_list(client)) {
            const Job& job = table->at(id);
            switch (action) {
                case BulkAction::Start:
                    if (allows(job, Action::Start)) table->start(id, auto_meta);
                    break;
                case BulkAction::Pause:
                    table->pause(id);
                    break;
                case BulkAction::Resume:
                    if (allows(job, Action::Resume)) table->resume(id);
                    break;
                case BulkAction::Retry:
                    // Narrower than Resume: paused jobs stay paused, only failed ones run again.
                    if (job.status == JobStatus::Error) table->resume(id);
                    break;
                case BulkAction::Cancel:
                    // Folders are gathered and deleted together once the lock is free.
                    if (table->cancel(id) == Ending::ClearWork) cleared.push_back(id);
                    break;
                // Dealt with before the lock was taken; the case only completes the switch.
                case BulkAction::Clear:
                    break;
            }
        }
    }
    changed_.notify_all();
    if (!cleared.empty()) clear_work(cleared);
    commit();
}

// The table gives up the expired jobs first and names their files, so the deleting happens without
// the lock. A file that cannot be removed is passed over, so that it does not hold up the rest.
void Manager::cleanup(double max_age_s) {
    JobTable::Expired expired = table_.write()->expire(max_age_s, settings_.clock->wall());
    for (const auto& file : expired.files) {
        std::error_code ec;
        fs::remove(file, ec);
    }
    clear_work(expired.ids);
    save();
}

// Changes only what the job records about its file; nothing is moved on disk here. False means
// that the client has no such job.
bool Manager::rename_file(const std::string& client, const std::string& id, const fs::path& path,
                          const std::string& name) {
    {
        auto table = table_.write();
        if (!table->owned(client, id)) return false;
        table->rename_file(id, path.string(), name);
    }
    commit();
    return true;
}

// Looks at the jobs of all clients. Resolving and queued jobs count as well as active ones, since
// they go on without anyone asking.
bool Manager::busy() const {
    auto table = table_.read();
    bool busy = false;
    table->for_each([&](const Job& job) {
        JobStatus s = job.status;
        busy = busy || s == JobStatus::Resolving || s == JobStatus::Queued || is_active(s);
    });
    return busy;
}

}  // namespace velunor::downloader
