#include "downloader/manager.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "core/failure.h"
#include "core/files.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/user_error.h"
#include "downloader/options.h"
#include "downloader/rules.h"

namespace velunor::downloader {

namespace fs = std::filesystem;

Manager::Manager(fs::path state_file, QueueSettings settings)
    : state_file_(std::move(state_file)), settings_(std::move(settings)) {
    std::error_code ec;
    std::string tag = fs::absolute(settings_.work_dir, ec).lexically_normal().string();
    children_ = std::make_shared<ChildSet>(tag);
    // A server killed with its engine at work leaves the engine and its ffmpeg running;
    // they must be gone before the same jobs start again in the same folders.
    if (!settings_.work_dir.empty()) ChildSet::end_leftovers(tag);
    engine_ = settings_.engine;
    if (!engine_) {
        EngineSetup setup = settings_.engine_setup;
        setup.children = children_;
        if (setup.warm_up_args.empty()) {
            setup.warm_up_args = engine_arguments(settings_.base, EngineCall::Resolve);
            setup.warm_up_args.push_back("--flat-playlist");
        }
        engine_ = std::make_shared<ProcessEngine>(std::move(setup), settings_.mode == Mode::Local
                                                                        ? LoginFallback::Browsers
                                                                        : LoginFallback::Off);
    }
    load();
    resolver_ = std::make_unique<ThreadPool>(4, "resolve");
    // Workers start only after loading, so interrupted jobs are picked up at once.
    workers_ = std::make_unique<ThreadPool>(
        static_cast<std::size_t>(std::max(0, settings_.parallel)), "dl-");
    for (int i = 0; i < settings_.parallel; ++i) workers_->submit([this, i] { worker(i); });
}

Manager::~Manager() {
    shutdown();
}

void Manager::shutdown() {
    std::call_once(shutdown_once_, [this] {
        {
            auto table = table_.write();
            stop_flag_ = true;
        }
        changed_.notify_all();
        // Engine calls notice the stop within 100 ms and end within a few seconds.
        resolver_->stop();
        workers_->stop();
        children_->end_all();
        save();
    });
}

std::size_t Manager::job_count() const {
    return table_.read()->size();
}

UserSettings Manager::user_settings() const {
    if (settings_.live) return *settings_.live->get();
    UserSettings fixed;
    fixed.output_dir = settings_.output_dir;
    fixed.cookies_from_browser = settings_.base.cookies_from_browser;
    fixed.cookie_file = settings_.base.cookie_file;
    fixed.output_dirs = {settings_.output_dir};
    return fixed;
}

EngineOptions Manager::engine_base(const UserSettings& user) const {
    EngineOptions options = settings_.base;
    options.cookies_from_browser = user.cookies_from_browser;
    options.cookie_file = user.cookie_file;
    return options;
}

std::vector<fs::path> Manager::output_folders() const {
    return user_settings().output_dirs;
}

bool Manager::save() noexcept {
    std::uint64_t seq = 0;
    try {
        nlohmann::ordered_json snapshot = nlohmann::ordered_json::array();
        {
            auto table = table_.read();
            seq = ++snapshot_seq_;
            table->for_each([&](const Job& job) {
                if (job.status != JobStatus::Cancelled) snapshot.push_back(job.to_json());
            });
        }
        std::string text = write_json_line(snapshot);

        std::lock_guard writing(write_mutex_);
        if (seq < written_seq_) return true;  // a newer snapshot is on disk already
        write_file_atomic(state_file_, text);
        written_seq_ = seq;
        if (!last_save_error_.empty()) {
            log().info("Warteschlange wieder gespeichert: {}", state_file_.string());
            last_save_error_.clear();
        }
        unsaved_ = false;
        return true;
    } catch (const std::exception& e) {
        std::lock_guard writing(write_mutex_);
        unsaved_ = true;
        // One line per kind of failure, not one per attempt.
        if (last_save_error_ != e.what()) {
            last_save_error_ = e.what();
            log().error("Warteschlange nicht gespeichert ({}): {}", state_file_.string(), e.what());
        }
    } catch (...) {
        unsaved_ = true;
        log().error("Warteschlange nicht gespeichert ({})", state_file_.string());
    }
    return false;
}

void Manager::commit() {
    if (!save()) throw UserError(ErrorKind::StorageFailed, SAVE_FAILED);
}

Failure Manager::failure(std::string error, std::string_view raw) const {
    const FailureContext context{.mode = settings_.mode,
                                 .update_pending = settings_.update_pending()};
    return {std::move(error), explain_failure(raw, Work::Download, context).hint};
}

Failure Manager::engine_failure(std::string_view raw) const {
    return failure(
        clean_error(raw, settings_.update_pending() ? EngineUpdate::Pending : EngineUpdate::None),
        raw);
}

void Manager::fail(const std::string& id, std::string_view raw) {
    Failure f = engine_failure(raw);
    table_.write()->fail(id, std::move(f));
}

void Manager::load() {
    std::error_code ec;
    if (!fs::exists(state_file_, ec)) return;

    std::optional<std::string> text = read_file(state_file_);
    nlohmann::ordered_json records;
    bool whole = text.has_value();
    if (whole) {
        records = nlohmann::ordered_json::parse(*text, nullptr, false);
        whole = records.is_array();
    }

    std::vector<std::string> interrupted;
    std::vector<Job> jobs;
    if (whole) {
        std::unordered_set<std::string> seen;
        for (const auto& record : records) {
            Job job;
            try {
                job = Job::from_json(record);
            } catch (const BadRecord&) {
                whole = false;
                break;
            }
            // A second record with a known id would break the table/order pairing.
            if (!seen.insert(job.id).second) {
                whole = false;
                break;
            }
            if (!job.error.empty()) job.hint = failure(job.error, job.error).hint;
            jobs.push_back(std::move(job));
        }
    }
    {
        auto table = table_.write();
        for (Job& job : jobs) {
            std::string id = job.id;
            if (table->restore(std::move(job))) interrupted.push_back(std::move(id));
        }
    }
    if (!whole) keep_broken_aside(state_file_);
    // The state file may say "running" while a post-processing step was writing its
    // output: whatever such a step left is taken apart before the job runs again, or
    // the engine would take a truncated file as finished. Partial downloads stay.
    for (const auto& id : interrupted) remove_unfinished_outputs(work_folder(id), {});
}

}  // namespace velunor::downloader
