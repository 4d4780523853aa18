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
    auto table = table_.read();
    const Job* job = table->find(id);
    // A job removed while it runs stops like a cancelled one.
    return !job || job->stop.has_value();
}

void Manager::resolve(const std::string& id) {
    std::string url;
    {
        auto table = table_.read();
        const Job* job = table->find(id);
        if (stop_flag_ || !job) return;
        url = job->url;
    }
    EngineOptions options = engine_base(user_settings());
    options.flat_playlist = true;
    EngineOutcome outcome;
    try {
        outcome = engine_->extract(options, url, EngineCall::Resolve,
                                   {.stop = [this] { return stop_flag_.load(); }});
    } catch (const std::exception& e) {
        log().error("Auflösung von {} fehlgeschlagen: {}", url, e.what());
        outcome.error = e.what();
    }
    if (stop_flag_) return;

    const nlohmann::json& info = outcome.info;
    if (!outcome.ok || !info.is_object()) {
        // Only a job still resolving fails; one paused or cancelled meanwhile keeps
        // its state.
        Failure f = engine_failure(outcome.error);
        {
            auto table = table_.write();
            const Job* job = table->find(id);
            if (job && job->status == JobStatus::Resolving) table->fail(id, std::move(f));
        }
        save();
        return;
    }
    if (text_of(info, "_type") == "playlist") {
        expand_playlist(id, info);
        return;
    }
    ItemInfo item{.title = text_of(info, "title"),
                  .uploader = text_of(info, "uploader"),
                  .thumbnail = thumb(info),
                  .site = text_of(info, "extractor_key"),
                  .duration = engine_number(info, "duration")};
    if (item.uploader.empty()) item.uploader = text_of(info, "channel");
    // The engine only filters what it downloads; telling the visitor now is kinder.
    std::optional<Failure> refusal;
    if (settings_.mode == Mode::Server) {
        if (auto text = duration_filter(item.duration)) refusal = failure(*text, *text);
    }
    table_.write()->resolved(id, std::move(item), std::move(refusal));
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
    auto table = table_.write();
    const Job* playlist = table->find(id);
    if (!playlist) return;  // removed meanwhile: the entries are dropped
    if (is_active(playlist->status)) {
        // Paused and resumed before its listing came, the link is being downloaded as
        // one item. That download stops first (its folder goes), so that nothing of it
        // runs on unseen once the entries take the job's place.
        table->supersede(id);
        changed_.wait(table.lock(), [&] {
            const Job* p = table->find(id);
            return stop_flag_ || !p || !is_active(p->status);
        });
        table->superseded_done(id);
        playlist = table->find(id);
        if (stop_flag_ || !playlist) return;
    }

    std::size_t keep = entries.size();
    if (settings_.mode == Mode::Server) {
        int others = 0;
        table->for_each([&](const Job& job) {
            if (job.id != id && job.ip == playlist->ip && is_open(job.status)) ++others;
        });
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
        job.created = settings_.clock->wall();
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
        job.duration = engine_number(e, "duration");
        job.thumbnail = thumb(e);
        job.site = site;
        made.push_back(std::move(job));
    }
    table->expand(id, std::move(made));
    table.unlock();
    clear_work({id});
    save();
}

std::optional<std::string> Manager::next(std::chrono::milliseconds limit) {
    const bool server = settings_.mode == Mode::Server;
    auto until = std::chrono::steady_clock::now() + limit;
    auto table = table_.write();
    while (!stop_flag_) {
        std::unordered_map<std::string, int> running;
        table->for_each([&](const Job& job) {
            if (is_active(job.status)) ++running[owner(job)];
        });
        const Job* best = nullptr;
        int best_count = 0;
        table->for_each([&](const Job& job) {
            if (job.status != JobStatus::Queued || table->held_back(job.id)) return;
            int n = running[owner(job)];
            if (server && n >= MAX_RUNNING_PER_IP) return;
            if (!best || n < best_count) {
                best = &job;
                best_count = n;
            }
        });
        if (best) {
            std::string id = best->id;
            table->begin_run(id);
            return id;
        }
        if (changed_.wait_until(table.lock(), until) == std::cv_status::timeout)
            return std::nullopt;
    }
    return std::nullopt;
}

void Manager::worker(int) {
    // Nothing a job does may end the worker: a lost worker would leave the queue one
    // download short for the rest of the process, without a word.
    auto survive = [](const std::optional<std::string>& id, const auto& step) {
        try {
            step();
        } catch (const std::exception& e) {
            log().error("Download {}: Fehler im Ablauf: {}", id.value_or("-"), e.what());
        } catch (...) {
            log().error("Download {}: unbekannter Fehler im Ablauf", id.value_or("-"));
        }
    };
    while (!stop_flag_) {
        std::optional<std::string> id;
        std::optional<std::string> failure;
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
            failure = e.what();
        } catch (...) {
            log().error("Download {} fehlgeschlagen: unbekannter Fehler", id.value_or("-"));
            failure = "Interner Fehler – bitte erneut versuchen.";
        }
        if (id && failure && !stop_flag_) survive(id, [&] { fail(*id, *failure); });
        if (stop_flag_) return;
        survive(id, [&] {
            if (id) {
                table_.write()->run_ended(*id);
                save();
            }
        });
        changed_.notify_all();
    }
}

void Manager::run(const std::string& id) {
    Job job;
    {
        auto table = table_.read();
        const Job* found = table->find(id);
        if (!found) return;
        job = *found;
    }
    fs::path work = work_folder(id);
    fs::create_directories(work);

    // Read once: a change made while this download runs applies to the next one.
    const UserSettings user = user_settings();
    EngineOptions options = engine_base(user);
    // Songs that our own look-up tags get no tags from the engine.
    add_kind_options(options, job,
                     job.kind == MediaKind::Audio && job.auto_meta && settings_.auto_tag
                         ? Tagging::ByLookup
                         : Tagging::ByEngine);
    options.outtmpl = (work / "%(title).120B [%(id)s].%(ext)s").string();

    EngineEvents events;
    events.stop = [this, id] { return stop_requested(id); };
    events.progress = [this, id](const Progress& p) { table_.write()->progress(id, p); };
    events.postprocess = [this, id](const PostProcess& pp) {
        if (pp.status != StepState::Started) return;
        table_.write()->processing(id, postprocess_phase(pp.postprocessor));
    };

    EngineOutcome outcome = engine_->extract(options, job.url, EngineCall::Download, events);
    // A download killed after its last byte but before the engine renamed its partial
    // file asks the server for the range behind the end, and the engine gives up
    // instead of noticing it is complete. The partial file is worth nothing then:
    // start that one download again from the beginning, once.
    if (!outcome.ok && !outcome.stopped && !stop_flag_ && !stop_requested(id) &&
        unresumable(outcome.error) && remove_partial_downloads(work)) {
        outcome = engine_->extract(options, job.url, EngineCall::Download, events);
    }
    // A stopping server leaves the job running on disk: the next start continues it.
    if (stop_flag_) return;

    if (outcome.stopped || (!outcome.ok && stop_requested(id))) {
        stopped(id, work, outcome);
        return;
    }
    if (!outcome.ok) {
        fail(id, outcome.error);
        return;
    }
    std::optional<fs::path> file = find_file(outcome.info, work);
    if (!file) {
        constexpr std::string_view missing = "Datei nach dem Download nicht gefunden";
        Failure f = failure(std::string(missing), missing);
        table_.write()->fail(id, std::move(f));
        return;
    }
    finish(id, work, *file, outcome.info, user);
}

void Manager::finish(const std::string& id, const fs::path& work, const fs::path& file,
                     const nlohmann::json& info, const UserSettings& user) {
    std::string client;
    bool tag = false;
    {
        auto table = table_.write();
        const Job* job = table->find(id);
        if (job) {
            tag = job->kind == MediaKind::Audio && job->auto_meta && settings_.auto_tag;
            client = job->client;
            table->finishing(id, text_of(info, "title"), tag ? "Suche Metadaten" : "");
        }
        if (!job || discards(job->stop)) {
            table.unlock();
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
        // The tagger names songs by the default pattern; another one is the person's.
        auto title = tagged.name_fields.find("title");
        if (user.name_pattern != DEFAULT_NAME_PATTERN && title != tagged.name_fields.end() &&
            !title->second.empty()) {
            std::string stem = name_from_pattern(user.name_pattern, tagged.name_fields);
            if (!stem.empty()) name = stem + file.extension().string();
        }
    } else {
        drop_oversized_cover(file);
        name = strip_id(file.filename().string());
    }
    std::optional<Failure> tag_failure;
    if (tagged.error) tag_failure = failure(*tagged.error, *tagged.error);
    {
        auto table = table_.write();
        const Job* job = table->find(id);
        if (!job || discards(job->stop)) {
            table.unlock();
            stopped(id, work, {});
            return;
        }
        if (tag) table->tagged(id, std::move(tagged.meta), std::move(tag_failure));
    }
    fs::path folder = settings_.mode == Mode::Server ? user.output_dir / client : user.output_dir;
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
        auto table = table_.write();
        const Job* job = table->find(id);
        if (!job || discards(job->stop)) {
            // Removed or cancelled while the file moved: no job would refer to it.
            discard = true;
            table->stopped(id);
        } else {
            table->finish(id, target.string(), target.filename().string(), settings_.clock->wall());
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
        auto table = table_.read();
        const Job* job = table->find(id);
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
        auto table = table_.write();
        const Job* job = table->find(id);
        if (!job) return;
        // A cancel may have come while the folder was looked after: its folder is
        // deleted now, and no worker takes the job until then.
        clear_late = discards(job->stop) && !discarded;
        table->stopped(id, clear_late ? Folder::Clear : Folder::Keep);
    }
    changed_.notify_all();
    if (clear_late) clear_work({id});
}

}  // namespace velunor::downloader
