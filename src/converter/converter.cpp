#include "converter/converter.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "converter/ffmpeg_runner.h"
#include "converter/libreoffice_runner.h"
#include "core/children.h"
#include "core/client_stamps.h"
#include "core/clock.h"
#include "core/failure.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/text.h"
#include "core/thread_pool.h"
#include "core/user_error.h"
#include "security/url_policy.h"
#include "tags/tags.h"

namespace velunor::converter {

namespace fs = std::filesystem;

namespace {

std::string_view last_component(std::string_view name) {
    std::size_t slash = name.find_last_of('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

/// Position of the extension's dot in a final component, by the catalogue's rule: a
/// dot that opens or closes the name marks no extension.
std::optional<std::size_t> extension_dot(std::string_view component) {
    std::size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == component.size())
        return std::nullopt;
    return dot;
}

/// ".XYZ" as written, or "Datei" for a name without extension.
std::string extension_label(std::string_view name) {
    std::string_view component = last_component(name);
    auto dot = extension_dot(component);
    return dot ? std::string(component.substr(*dot)) : std::string("Datei");
}

/// The stem of a result's name: the client's name made safe to store (no control or
/// reserved characters, cut by bytes), so that the stem, a " (n)" and the new
/// extension always fit a file system's name.
std::string stem_of(std::string_view name) {
    std::string safe = safe_filename(last_component(name));
    auto dot = extension_dot(safe);
    std::string stem = dot ? safe.substr(0, *dot) : safe;
    return stem.empty() ? std::string("Datei") : stem;
}

/// The task's upload folder, or nothing when the source does not lie in a folder of
/// its own that could be removed safely.
std::optional<fs::path> upload_folder(const fs::path& source) {
    fs::path folder = source.parent_path();
    if (folder.empty() || folder == folder.root_path()) return std::nullopt;
    return folder;
}

void remove_upload_folder(const fs::path& source) {
    if (auto folder = upload_folder(source)) remove_quietly(*folder);
}

/// The mark of the manager's children: its work folder, as an absolute path.
std::string owner_tag(const fs::path& work_dir) {
    std::error_code ec;
    return fs::absolute(work_dir, ec).lexically_normal().string();
}

bool uses_ffmpeg(std::string_view category, std::string_view target) {
    return category == "audio" || category == "video" || (category == "image" && target != "pdf");
}

}  // namespace

ConverterSettings ConverterSettings::from_config(const Config& config) {
    ConverterSettings s;
    s.mode = config.mode;
    s.parallel = config.max_parallel_conversions;
    s.work_dir = config.work_dir;
    s.output_dir = config.output_dir;
    s.data_dir = config.data_dir;
    s.ffmpeg = config.ffmpeg;
    s.python = config.services.python;
    s.soffice = [config] { return config.soffice(); };
    s.disk_ok = [mode = config.mode, data = config.data_dir.string()] {
        return velunor::disk_ok(mode, data);
    };
    return s;
}

struct Converter::Impl : std::enable_shared_from_this<Impl> {
    /// A task as the manager holds it: the public record, and what only the run and
    /// `cancel` may touch.
    struct Record {
        Task task;
        Process* proc = nullptr;  ///< the program running for the task right now
        bool cancelled = false;
        /// When the task was added, and when it ended: the age that expiry measures.
        std::chrono::steady_clock::time_point since;
        std::uint64_t stamp = 0;  ///< the list's revision at the task's last change
    };
    struct Job {
        std::shared_ptr<Record> record;
        std::string category;
    };

    Impl(ConverterSettings s, Catalogue c) : settings(std::move(s)), catalogue(std::move(c)) {
        if (!settings.clock) settings.clock = Clock::system();
        if (!settings.disk_ok) settings.disk_ok = [] { return true; };
    }

    ConverterSettings settings;
    Catalogue catalogue;

    // Guards the table, the queue and every field of every task.
    mutable std::mutex mutex;
    std::condition_variable work;
    std::map<std::string, std::shared_ptr<Record>> tasks;
    std::deque<Job> queue;
    std::uint64_t next_sequence = 0;
    bool stopping = false;

    // The task list's revision for pollers: every change of a task's fields stamps the
    // task with the next one; tasks that left are logged, as far back as the log goes.
    struct Departure {
        std::string id, client;
        std::uint64_t revision;
    };
    static constexpr std::size_t DEPARTURE_LOG = 1024;
    std::uint64_t revision = 0;
    std::uint64_t order_stamp = 0;  ///< a task came or went
    std::deque<Departure> departed;
    std::uint64_t departed_floor = 0;  ///< departures after it are all logged
    /// A poller's tag follows its own client's tasks, not every visitor's.
    ClientStamps clients;

    /// Under `mutex`.
    void changed(Record& record) {
        record.stamp = ++revision;
        clients.mark(record.task.client, revision);
    }
    /// Under `mutex`; the caller erases the record.
    void depart(const Task& task) {
        departed.push_back({task.id, task.client, ++revision});
        clients.left(task.client, revision);
        order_stamp = revision;
        if (departed.size() > DEPARTURE_LOG) {
            departed_floor = departed.front().revision;
            departed.pop_front();
        }
    }

    OfficeLock lo_lock;
    // Every ffmpeg and LibreOffice run enters it; the stop of the manager ends them all.
    std::shared_ptr<ChildSet> children = std::make_shared<ChildSet>(owner_tag(settings.work_dir));
    // One warm LibreOffice per pool thread, each on a profile of its own.
    std::unique_ptr<OfficeWorkers> office_workers =
        settings.warm_office ? std::make_unique<OfficeWorkers>(OfficeWorkers::Setup{
                                   settings.python, settings.data_dir / "lo-workers",
                                   static_cast<std::size_t>(std::max(1, settings.parallel)),
                                   children, settings.office_idle})
                             : nullptr;
    std::unique_ptr<ThreadPool> pool;

    // Output names handed to running tasks and not yet written or given up.
    std::mutex names_mutex;
    std::set<fs::path> reserved;

    void start_pool() {
        pool = std::make_unique<ThreadPool>(
            static_cast<std::size_t>(std::max(0, settings.parallel)), "conv-");
        for (int i = 0; i < settings.parallel; ++i) pool->submit([this] { work_loop(); });
    }

    /// The folder in which a task's program writes, away from the output folder: a
    /// run that is stopped or killed never leaves a file that looks like a result.
    fs::path scratch_folder(const Task& t) const {
        return upload_folder(t.src_path).value_or(settings.work_dir / "conv") / (".result-" + t.id);
    }

    void work_loop() {
        while (true) {
            Job job;
            {
                std::unique_lock lock(mutex);
                work.wait(lock, [this] { return stopping || !queue.empty(); });
                if (stopping) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            try {
                run(job);
            } catch (const std::exception& e) {
                log().error("Umwandlung {}: Fehler im Ablauf: {}", job.record->task.id, e.what());
                end_failed(job);
            } catch (...) {
                log().error("Umwandlung {}: unbekannter Fehler im Ablauf", job.record->task.id);
                end_failed(job);
            }
        }
    }

    /// Only a failure of the bookkeeping itself lands here; the task must still end,
    /// since running tasks count against caps and the restart.
    void end_failed(Job& job) noexcept {
        try {
            std::lock_guard lock(mutex);
            Task& t = job.record->task;
            if (t.status == TaskStatus::Running) {
                t.status = TaskStatus::Error;
                t.error = "Interner Fehler – bitte erneut versuchen.";
                changed(*job.record);
            }
        } catch (...) {
            // Out of memory for the text: the worker goes on all the same.
        }
    }

    fs::path output_folder(const std::string& client) const {
        return settings.mode == Mode::Server ? settings.output_dir / client
                                             : settings.output_dir / "Konvertiert";
    }

    /// A free name in the output folder, reserved until release(): two tasks that run
    /// at once never share one, even before either has written its file.
    fs::path reserve_output(const Task& t) {
        fs::path folder = output_folder(t.client);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder, ec)) {
            throw ConversionError("Ausgabeordner kann nicht angelegt werden");
        }
        std::string stem = stem_of(t.src_name);
        std::lock_guard lock(names_mutex);
        for (int n = 1;; ++n) {
            fs::path candidate = folder / (n == 1 ? fmt::format("{}.{}", stem, t.target)
                                                  : fmt::format("{} ({}).{}", stem, n, t.target));
            if (!reserved.contains(candidate) && !fs::exists(fs::symlink_status(candidate, ec))) {
                reserved.insert(candidate);
                return candidate;
            }
        }
    }

    void release(const fs::path& out) {
        std::lock_guard lock(names_mutex);
        reserved.erase(out);
    }

    /// The runner's side of one task.
    class Run final : public TaskRun {
      public:
        Run(Impl& impl, Record& record) : impl_(impl), record_(record) {}
        const fs::path& source() const override { return record_.task.src_path; }
        const std::string& target() const override { return record_.task.target; }
        const std::string& quality() const override { return record_.task.quality; }
        bool attach(Process& process) override {
            std::lock_guard lock(impl_.mutex);
            if (record_.cancelled || impl_.stopping) return false;
            record_.proc = &process;
            return true;
        }
        void detach() override {
            std::lock_guard lock(impl_.mutex);
            record_.proc = nullptr;
        }
        bool cancelled() const override {
            std::lock_guard lock(impl_.mutex);
            return record_.cancelled;
        }
        void set_progress(double percent) override {
            std::lock_guard lock(impl_.mutex);
            if (record_.task.progress == percent) return;
            record_.task.progress = percent;
            impl_.changed(record_);
        }

      private:
        Impl& impl_;
        Record& record_;
    };

    void run(const Job& job) {
        Record& record = *job.record;
        Task& t = record.task;
        bool cancelled_in_queue = false;
        {
            std::lock_guard lock(mutex);
            cancelled_in_queue = record.cancelled;
            if (!cancelled_in_queue) {
                t.status = TaskStatus::Running;
                changed(record);
            }
        }
        if (cancelled_in_queue) {
            remove_upload_folder(t.src_path);
            return;
        }
        fs::path out;
        const fs::path scratch = scratch_folder(t);
        std::optional<std::string> failure;
        try {
            fs::create_directories(scratch);
            fs::path result = scratch / fmt::format("{}.{}", stem_of(t.src_name), t.target);
            Run control(*this, record);
            if (uses_ffmpeg(job.category, t.target)) {
                FfmpegSetup setup{settings.ffmpeg, &catalogue.encoders(), std::nullopt, children};
                if (settings.mode == Mode::Server) setup.time_limit = settings.max_convert;
                run_ffmpeg(control, job.category, result, setup);
            } else {
                OfficeSetup setup{settings.soffice,
                                  settings.data_dir / "lo-profile",
                                  settings.office_limit,
                                  &lo_lock,
                                  children,
                                  office_workers.get()};
                run_libreoffice(control, job.category, result, setup);
            }
            if (!control.cancelled()) {
                tags::copy(t.src_path, result);
                // The result appears under its final name only when whole.
                for (int tries = 0; !control.cancelled(); ++tries) {
                    if (tries > 20) throw ConversionError("Kein freier Name im Ausgabeordner");
                    out = reserve_output(t);
                    if (place_file(result, out)) break;
                    release(out);
                    out.clear();
                }
            }
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "Interner Fehler – bitte erneut versuchen.";
        }
        remove_quietly(scratch);
        // The end state is published last, when nothing of the run is left on disk
        // but its result.
        bool keep = !failure && !out.empty() && !cancelled(record);
        // A whole result never needs its upload again, whatever a late cancel decides.
        if (keep) remove_upload_folder(t.src_path);
        if (!out.empty() && !keep) {
            remove_quietly(out);
            // A partial file is gone before its name is free for others.
            release(out);
        }
        bool cancelled_at_the_end = false;
        bool upload_kept = false;
        {
            std::lock_guard lock(mutex);
            if (record.cancelled || stopping) {
                cancelled_at_the_end = keep;
            } else if (failure || !keep) {
                // The person may fix the cause and try again without a new upload.
                upload_kept = true;
                t.upload_kept = true;
                t.status = TaskStatus::Error;
                t.error = cut_code_points(
                    failure.value_or("Interner Fehler – bitte erneut versuchen."), 400);
                Explanation explained =
                    explain_failure(t.error, Work::Conversion, {.mode = settings.mode});
                t.hint = std::move(explained.hint);
                changed(record);
                log().warn("Konvertierung {} fehlgeschlagen: {}", t.id, explained.log);
            } else {
                t.filepath = out;
                t.filename = out.filename().string();
                t.status = TaskStatus::Done;
                t.progress = 100;
                t.finished = settings.clock->wall();
                record.since = settings.clock->steady();
                changed(record);
            }
        }
        if (!upload_kept && !keep) remove_upload_folder(t.src_path);
        if (cancelled_at_the_end) remove_quietly(out);
        // A kept result holds its name on disk from now on.
        if (keep) release(out);
    }

    bool cancelled(const Record& record) const {
        std::lock_guard lock(mutex);
        return record.cancelled;
    }

    /// Under `mutex`.
    void cancel_locked(Record& record) {
        record.cancelled = true;
        if (record.proc) record.proc->kill_group(SIGKILL);
        if (record.task.active()) {
            record.task.status = TaskStatus::Cancelled;
            changed(record);
        }
    }

    /// Under `mutex`: refuses a further open conversion of the client key `ip` on the
    /// public website, counted and entered in one step so that parallel requests cannot
    /// pass the cap together.
    void check_open_cap(const std::string& ip) const {
        if (settings.mode != Mode::Server) return;
        auto open = std::count_if(tasks.begin(), tasks.end(), [&ip](const auto& entry) {
            return entry.second->task.ip == ip && entry.second->task.active();
        });
        if (open >= MAX_CONVERSIONS_PER_IP) {
            throw UserError(
                ErrorKind::LimitReached,
                UserMessage::format("Auf der Website laufen höchstens {} Konvertierungen "
                                    "gleichzeitig – bitte warten, bis eine fertig ist.",
                                    MAX_CONVERSIONS_PER_IP));
        }
    }

    /// The record of `tid` when it belongs to `client`; under `mutex`.
    Record* owned(const std::string& client, const std::string& tid) {
        auto it = tasks.find(tid);
        return it == tasks.end() || it->second->task.client != client ? nullptr : it->second.get();
    }
};

Converter::Converter(ConverterSettings settings, Catalogue catalogue)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(catalogue))) {
    // A server killed during a conversion leaves its program writing into a folder
    // that is about to go.
    if (!impl_->settings.work_dir.empty())
        ChildSet::end_leftovers(owner_tag(impl_->settings.work_dir));
    // Tasks live in memory only: upload folders of a previous run belong to no one.
    remove_quietly(impl_->settings.work_dir / "conv");
    impl_->start_pool();
}

Converter::~Converter() {
    shutdown();
}

void Converter::shutdown() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->children->end_all();
    impl_->work.notify_all();
    impl_->lo_lock.wake();
    // Each run sees its program killed, cleans up its folders and ends.
    impl_->pool->stop();
    if (impl_->office_workers) impl_->office_workers->shutdown();
    // Tasks live in memory only: an upload kept for a retry has no one to serve after this.
    std::vector<fs::path> uploads;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& [id, record] : impl_->tasks) {
            if (record->task.upload_kept) uploads.push_back(record->task.src_path);
        }
    }
    for (const auto& source : uploads) remove_upload_folder(source);
}

Task Converter::add(const std::string& client, const std::string& src_name,
                    const fs::path& src_path, const std::string& target, const std::string& quality,
                    const std::string& ip) {
    Impl& im = *impl_;
    std::optional<std::string> category = converter::category(src_name);
    std::vector<std::string> offered = im.catalogue.targets_for(category);
    if (std::find(offered.begin(), offered.end(), target) == offered.end()) {
        throw UserError(ErrorKind::NotSupported,
                        UserMessage::format("{} → {} wird nicht unterstützt",
                                            extension_label(src_name), target));
    }
    bool disk = im.settings.mode != Mode::Server || im.settings.disk_ok();

    auto record = std::make_shared<Impl::Record>();
    Task* task = &record->task;
    task->client = client;
    task->src_name = src_name;
    task->src_path = src_path;
    task->target = target;
    task->quality = quality;
    task->id = new_id(12);
    task->created = im.settings.clock->wall();
    record->since = im.settings.clock->steady();
    task->ip = ip;

    std::lock_guard lock(im.mutex);
    im.check_open_cap(ip);
    if (im.settings.mode == Mode::Server) {
        if (!disk) {
            throw UserError(ErrorKind::LimitReached,
                            "Der Server ist gerade ausgelastet – bitte später erneut versuchen.");
        }
    }
    task->sequence = im.next_sequence++;
    im.changed(*record);
    im.clients.entered(task->client, im.revision);
    im.order_stamp = im.revision;
    im.tasks.emplace(task->id, record);
    im.queue.push_back({record, *category});
    im.work.notify_one();
    return *task;
}

std::vector<Task> Converter::list(const std::string& client) const {
    std::vector<Task> out;
    for (Task& t : tasks()) {
        if (t.client == client) out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(), [](const Task& a, const Task& b) {
        return a.created != b.created ? a.created < b.created : a.sequence < b.sequence;
    });
    return out;
}

TaskChanges Converter::changes(const std::string& client,
                               std::optional<std::uint64_t> since) const {
    const Impl& im = *impl_;
    TaskChanges out;
    std::lock_guard lock(im.mutex);
    std::vector<const Impl::Record*> mine;
    for (const auto& [id, record] : im.tasks) {
        if (record->task.client == client) mine.push_back(record.get());
    }
    std::sort(mine.begin(), mine.end(), [](const Impl::Record* a, const Impl::Record* b) {
        return a->task.created != b->task.created ? a->task.created < b->task.created
                                                  : a->task.sequence < b->task.sequence;
    });
    out.revision = im.clients.of(client);
    out.full = !since || *since > out.revision || *since < im.departed_floor;
    for (const Impl::Record* record : mine) {
        if (out.full || record->stamp > *since) out.changed.push_back(record->task);
    }
    if (out.full) return out;
    for (const auto& departure : im.departed) {
        if (departure.revision > *since && departure.client == client)
            out.removed.push_back(departure.id);
    }
    if (im.order_stamp > *since) {
        std::vector<std::string> order;
        for (const Impl::Record* record : mine) order.push_back(record->task.id);
        out.order = std::move(order);
    }
    return out;
}

std::optional<Task> Converter::get(const std::string& client, const std::string& tid) const {
    std::lock_guard lock(impl_->mutex);
    const Impl::Record* record = impl_->owned(client, tid);
    if (!record) return std::nullopt;
    return record->task;
}

void Converter::cancel(const std::string& client, const std::string& tid) {
    {
        std::lock_guard lock(impl_->mutex);
        Impl::Record* record = impl_->owned(client, tid);
        if (!record) return;
        impl_->cancel_locked(*record);
    }
    impl_->lo_lock.wake();
}

void Converter::retry(const std::string& client, const std::string& tid) {
    Impl& im = *impl_;
    std::lock_guard lock(im.mutex);
    Impl::Record* record = im.owned(client, tid);
    if (!record) throw UserError(ErrorKind::NotFound, "Auftrag nicht gefunden");
    Task& t = record->task;
    if (t.status != TaskStatus::Error) {
        throw UserError(ErrorKind::Conflict,
                        "Nur eine fehlgeschlagene Umwandlung kann erneut versucht werden.");
    }
    std::error_code ec;
    if (!t.upload_kept || !fs::is_regular_file(t.src_path, ec)) {
        throw UserError(
            ErrorKind::Conflict,
            "Die hochgeladene Datei ist nicht mehr vorhanden – bitte erneut hochladen.");
    }
    if (im.stopping) {
        throw UserError(ErrorKind::Busy,
                        "Der Server ist gerade ausgelastet – bitte später erneut versuchen.");
    }
    im.check_open_cap(t.ip);
    // A cancel of the failed task changed nothing; it must not stop the new run.
    record->cancelled = false;
    t.status = TaskStatus::Queued;
    t.progress = 0.0;
    t.error.clear();
    t.hint.clear();
    t.upload_kept = false;
    // Expiry counts from the new try, not from the first upload.
    record->since = im.settings.clock->steady();
    im.changed(*record);
    im.queue.push_back({im.tasks.at(tid), converter::category(t.src_name).value_or("")});
    im.work.notify_one();
}

void Converter::remove(const std::string& client, const std::string& tid) {
    fs::path source;
    {
        std::lock_guard lock(impl_->mutex);
        Impl::Record* record = impl_->owned(client, tid);
        if (!record) return;
        impl_->cancel_locked(*record);
        source = record->task.src_path;
        impl_->depart(record->task);
        impl_->tasks.erase(tid);
    }
    impl_->lo_lock.wake();
    remove_upload_folder(source);
}

void Converter::cleanup(double max_age_s) {
    const auto now = impl_->settings.clock->steady();
    const auto max_age = std::chrono::duration<double>(max_age_s);
    std::vector<fs::path> results, uploads;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto it = impl_->tasks.begin(); it != impl_->tasks.end();) {
            const Task& t = it->second->task;
            if (!t.active() && now - it->second->since > max_age) {
                if (!t.filepath.empty()) results.push_back(t.filepath);
                if (t.upload_kept) uploads.push_back(t.src_path);
                impl_->depart(t);
                it = impl_->tasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& path : results) remove_quietly(path);
    for (const auto& source : uploads) remove_upload_folder(source);
}

std::vector<Task> Converter::tasks() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Task> out;
    out.reserve(impl_->tasks.size());
    for (const auto& [id, record] : impl_->tasks) out.push_back(record->task);
    return out;
}

bool Converter::busy() const {
    std::lock_guard lock(impl_->mutex);
    return std::any_of(impl_->tasks.begin(), impl_->tasks.end(),
                       [](const auto& entry) { return entry.second->task.active(); });
}

}  // namespace velunor::converter
