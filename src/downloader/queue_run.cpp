// Resolution, fair scheduling and the download run of the queue.
#include <chrono>
#include <thread>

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
using Held = std::unique_lock<QueueLock>;
using namespace std::chrono_literals;

namespace {

std::string text_of(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> number_of(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
}

}  // namespace

bool Manager::stop_requested(const JobPtr& job) {
    if (shutting_down_) return true;
    Held held(cond);
    return job->stop.has_value();
}

void Manager::resolve(const JobPtr& job) {
    std::string url;
    {
        Held held(cond);
        url = job->url;
    }
    EngineOptions options = settings_.base;
    options.flat_playlist = true;
    EngineOutcome outcome;
    ++engine_calls_;
    try {
        outcome = extract(settings_.engine, options, url, false, settings_.local,
                          {.stop = [this] { return shutting_down_.load(); }});
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    --engine_calls_;
    if (shutting_down_) return;

    const nlohmann::json& info = outcome.info;
    if (!outcome.ok || !info.is_object()) {
        {
            Held held(cond);
            if (job->status == "resolving") {
                job->status = "error";
                job->error = clean_error(outcome.error, settings_.update_pending());
            }
        }
        save();
        return;
    }
    if (text_of(info, "_type") == "playlist") {
        expand_playlist(job, info);
        return;
    }
    {
        Held held(cond);
        job->title = text_of(info, "title");
        if (job->title.empty()) job->title = job->url;
        job->uploader = text_of(info, "uploader");
        if (job->uploader.empty()) job->uploader = text_of(info, "channel");
        job->thumbnail = thumb(info);
        job->duration = number_of(info, "duration");
        job->site = text_of(info, "extractor_key");
        if (job->status == "resolving") {
            // The engine only filters what it downloads; telling the visitor now is kinder.
            if (auto refusal = settings_.server ? duration_filter(job->duration) : std::nullopt) {
                job->status = "error";
                job->error = *refusal;
            } else {
                job->status = job->hold ? "ready" : "queued";
            }
        }
        cond.notify_all();
    }
    save();
}

void Manager::expand_playlist(const JobPtr& playlist, const nlohmann::json& info) {
    std::vector<nlohmann::json> entries;
    if (auto it = info.find("entries"); it != info.end() && it->is_array()) {
        for (const auto& e : *it) {
            if (e.is_object() && !e.empty()) entries.push_back(e);
        }
    }
    Held held(cond);
    std::size_t keep = entries.size();
    if (settings_.server) {
        int others = 0;
        for (const auto& [id, job] : jobs) {
            if (job != playlist && job->ip == playlist->ip && is_open(job->status)) ++others;
        }
        int room = std::min(MAX_PLAYLIST, MAX_ACTIVE_JOBS_PER_IP - others);
        keep = std::min<std::size_t>(keep, static_cast<std::size_t>(std::max(0, room)));
    }
    // A playlist that the user paused meanwhile gives paused entries; one that was
    // cancelled or failed gives none. Only a playlist still waiting hands its entries
    // to the workers.
    std::string status = playlist->status;
    bool usable = status == "resolving" || status == "paused" || status == "queued" || status == "ready";
    std::string site = text_of(info, "extractor_key");
    std::vector<JobPtr> made;
    for (std::size_t i = 0; i < keep && usable; ++i) {
        const auto& e = entries[i];
        std::string address = text_of(e, "webpage_url");
        if (address.empty()) address = text_of(e, "url");
        if (address.empty()) continue;
        if (!starts_with(address, "http")) address = watch_url(settings_.video_host, address);
        auto job = std::make_shared<Job>();
        job->url = address;
        job->client = playlist->client;
        job->kind = playlist->kind;
        job->fmt = playlist->fmt;
        job->quality = playlist->quality;
        job->auto_meta = playlist->auto_meta;
        job->hold = playlist->hold;
        job->ip = playlist->ip;
        job->status = status == "paused" ? "paused" : (playlist->hold ? "ready" : "queued");
        job->title = text_of(e, "title");
        job->uploader = text_of(e, "uploader");
        job->duration = number_of(e, "duration");
        job->thumbnail = thumb(e);
        job->site = site;
        made.push_back(job);
    }
    auto at = std::find(order.begin(), order.end(), playlist->id);
    if (at != order.end()) {
        std::vector<std::string> ids;
        for (const auto& job : made) {
            ids.push_back(job->id);
            jobs[job->id] = job;
        }
        at = order.erase(at);
        order.insert(at, ids.begin(), ids.end());
        jobs.erase(playlist->id);
        remove_quietly(settings_.work_dir / playlist->id);
    }
    cond.notify_all();
    held.unlock();
    save();
}

Manager::JobPtr Manager::next() {
    Held held(cond);
    while (true) {
        std::unordered_map<std::string, int> running;
        for (const auto& [id, job] : jobs) {
            if (is_active(job->status)) ++running[owner(*job)];
        }
        JobPtr best;
        int best_count = 0;
        for (const auto& id : order) {
            const JobPtr& job = jobs.at(id);
            if (job->status != "queued") continue;
            int n = running[owner(*job)];
            if (settings_.server && n >= MAX_RUNNING_PER_IP) continue;
            if (!best || n < best_count) {
                best = job;
                best_count = n;
            }
        }
        if (best) {
            best->status = "running";
            best->stop.reset();
            best->error.clear();
            best->phase = "Starte";
            return best;
        }
        cond.wait_for(held, 5s);
    }
}

void Manager::worker(int number) {
    name_this_thread("dl-" + std::to_string(number));
    while (!shutting_down_) {
        JobPtr job;
        try {
            job = next();
            save();
            run(job);
        } catch (const std::exception& e) {
            if (job && !shutting_down_) {
                Held held(cond);
                job->status = "error";
                job->error = clean_error(e.what(), settings_.update_pending());
            }
        } catch (...) {
        }
        if (shutting_down_) return;
        if (job) {
            {
                Held held(cond);
                job->speed.reset();
                job->eta.reset();
            }
            save();
        }
        Held held(cond);
        cond.notify_all();
    }
}

void Manager::run(const JobPtr& job) {
    fs::path work = settings_.work_dir / job->id;
    fs::create_directories(work);

    EngineOptions options = settings_.base;
    std::string url;
    {
        Held held(cond);
        url = job->url;
        // Songs that our own look-up tags get no tags from the engine.
        add_kind_options(options, *job, !(job->kind == "audio" && job->auto_meta && settings_.auto_tag));
    }
    options.outtmpl = (work / "%(title).120B [%(id)s].%(ext)s").string();

    EngineEvents events;
    events.stop = [this, job] { return stop_requested(job); };
    events.progress = [this, job](const Progress& p) {
        Held held(cond);
        apply_progress(*job, p);
    };
    events.postprocess = [this, job](const PostProcess& pp) {
        if (pp.status != "started") return;
        Held held(cond);
        job->status = "processing";
        job->speed.reset();
        job->eta.reset();
        job->phase = postprocess_phase(pp.postprocessor);
    };

    ++engine_calls_;
    EngineOutcome outcome;
    try {
        outcome = extract(settings_.engine, options, url, true, settings_.local, events);
    } catch (...) {
        --engine_calls_;
        throw;
    }
    --engine_calls_;
    if (shutting_down_) return;

    if (outcome.stopped || (!outcome.ok && stop_requested(job))) {
        stopped(job, work, outcome);
        return;
    }
    if (!outcome.ok) {
        Held held(cond);
        job->status = "error";
        job->error = clean_error(outcome.error, settings_.update_pending());
        return;
    }
    std::optional<fs::path> file = find_file(outcome.info, work);
    if (!file) {
        Held held(cond);
        job->status = "error";
        job->error = "Datei nach dem Download nicht gefunden";
        return;
    }
    finish(job, work, *file, outcome.info);
}

void Manager::finish(const JobPtr& job, const fs::path& work, const fs::path& file, const nlohmann::json& info) {
    std::string client;
    {
        Held held(cond);
        job->status = "processing";
        job->progress = 100;
        if (job->title.empty()) job->title = text_of(info, "title");
        client = job->client;
    }
    bool tag = false;
    {
        Held held(cond);
        tag = job->kind == "audio" && job->auto_meta && settings_.auto_tag;
        if (tag) job->phase = "Suche Metadaten";
    }
    std::string name;
    if (tag) {
        // Catalogue requests and ffmpeg take seconds: the lock stays free meanwhile.
        AutoTagResult tagged = settings_.auto_tag(info, file);
        Held held(cond);
        job->meta = std::move(tagged.meta);
        if (tagged.error) job->error = *tagged.error;
        name = std::move(tagged.name);
    } else {
        name = strip_id(file.filename().string());
    }
    {
        Held held(cond);
        if (job->stop == "cancel") {
            held.unlock();
            stopped(job, work, {});
            return;
        }
    }
    fs::path folder = settings_.server ? settings_.output_dir / client : settings_.output_dir;
    fs::create_directories(folder);
    fs::path target = unique_path(folder / name);
    std::error_code ec;
    fs::rename(file, target, ec);
    if (ec) {
        // Another file system: copy, then delete the original.
        fs::copy_file(file, target, fs::copy_options::none);
        fs::remove(file, ec);
    }
    remove_quietly(work);
    Held held(cond);
    job->filepath = target.string();
    job->filename = target.filename().string();
    job->status = "done";
    job->phase.clear();
    job->finished = Job::now_seconds();
}

void Manager::stopped(const JobPtr& job, const fs::path& work, const EngineOutcome& outcome) {
    std::optional<std::string> request;
    {
        Held held(cond);
        request = job->stop;
    }
    if (request == "cancel") {
        remove_quietly(work);
    } else if (outcome.postprocessing_started) {
        // A step killed half-way leaves a truncated output that the engine would take
        // as finished next time.
        remove_unfinished_outputs(work, outcome.finished_files);
    }
    Held held(cond);
    if (request == "cancel") {
        job->status = "cancelled";
        job->progress = 0;
    } else {
        job->status = "paused";
    }
    job->stop.reset();
    job->phase.clear();
    job->speed.reset();
    job->eta.reset();
}

void Manager::shutdown() {
    shutting_down_ = true;
    {
        Held held(cond);
        cond.notify_all();
    }
    // Engine calls notice within 100 ms and end within a few seconds.
    for (int i = 0; i < 100 && engine_calls_ > 0; ++i) std::this_thread::sleep_for(50ms);
    save();
}

}  // namespace velunor::downloader
