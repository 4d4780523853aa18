// The operations through which users steer their downloads.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/files.h"
#include "core/text.h"
#include "core/user_error.h"
#include "downloader/manager.h"
#include "downloader/options.h"
#include "downloader/rules.h"
#include "security/limits.h"
#include "security/url_policy.h"

namespace velunor::downloader {

namespace fs = std::filesystem;

namespace {

constexpr char NOT_FOUND[] = "Download nicht gefunden";
constexpr char BUSY[] = "Der Server ist gerade ausgelastet – bitte später erneut versuchen.";

}  // namespace

std::optional<BulkAction> parse_bulk_action(std::string_view text) {
    if (text == "start") return BulkAction::Start;
    if (text == "pause") return BulkAction::Pause;
    if (text == "resume") return BulkAction::Resume;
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

const std::string& Manager::owner(const Job& job) {
    return job.ip.empty() ? job.client : job.ip;
}

Job* Manager::find(const Lock&, const std::string& id) {
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : &it->second;
}

Job& Manager::owned(const Lock& held, const std::string& client, const std::string& id) {
    Job* job = find(held, id);
    if (!job || job->client != client) throw UserError(ErrorKind::NotFound, NOT_FOUND);
    return *job;
}

void Manager::erase(const Lock&, const std::string& id) {
    jobs_.erase(id);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

void Manager::clear_work(const std::vector<std::string>& ids) {
    for (const auto& id : ids) remove_quietly(work_folder(id));
    {
        std::lock_guard held(mutex_);
        for (const auto& id : ids) clearing_.erase(id);
    }
    changed_.notify_all();
}

nlohmann::ordered_json Manager::list(const std::string& client) const {
    std::vector<Job> mine;
    {
        Reading held(mutex_);
        for (const auto& id : order_) {
            const Job& job = jobs_.at(id);
            if (job.client == client) mine.push_back(job);
        }
    }
    // The public view looks at the disk (`missing`): outside the lock.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Job& job : mine) out.push_back(job.public_view());
    return out;
}

std::shared_ptr<const Manager::ListDraft> Manager::draft_list(const std::string& client,
                                                              bool hide_server_paths) const {
    std::shared_ptr<const ListDraft> kept;
    {
        std::lock_guard cached(list_cache_mutex_);
        auto it = list_cache_.find(client);
        if (it != list_cache_.end()) kept = it->second.draft;
    }
    Reading held(mutex_);
    if (kept && kept->count == mutex_.count() && kept->hide_server_paths == hide_server_paths) {
        return kept;
    }
    auto draft = std::make_shared<ListDraft>();
    draft->count = mutex_.count();
    draft->hide_server_paths = hide_server_paths;
    draft->fields.reserve(kept ? kept->fields.size() + 1024 : 4096);
    for (const auto& id : order_) {
        const Job& job = jobs_.at(id);
        if (job.client != client) continue;
        job.write_public_fields(draft->fields, hide_server_paths);
        bool done = job.status == JobStatus::Done;
        draft->cuts.push_back({draft->fields.size(), done ? job.filepath : std::string()});
        if (done) {
            std::string folder = fs::path(job.filepath).parent_path().string();
            if (std::find(draft->folders.begin(), draft->folders.end(), folder) ==
                draft->folders.end())
                draft->folders.push_back(std::move(folder));
        }
    }
    return draft;
}

std::string Manager::list_text(const std::string& client, bool hide_server_paths) const {
    std::shared_ptr<const ListDraft> draft = draft_list(client, hide_server_paths);
    std::shared_ptr<const ListAnswer> answer;
    {
        std::lock_guard cached(list_cache_mutex_);
        auto it = list_cache_.find(client);
        if (it != list_cache_.end() && it->second.draft == draft) answer = it->second.answer;
    }

    // A finished file is looked at again when its folder changed (a deletion or rename
    // changes the folder's time), and at least once a second in case the change fell
    // within one tick of the folder's clock.
    std::vector<std::int64_t> times;
    times.reserve(draft->folders.size());
    for (const auto& folder : draft->folders) {
        struct stat st {};
        times.push_back(::stat(folder.c_str(), &st) == 0
                            ? std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec
                            : -1);
    }
    auto now = std::chrono::steady_clock::now();
    if (answer && answer->folder_times == times &&
        now - answer->checked < std::chrono::seconds(1)) {
        return answer->text;
    }

    auto fresh = std::make_shared<ListAnswer>();
    std::string& out = fresh->text;
    out.reserve(draft->fields.size() + draft->cuts.size() * 20 + 2);
    out += '[';
    std::size_t start = 0;
    for (std::size_t i = 0; i < draft->cuts.size(); ++i) {
        const auto& cut = draft->cuts[i];
        if (i) out += ',';
        out.append(draft->fields, start, cut.end - start);
        std::error_code ec;
        bool missing = !cut.done_file.empty() && !fs::exists(cut.done_file, ec);
        out += missing ? ",\"missing\":true}" : ",\"missing\":false}";
        start = cut.end;
    }
    out += ']';
    fresh->folder_times = std::move(times);
    fresh->checked = now;

    std::lock_guard cached(list_cache_mutex_);
    // One entry per client that polls: those that stopped polling are forgotten when
    // there are many, so that a public server's memory stays bounded.
    if (list_cache_.size() >= 1024 && !list_cache_.count(client)) {
        std::erase_if(list_cache_, [&](const auto& entry) {
            return !entry.second.answer ||
                   now - entry.second.answer->checked > std::chrono::seconds(30);
        });
        if (list_cache_.size() >= 1024) list_cache_.clear();
    }
    list_cache_[client] = ListCache{std::move(draft), fresh};
    return fresh->text;
}

std::optional<Job> Manager::get(const std::string& client, const std::string& id) const {
    Reading held(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.client != client) return std::nullopt;
    return it->second;
}

nlohmann::ordered_json Manager::add(const std::string& client, const std::vector<std::string>& urls,
                                    const std::string& kind, const std::string& fmt,
                                    const std::string& quality, bool auto_meta, bool hold,
                                    const std::string& ip) {
    const bool server = settings_.mode == Mode::Server;
    ValidOptions valid = valid_options(kind, fmt, quality);
    std::vector<std::string> links;
    for (const auto& raw : urls) {
        std::string link = trim(raw);
        if (starts_with(link, "http://") || starts_with(link, "https://")) links.push_back(link);
    }
    for (const auto& link : links) {
        if (!allowed_url(link, server, settings_.allowed_hosts)) {
            throw UserError(ErrorKind::NotSupported,
                            "Auf der Website gehen nur Links von YouTube, SoundCloud, Instagram "
                            "und TikTok. Für "
                            "andere Seiten gibt es das Programm zum Download.");
        }
    }
    if (!disk_ok(server, settings_.data_dir)) throw UserError(ErrorKind::LimitReached, BUSY);

    std::vector<Job> created;
    {
        Lock held(mutex_);
        if (stopping_) throw UserError(ErrorKind::Busy, BUSY);
        if (server) {
            int open_total = 0, open_visitor = 0;
            for (const auto& [id, job] : jobs_) {
                if (!is_open(job.status)) continue;
                ++open_total;
                if (job.ip == ip) ++open_visitor;
            }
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
            job.auto_meta = auto_meta;
            job.hold = hold;
            job.ip = ip;
            order_.push_back(job.id);
            jobs_.emplace(job.id, job);
            // The answer shows the jobs as added, whatever a fast resolution does next.
            created.push_back(std::move(job));
        }
    }
    if (!save()) {
        // Jobs that are not on disk would vanish with the next restart: they are not
        // added at all, and the user hears so. Nobody has begun to resolve them yet.
        {
            Lock held(mutex_);
            for (const Job& job : created) erase(held, job.id);
        }
        throw UserError(ErrorKind::StorageFailed, SAVE_FAILED);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Job& job : created) {
        out.push_back(job.public_view());
        resolver_->submit([this, id = job.id] { resolve(id); });
    }
    return out;
}

Job Manager::set_options(const std::string& client, const std::string& id, const std::string& kind,
                         const std::string& fmt, const std::string& quality) {
    Job copy;
    bool clear = false;
    {
        Lock held(mutex_);
        Job& job = owned(held, client, id);
        JobStatus s = job.status;
        if (is_active(s) || s == JobStatus::Done)
            throw UserError(ErrorKind::Conflict, "Download läuft bereits");
        ValidOptions valid = valid_options(kind, fmt, quality);
        // Partial files of another kind or format are of no use to the new run.
        if (s == JobStatus::Paused && (valid.kind != job.kind || valid.fmt != job.fmt)) {
            clear = true;
            clearing_.insert(id);
            job.progress = 0;
        }
        job.kind = valid.kind;
        job.fmt = valid.fmt;
        job.quality = valid.quality;
        copy = job;
    }
    if (clear) clear_work({id});
    commit();
    return copy;
}

bool Manager::start_locked(const Lock&, Job& job, std::optional<bool> auto_meta) {
    if (auto_meta) job.auto_meta = *auto_meta;
    job.hold = false;
    if (job.status == JobStatus::Ready) job.status = JobStatus::Queued;
    return true;
}

void Manager::start(const std::string& client, const std::string& id,
                    std::optional<bool> auto_meta) {
    {
        Lock held(mutex_);
        start_locked(held, owned(held, client, id), auto_meta);
    }
    changed_.notify_all();
    commit();
}

bool Manager::pause_locked(const Lock&, Job& job) {
    if (is_active(job.status)) {
        job.stop = StopRequest::Pause;
    } else if (job.status == JobStatus::Queued || job.status == JobStatus::Resolving) {
        job.status = JobStatus::Paused;
    } else {
        return false;
    }
    return true;
}

void Manager::pause(const std::string& client, const std::string& id) {
    {
        Lock held(mutex_);
        pause_locked(held, owned(held, client, id));
    }
    commit();
}

bool Manager::resume_locked(const Lock&, Job& job) {
    JobStatus s = job.status;
    if (s != JobStatus::Paused && s != JobStatus::Error && s != JobStatus::Cancelled) return false;
    job.status = JobStatus::Queued;
    job.error.clear();
    job.hint.clear();
    job.stop.reset();
    job.hold = false;
    return true;
}

void Manager::resume(const std::string& client, const std::string& id) {
    std::string path;
    {
        Lock held(mutex_);
        Job& job = owned(held, client, id);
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
        Lock held(mutex_);
        Job& job = owned(held, client, id);
        if (job.status == JobStatus::Done && missing && job.filepath == path) {
            job.progress = 0;
            job.filepath.clear();
            job.filename.clear();
            job.status = JobStatus::Paused;
        }
        resume_locked(held, job);
    }
    changed_.notify_all();
    commit();
}

bool Manager::cancel_locked(const Lock&, Job& job) {
    if (is_active(job.status)) {
        job.stop = StopRequest::Cancel;  // the worker cleans up when it has stopped
        return false;
    }
    JobStatus s = job.status;
    if (s != JobStatus::Queued && s != JobStatus::Paused && s != JobStatus::Error &&
        s != JobStatus::Resolving) {
        return false;
    }
    job.status = JobStatus::Cancelled;
    job.progress = 0;
    clearing_.insert(job.id);
    return true;
}

void Manager::cancel(const std::string& client, const std::string& id) {
    bool clear = false;
    {
        Lock held(mutex_);
        clear = cancel_locked(held, owned(held, client, id));
    }
    if (clear) clear_work({id});
    commit();
}

void Manager::remove(const std::string& client, const std::string& id) {
    bool clear = false;
    {
        Lock held(mutex_);
        Job& job = owned(held, client, id);
        if (is_active(job.status)) {
            // The worker notices the job is gone and deletes its folder when stopped.
            job.stop = StopRequest::Cancel;
        } else if (job.status != JobStatus::Done) {
            // The file of a done job belongs to the user.
            clear = true;
            clearing_.insert(id);
        }
        erase(held, id);
    }
    if (clear) clear_work({id});
    commit();
}

void Manager::clear_finished(const std::string& client) {
    {
        Lock held(mutex_);
        std::vector<std::string> kept;
        for (const auto& id : order_) {
            const Job& job = jobs_.at(id);
            if (job.client == client &&
                (job.status == JobStatus::Done || job.status == JobStatus::Cancelled)) {
                jobs_.erase(id);
            } else {
                kept.push_back(id);
            }
        }
        order_ = std::move(kept);
    }
    commit();
}

std::vector<std::string> Manager::own_list(const Lock&, const std::string& client) const {
    std::vector<std::string> own;
    for (const auto& id : order_) {
        if (jobs_.at(id).client == client) own.push_back(id);
    }
    return own;
}

void Manager::apply_order(const Lock&, const std::string& client,
                          const std::vector<std::string>& own) {
    apply_own_order(order_, own,
                    [&](const std::string& id) { return jobs_.at(id).client == client; });
}

void Manager::move(const std::string& client, const std::string& id, MoveTarget target) {
    static constexpr std::string_view names[] = {"top", "bottom", "up", "down"};
    {
        Lock held(mutex_);
        owned(held, client, id);
        apply_order(held, client,
                    moved(own_list(held, client), id, names[static_cast<int>(target)]));
    }
    changed_.notify_all();
    commit();
}

void Manager::reorder(const std::string& client, const std::vector<std::string>& ids) {
    {
        Lock held(mutex_);
        apply_order(held, client, reordered(own_list(held, client), ids));
    }
    changed_.notify_all();
    commit();
}

void Manager::bulk(const std::string& client, BulkAction action, std::optional<bool> auto_meta) {
    if (action == BulkAction::Clear) {
        clear_finished(client);
        return;
    }
    std::vector<std::string> cleared;
    {
        Lock held(mutex_);
        for (const auto& id : order_) {
            Job& job = jobs_.at(id);
            if (job.client != client) continue;
            JobStatus s = job.status;
            switch (action) {
                case BulkAction::Start:
                    if (s == JobStatus::Ready || (s == JobStatus::Resolving && job.hold)) {
                        start_locked(held, job, auto_meta);
                    }
                    break;
                case BulkAction::Pause:
                    if (is_active(s) || s == JobStatus::Queued || s == JobStatus::Resolving)
                        pause_locked(held, job);
                    break;
                case BulkAction::Resume:
                    if (s == JobStatus::Paused) resume_locked(held, job);
                    break;
                case BulkAction::Cancel:
                    if (s != JobStatus::Done && s != JobStatus::Cancelled &&
                        s != JobStatus::Ready && cancel_locked(held, job)) {
                        cleared.push_back(id);
                    }
                    break;
                case BulkAction::Clear:
                    break;
            }
        }
    }
    changed_.notify_all();
    if (!cleared.empty()) clear_work(cleared);
    commit();
}

void Manager::cleanup(double max_age_s) {
    std::vector<std::string> cleared;
    std::vector<std::string> files;
    {
        Lock held(mutex_);
        double now = now_seconds();
        std::vector<std::string> kept;
        for (const auto& id : order_) {
            const Job& job = jobs_.at(id);
            double since = job.finished.value_or(job.created);
            if (now - since > max_age_s && !is_active(job.status)) {
                if (!job.filepath.empty()) files.push_back(job.filepath);
                cleared.push_back(id);
                clearing_.insert(id);
                jobs_.erase(id);
            } else {
                kept.push_back(id);
            }
        }
        order_ = std::move(kept);
    }
    for (const auto& file : files) {
        std::error_code ec;
        fs::remove(file, ec);
    }
    clear_work(cleared);
    save();
}

bool Manager::rename_file(const std::string& client, const std::string& id, const fs::path& path,
                          const std::string& name) {
    {
        Lock held(mutex_);
        Job* job = find(held, id);
        if (!job || job->client != client) return false;
        job->filepath = path.string();
        job->filename = name;
    }
    commit();
    return true;
}

bool Manager::busy() const {
    Reading held(mutex_);
    return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& entry) {
        JobStatus s = entry.second.status;
        return s == JobStatus::Resolving || s == JobStatus::Queued || is_active(s);
    });
}

}  // namespace velunor::downloader
