// Resolution, fair scheduling and the download run of the queue.
#include <chrono>

#include "core/files.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/thread_pool.h"
#include "downloader/manager.h"
#include "downloader/options.h"
#include "downloader/rules.h"
#include "security/limits.h"

namespace velunor::downloader {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string text_of(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> number_of(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? std::optional<double>(it->get<double>())
                                            : std::nullopt;
}

bool discards(const std::optional<StopRequest>& stop) {
    return stop == StopRequest::Cancel || stop == StopRequest::Replace;
}

/// The engine's words for a resumed download whose partial file the server cannot
/// continue: the range behind the end of the file, or an empty answer to it.
bool unresumable(const std::string& error) {
    return error.find("HTTP Error 416") != std::string::npos ||
           error.find("Did not get any data blocks") != std::string::npos;
}

/// Deletes the engine's partial files (and their resume notes) in a work folder;
/// true when there was one.
bool remove_partial_downloads(const fs::path& work) {
    bool found = false;
    std::error_code ec;
    for (auto it = fs::directory_iterator(work, ec); !ec && it != fs::directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        bool partial = name.ends_with(".part");
        if (partial || name.ends_with(".ytdl")) {
            std::error_code gone;
            fs::remove(it->path(), gone);
            found = found || partial;
        }
    }
    return found;
}

}  // namespace

bool Manager::stop_requested(const std::string& id) {
    if (stop_flag_) return true;
    Lock held(mutex_);
    Job* job = find(held, id);
    // A job removed while it runs stops like a cancelled one.
    return !job || job->stop.has_value();
}

void Manager::resolve(const std::string& id) {
    std::string url;
    {
        Lock held(mutex_);
        Job* job = find(held, id);
        if (stopping_ || !job) return;
        url = job->url;
    }
    EngineOptions options = settings_.base;
    options.flat_playlist = true;
    EngineOutcome outcome;
    try {
        outcome =
            engine_->extract(options, url, false, {.stop = [this] { return stop_flag_.load(); }});
    } catch (const std::exception& e) {
        log().error("Auflösung von {} fehlgeschlagen: {}", url, e.what());
        outcome.error = e.what();
    }
    if (stop_flag_) return;

    const nlohmann::json& info = outcome.info;
    if (!outcome.ok || !info.is_object()) {
        {
            Lock held(mutex_);
            Job* job = find(held, id);
            if (job && job->status == JobStatus::Resolving) fail(*job, outcome.error);
        }
        save();
        return;
    }
    if (text_of(info, "_type") == "playlist") {
        expand_playlist(id, info);
        return;
    }
    {
        Lock held(mutex_);
        Job* job = find(held, id);
        if (!job) return;
        job->title = text_of(info, "title");
        if (job->title.empty()) job->title = job->url;
        job->uploader = text_of(info, "uploader");
        if (job->uploader.empty()) job->uploader = text_of(info, "channel");
        job->thumbnail = thumb(info);
        job->duration = number_of(info, "duration");
        job->site = text_of(info, "extractor_key");
        if (job->status == JobStatus::Resolving) {
            // The engine only filters what it downloads; telling the visitor now is kinder.
            auto refusal =
                settings_.mode == Mode::Server ? duration_filter(job->duration) : std::nullopt;
            if (refusal) {
                job->status = JobStatus::Error;
                set_error(*job, *refusal, *refusal);
            } else {
                job->status = job->hold ? JobStatus::Ready : JobStatus::Queued;
            }
        }
    }
    changed_.notify_all();
    save();
}

void Manager::expand_playlist(const std::string& id, const nlohmann::json& info) {
    std::vector<nlohmann::json> entries;
    if (auto it = info.find("entries"); it != info.end() && it->is_array()) {
        for (const auto& e : *it) {
            if (e.is_object() && !e.empty()) entries.push_back(e);
        }
    }
    Lock held(mutex_);
    Job* playlist = find(held, id);
    if (!playlist) return;  // removed meanwhile: the entries are dropped
    if (is_active(playlist->status)) {
        // Paused and resumed before its listing came, the link is being downloaded as
        // one item. That download stops first (its folder goes), so that nothing of it
        // runs on unseen once the entries take the job's place.
        superseded_.insert(id);
        if (!playlist->stop) playlist->stop = StopRequest::Replace;
        changed_.wait(held, [&] {
            Job* p = find(held, id);
            return stopping_ || !p || !is_active(p->status);
        });
        superseded_.erase(id);
        playlist = find(held, id);
        if (stopping_ || !playlist) return;
    }

    std::size_t keep = entries.size();
    if (settings_.mode == Mode::Server) {
        int others = 0;
        for (const auto& [other_id, job] : jobs_) {
            if (other_id != id && job.ip == playlist->ip && is_open(job.status)) ++others;
        }
        int room = std::min(MAX_PLAYLIST, MAX_ACTIVE_JOBS_PER_IP - others);
        keep = std::min<std::size_t>(keep, static_cast<std::size_t>(std::max(0, room)));
    }
    // A playlist that the user paused meanwhile gives paused entries; one that was
    // cancelled or failed gives none. A playlist still waiting, or whose download was
    // just stopped for it, hands its entries to the workers.
    JobStatus status = playlist->status;
    bool usable = status == JobStatus::Resolving || status == JobStatus::Paused ||
                  status == JobStatus::Queued || status == JobStatus::Ready;
    std::string site = text_of(info, "extractor_key");
    std::vector<Job> made;
    for (std::size_t i = 0; i < keep && usable; ++i) {
        const auto& e = entries[i];
        std::string address = text_of(e, "webpage_url");
        if (address.empty()) address = text_of(e, "url");
        if (address.empty()) continue;
        if (!starts_with(address, "http")) address = watch_url(settings_.video_host, address);
        Job job;
        job.url = address;
        job.client = playlist->client;
        job.kind = playlist->kind;
        job.fmt = playlist->fmt;
        job.quality = playlist->quality;
        job.auto_meta = playlist->auto_meta;
        job.hold = playlist->hold;
        job.ip = playlist->ip;
        job.status = status == JobStatus::Paused
                         ? JobStatus::Paused
                         : (playlist->hold ? JobStatus::Ready : JobStatus::Queued);
        job.title = text_of(e, "title");
        job.uploader = text_of(e, "uploader");
        job.duration = number_of(e, "duration");
        job.thumbnail = thumb(e);
        job.site = site;
        made.push_back(std::move(job));
    }
    auto at = std::find(order_.begin(), order_.end(), id);
    std::vector<std::string> ids;
    for (auto& job : made) {
        ids.push_back(job.id);
        std::string key = job.id;
        jobs_.emplace(std::move(key), std::move(job));
    }
    at = order_.erase(at);
    order_.insert(at, ids.begin(), ids.end());
    jobs_.erase(id);
    clearing_.insert(id);
    held.unlock();
    clear_work({id});
    save();
}

std::optional<std::string> Manager::next(std::chrono::milliseconds limit) {
    const bool server = settings_.mode == Mode::Server;
    auto until = std::chrono::steady_clock::now() + limit;
    Lock held(mutex_);
    while (!stopping_) {
        std::unordered_map<std::string, int> running;
        for (const auto& [id, job] : jobs_) {
            if (is_active(job.status)) ++running[owner(job)];
        }
        Job* best = nullptr;
        int best_count = 0;
        for (const auto& id : order_) {
            Job& job = jobs_.at(id);
            if (job.status != JobStatus::Queued || clearing_.count(id) || superseded_.count(id))
                continue;
            int n = running[owner(job)];
            if (server && n >= MAX_RUNNING_PER_IP) continue;
            if (!best || n < best_count) {
                best = &job;
                best_count = n;
            }
        }
        if (best) {
            best->status = JobStatus::Running;
            best->stop.reset();
            best->error.clear();
            best->hint.clear();
            best->phase = "Starte";
            return best->id;
        }
        if (changed_.wait_until(held, until) == std::cv_status::timeout) return std::nullopt;
    }
    return std::nullopt;
}

void Manager::worker(int) {
    while (!stop_flag_) {
        std::optional<std::string> id;
        try {
            id = next(5s);
            if (!id) {
                // A save that failed (a full disk) is tried again while the queue idles.
                if (unsaved_ && !stop_flag_) save();
                continue;
            }
            save();
            run(*id);
        } catch (const std::exception& e) {
            log().error("Download {} fehlgeschlagen: {}", id.value_or("-"), e.what());
            if (id && !stop_flag_) {
                Lock held(mutex_);
                Job* job = find(held, *id);
                if (job && is_active(job->status)) fail(*job, e.what());
            }
        }
        if (stop_flag_) return;
        if (id) {
            {
                Lock held(mutex_);
                if (Job* job = find(held, *id)) {
                    job->speed.reset();
                    job->eta.reset();
                }
            }
            save();
        }
        changed_.notify_all();
    }
}

void Manager::run(const std::string& id) {
    Job job;
    {
        Lock held(mutex_);
        Job* found = find(held, id);
        if (!found) return;
        job = *found;
    }
    fs::path work = work_folder(id);
    fs::create_directories(work);

    EngineOptions options = settings_.base;
    // Songs that our own look-up tags get no tags from the engine.
    add_kind_options(options, job, !(job.kind == "audio" && job.auto_meta && settings_.auto_tag));
    options.outtmpl = (work / "%(title).120B [%(id)s].%(ext)s").string();

    EngineEvents events;
    events.stop = [this, id] { return stop_requested(id); };
    events.progress = [this, id](const Progress& p) {
        Lock held(mutex_);
        if (Job* j = find(held, id)) apply_progress(*j, p);
    };
    events.postprocess = [this, id](const PostProcess& pp) {
        if (pp.status != "started") return;
        Lock held(mutex_);
        Job* j = find(held, id);
        if (!j) return;
        j->status = JobStatus::Processing;
        j->speed.reset();
        j->eta.reset();
        j->phase = postprocess_phase(pp.postprocessor);
    };

    EngineOutcome outcome = engine_->extract(options, job.url, true, events);
    // A download killed after its last byte but before the engine renamed its partial
    // file asks the server for the range behind the end, and the engine gives up
    // instead of noticing it is complete. The partial file is worth nothing then:
    // start that one download again from the beginning, once.
    if (!outcome.ok && !outcome.stopped && !stop_flag_ && !stop_requested(id) &&
        unresumable(outcome.error) && remove_partial_downloads(work)) {
        outcome = engine_->extract(options, job.url, true, events);
    }
    // A stopping server leaves the job running on disk: the next start continues it.
    if (stop_flag_) return;

    if (outcome.stopped || (!outcome.ok && stop_requested(id))) {
        stopped(id, work, outcome);
        return;
    }
    if (!outcome.ok) {
        Lock held(mutex_);
        if (Job* j = find(held, id)) fail(*j, outcome.error);
        return;
    }
    std::optional<fs::path> file = find_file(outcome.info, work);
    if (!file) {
        Lock held(mutex_);
        if (Job* j = find(held, id)) {
            constexpr std::string_view missing = "Datei nach dem Download nicht gefunden";
            j->status = JobStatus::Error;
            j->phase.clear();
            set_error(*j, std::string(missing), missing);
        }
        return;
    }
    finish(id, work, *file, outcome.info);
}

void Manager::finish(const std::string& id, const fs::path& work, const fs::path& file,
                     const nlohmann::json& info) {
    std::string client;
    bool tag = false;
    {
        Lock held(mutex_);
        Job* job = find(held, id);
        if (job) {
            job->status = JobStatus::Processing;
            job->progress = 100;
            if (job->title.empty()) job->title = text_of(info, "title");
            tag = job->kind == "audio" && job->auto_meta && settings_.auto_tag;
            if (tag) job->phase = "Suche Metadaten";
            client = job->client;
        }
        if (!job || discards(job->stop)) {
            held.unlock();
            stopped(id, work, {});
            return;
        }
    }
    std::string name;
    AutoTagResult tagged;
    if (tag) {
        // Catalogue requests and ffmpeg take seconds: the lock stays free meanwhile.
        tagged = settings_.auto_tag(info, file);
        name = tagged.name;
    } else {
        name = strip_id(file.filename().string());
    }
    {
        Lock held(mutex_);
        Job* job = find(held, id);
        if (!job || discards(job->stop)) {
            held.unlock();
            stopped(id, work, {});
            return;
        }
        if (tag) {
            job->meta = std::move(tagged.meta);
            if (tagged.error) set_error(*job, *tagged.error, *tagged.error);
        }
    }
    fs::path folder =
        settings_.mode == Mode::Server ? settings_.output_dir / client : settings_.output_dir;
    fs::create_directories(folder);
    fs::path target = unique_path(folder / name);
    // Another program may take the free name first: never write over its file.
    for (int tries = 0; !place_file(file, target); ++tries) {
        if (tries > 20) throw std::runtime_error("Kein freier Name für " + name);
        target = unique_path(folder / name);
    }
    // The work folder goes before the job counts as done: a resume that could follow
    // must never find its new folder deleted under it.
    remove_quietly(work);

    bool discard = false;
    {
        Lock held(mutex_);
        Job* job = find(held, id);
        if (!job || discards(job->stop)) {
            // Removed or cancelled while the file moved: no job would refer to it.
            discard = true;
            if (job) {
                job->status =
                    job->stop == StopRequest::Replace ? JobStatus::Queued : JobStatus::Cancelled;
                job->progress = 0;
                job->stop.reset();
                job->phase.clear();
            }
        } else {
            job->filepath = target.string();
            job->filename = target.filename().string();
            job->status = JobStatus::Done;
            job->phase.clear();
            job->finished = now_seconds();
        }
    }
    if (discard) {
        std::error_code ec;
        fs::remove(target, ec);
    }
}

void Manager::stopped(const std::string& id, const fs::path& work, const EngineOutcome& outcome) {
    std::optional<StopRequest> request;
    bool gone = false;
    {
        Lock held(mutex_);
        Job* job = find(held, id);
        gone = !job;
        if (job) request = job->stop;
    }
    bool discarded = gone || discards(request);
    if (discarded) {
        remove_quietly(work);
    } else if (outcome.postprocessing_started) {
        // A step killed half-way leaves a truncated output that the engine would take
        // as finished next time.
        remove_unfinished_outputs(work, outcome.finished_files);
    }
    bool clear_late = false;
    {
        Lock held(mutex_);
        Job* job = find(held, id);
        if (!job) return;
        // A cancel may have come while the folder was looked after.
        request = job->stop;
        if (discards(request) && !discarded) {
            clear_late = true;
            clearing_.insert(id);
        }
        if (request == StopRequest::Cancel) {
            job->status = JobStatus::Cancelled;
            job->progress = 0;
        } else if (request == StopRequest::Replace) {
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
    changed_.notify_all();
    if (clear_late) clear_work({id});
}

}  // namespace velunor::downloader
