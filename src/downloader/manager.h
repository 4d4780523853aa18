#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/children.h"
#include "core/guarded.h"
#include "core/mode.h"
#include "core/thread_pool.h"
#include "downloader/auto_tag.h"
#include "downloader/engine.h"
#include "downloader/job.h"
#include "downloader/job_table.h"
#include "downloader/user_settings.h"

namespace velunor::downloader {

using velunor::Mode;

/// The actions of the bulk route, on all of a client's jobs.
/// `Retry` takes the failed jobs only; cancelled ones stay as the person left them.
enum class BulkAction { Start, Pause, Resume, Retry, Cancel, Clear };
std::optional<BulkAction> parse_bulk_action(std::string_view text);

/// How `Manager::discard_file` throws a file away.
enum class Discard { ToTrash, ForGood };

/// Where a job moves within its client's own list.
enum class MoveTarget { Top, Bottom, Up, Down };
std::optional<MoveTarget> parse_move_target(std::string_view text);

/// The answer when a change could not be written to the state file (full disk).
inline constexpr char SAVE_FAILED[] =
    "Die Änderung konnte nicht gespeichert werden – der Datenträger ist voll oder nicht "
    "beschreibbar.";

/// What new jobs ask for: their options as the request gave them (made valid when
/// added), the tagging, whether they wait to be started, and who asks.
struct NewJobs {
    std::string kind = "audio";
    std::string fmt = "mp3";
    std::string quality = "320";
    bool auto_meta = true;
    /// Collected first: each waits as `ready` until it is started.
    bool hold = false;
    std::string ip;  ///< the visitor's client key, for the server mode's caps
};

/// A client's list as a poll gets it: the revision it stands for, and either every
/// job or only what changed after the revision the poller knew.
struct ListChanges {
    std::uint64_t revision = 0;
    /// The poller's revision could not be answered from (none, too old, from the
    /// future): `changed` holds every job and `removed` is empty.
    bool full = false;
    /// The public views of the jobs that changed, in queue order, as a JSON array text
    /// written the way the whole list writes them.
    std::string changed;
    std::vector<std::string> removed;  ///< ids of the client's jobs that left
    /// The client's ids in queue order, when the order changed; else nothing.
    std::optional<std::vector<std::string>> order;
};

/// One entry of a listed playlist, as the engine listed it flat.
struct ListedEntry {
    std::string id;   ///< the engine's id of the entry, else its address
    std::string url;  ///< the address a job would download
    std::string title;
    std::string thumbnail;
    std::optional<double> duration;
    int index = 0;  ///< 1-based position in the playlist
};

/// What a link stands for, read without downloading: one item (`playlist` false,
/// one entry) or a playlist with its entries in playlist order.
struct Listing {
    std::string title;
    bool playlist = false;
    std::vector<ListedEntry> entries;
    /// How many entries the playlist says it has (at least the entries listed).
    std::size_t total = 0;
};

/// Which part of a link a listing reads: what the queue would download for it (the
/// video alone for a video link that carries a playlist), or that whole playlist.
enum class ListScope { Link, WholePlaylist };

/// What a link offers to choose from before anything is added.
struct Inspection {
    /// The link's item or playlist; for a video link that carries a playlist, the
    /// playlist. In server mode its entries stop at `limit`, its `total` does not.
    Listing listing;
    /// The video of a video link that carries a playlist, as a link of its own.
    std::optional<ListedEntry> video;
    /// How many entries of a playlist the queue takes in this mode; none: all.
    std::optional<int> limit;
};

/// How far past the server mode's cap an inspection lists a playlist to learn its size.
inline constexpr int INSPECT_LISTING_BOUND = 1000;

/// Where and how the queue runs its downloads.
struct QueueSettings {
    std::filesystem::path work_dir;    ///< one work folder per job below it
    std::filesystem::path output_dir;  ///< finished files; per client in server mode
    Mode mode = Mode::Local;
    std::string video_host = "https://www.youtube.com";
    std::vector<std::string> allowed_hosts;
    std::string data_dir;  ///< for the free-space check
    int parallel = 0;      ///< download workers; none in tests of the queue alone
    /// How the real engine starts; used when `engine` is empty.
    EngineSetup engine_setup;
    /// The engine to call instead of the real one (tests).
    std::shared_ptr<Engine> engine;
    EngineOptions base;  ///< the base option set of every call
    /// Dates jobs (`created`, `finished`) and measures their age for expiry: wall time,
    /// since both outlive the process in jobs.json.
    std::shared_ptr<const Clock> clock = Clock::system();
    std::function<bool()> update_pending = [] { return false; };
    /// Tags a finished audio download of a job with `auto_meta` and names it; empty
    /// when no song look-up is available, and the engine then tags such songs itself.
    std::function<AutoTagResult(const nlohmann::json& info, const std::filesystem::path& file)>
        auto_tag;
    /// The settings a person changes while the program runs: each new download
    /// reads them once (output folder, name pattern, cookie source). Without them
    /// `output_dir`, `base` and the default name pattern apply.
    std::shared_ptr<const LiveSettings> live;
};

/// The download queue: owns every job of every client, in one global order, keeps it
/// in the state file across restarts, and owns the threads and engine processes that
/// work on it. The table (`JobTable`) and its lock are private: callers get copies of
/// jobs and name jobs by client and id. No disk work and no engine call happens while
/// the lock is held.
class Manager {
  public:
    /// Ends engine processes that a killed server left running on this work folder,
    /// then loads the queue from `state_file`: interrupted jobs come back `queued`
    /// (a held one that was resolving, `ready`) without what their interrupted step
    /// may have left half-written; stop requests are dropped. A missing file gives an
    /// empty queue. A file that cannot be read whole is first kept beside it as
    /// `<name>.broken-<UTC time>`, so the next save loses nothing for good. Then
    /// starts the resolver pool and `settings.parallel` workers.
    explicit Manager(std::filesystem::path state_file, QueueSettings settings = {});
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    /// `shutdown`.
    ~Manager();

    // Queue operations. Each checks that the job belongs to `client` (else UserError
    // 404 "Download nicht gefunden") and saves after a change; a save that fails is
    // logged and answered with UserError 507 `SAVE_FAILED`.
    nlohmann::ordered_json list(const std::string& client) const;
    /// The same list as JSON text, written straight into one buffer. It is written
    /// again only when the table's revision moved; whether a finished job's file is
    /// gone is looked at again only when its folder changed.
    /// Not `const`: a file found gone or back moves the table's revision.
    std::string list_text(const std::string& client);
    /// The list as `list_text` writes it, whole or as the changes after revision
    /// `since` of an earlier answer. The revision also moves when a finished file's
    /// presence on disk (`missing`) changed, so equal revisions mean equal lists.
    ListChanges list_changes(const std::string& client,
                             std::optional<std::uint64_t> since = std::nullopt);
    /// Reads what `url` stands for through the engine, listing playlists flat and
    /// adding nothing; `max_entries` bounds the listing (none: the mode's own bound).
    /// Runs on the caller's thread and takes no lock across the engine call. Throws
    /// UserError (400) with the German sentence of the engine's failure; `stop` ends
    /// the call early (UserError Busy).
    Listing list_entries(const std::string& url, std::optional<int> max_entries = std::nullopt,
                         const std::function<bool()>& stop = {},
                         ListScope scope = ListScope::Link) const;
    /// What `url` offers to choose from, for a chooser before `add`: the same link
    /// checks as `add` (UserError with its German refusal), then the listing through
    /// the engine. Adds nothing; no lock across the engine calls.
    Inspection inspect(const std::string& url, const std::function<bool()>& stop = {}) const;
    /// The web links among `urls` (others dropped), trimmed; throws RefusedLinks
    /// (refused_links.h), naming every link from a platform the mode does not allow.
    std::vector<std::string> checked_links(const std::vector<std::string>& urls) const;
    std::optional<Job> get(const std::string& client, const std::string& id) const;
    /// Throws UserError (400) with the German reason; nothing is added then, nor when
    /// the new jobs cannot be saved.
    nlohmann::ordered_json add(const std::string& client, const std::vector<std::string>& urls,
                               const NewJobs& request = {});
    /// Throws UserError (409) "Download läuft bereits" for a running or finished job.
    Job set_options(const std::string& client, const std::string& id, const std::string& kind,
                    const std::string& fmt, const std::string& quality);
    void start(const std::string& client, const std::string& id,
               std::optional<bool> auto_meta = std::nullopt);
    void pause(const std::string& client, const std::string& id);
    void resume(const std::string& client, const std::string& id);
    void cancel(const std::string& client, const std::string& id);
    void remove(const std::string& client, const std::string& id);
    void clear_finished(const std::string& client);
    void move(const std::string& client, const std::string& id, MoveTarget target);
    void reorder(const std::string& client, const std::vector<std::string>& ids);
    void bulk(const std::string& client, BulkAction action,
              std::optional<bool> auto_meta = std::nullopt);
    /// Forgets jobs (but never running ones) finished, else created, more than
    /// `max_age_s` ago, and deletes their files and work folders.
    void cleanup(double max_age_s);
    /// Moves the file of a finished job of `client` to the desktop's trash, or deletes
    /// it for good when the person agreed to that. The job stays and shows its file as
    /// gone. Throws UserError: 404 without the job or its file, 409 when the job has no
    /// finished file or (`ToTrash`) when there is no trash to take the file.
    void discard_file(const std::string& client, const std::string& id, Discard way);
    /// Points a finished job of `client` at its file's new name after the tag editor
    /// renamed it. False when the job is gone (removed or expired meanwhile).
    bool rename_file(const std::string& client, const std::string& id,
                     const std::filesystem::path& path, const std::string& name);
    /// True while some job of any client still has work ahead of it: resolving,
    /// queued, running or processing.
    bool busy() const;
    /// Number of jobs in the table, of all clients and in every status.
    std::size_t job_count() const;
    /// Every folder finished files went to in this run, the current one last.
    std::vector<std::filesystem::path> output_folders() const;

    /// Writes the whole queue, cancelled jobs left out, replacing the file only when
    /// the new one is whole. False after a failure, which is logged; the file then
    /// keeps the last state that was written, and the workers try again every few
    /// seconds. Safe from any thread; the file always ends up with the newest snapshot.
    bool save() noexcept;

    /// Ends resolutions and engine calls without touching the jobs, joins every
    /// thread, ends every child process the queue started and saves: the saved queue
    /// continues them after the next start. Operations after it change nothing.
    void shutdown();

    const std::filesystem::path& state_file() const { return state_file_; }

    /// The visitor of a job for fairness and caps: its client key, else its client id.
    static const std::string& owner(const Job& job);

  private:
    friend struct ManagerAccess;  // the queue's own tests
    void load();
    void worker(int number);
    /// Blocks until a queued job may start, marks it running and returns its id;
    /// nothing when the queue stops, or after `limit` without one.
    std::optional<std::string> next(std::chrono::milliseconds limit);
    void resolve(const std::string& id);
    void run(const std::string& id);
    void expand_playlist(const std::string& id, const nlohmann::json& info);
    void stopped(const std::string& id, const std::filesystem::path& work,
                 const EngineOutcome& outcome);
    void finish(const std::string& id, const std::filesystem::path& work,
                const std::filesystem::path& file, const nlohmann::json& info,
                const UserSettings& user);
    /// The settings as they are now, for one new engine call or download.
    UserSettings user_settings() const;
    /// The base option set with the cookie source of `user`.
    EngineOptions engine_base(const UserSettings& user) const;
    bool stop_requested(const std::string& id);
    /// Saves, or throws UserError 507.
    void commit();

    /// The failure as the job keeps it; `raw` is the failure as it came, which the
    /// log keeps.
    Failure failure(std::string error, std::string_view raw) const;
    /// A failure of the engine, with its text cleaned.
    Failure engine_failure(std::string_view raw) const;
    /// Ends a resolving or running job in `error`.
    void fail(const std::string& id, std::string_view raw);

    /// Deletes work folders outside the lock. While a job's folder is being deleted no
    /// worker starts the job, so a resume in between never loses its new files.
    void clear_work(const std::vector<std::string>& ids);
    std::filesystem::path work_folder(const std::string& id) const {
        return settings_.work_dir / id;
    }

    std::filesystem::path state_file_;
    QueueSettings settings_;
    std::shared_ptr<ChildSet> children_;
    std::shared_ptr<Engine> engine_;

    Guarded<JobTable> table_;
    std::condition_variable changed_;
    /// Set under the table's lock, so that a waiting worker cannot miss it.
    std::atomic<bool> stop_flag_{false};
    std::uint64_t snapshot_seq_ = 0;  ///< under the table's lock

    // The right to write the file. Its holder never waits for the table.
    std::mutex write_mutex_;
    std::uint64_t written_seq_ = 0;
    std::string last_save_error_;
    std::atomic<bool> unsaved_{false};

    /// A client's list as last written: the fields of every job at one revision of
    /// the table, and the whole answer with the `missing` flags as last looked at.
    struct ListDraft {
        std::uint64_t revision = 0;
        std::uint64_t order_stamp = 0;  ///< the table's, when drafted
        std::string fields;  ///< each job's object without `missing` and its closing brace
        struct Cut {
            std::string id;
            std::uint64_t stamp;  ///< the revision of the job's last change
            std::size_t end;
            std::string done_file;  ///< the file of a finished job, else empty
            /// The end of the view as it is with the file there, and as it is without.
            std::string present_end, missing_end;
        };
        std::vector<Cut> cuts;
        std::vector<std::string> folders;  ///< the folders of the finished files
    };
    struct ListAnswer {
        std::shared_ptr<const ListDraft> draft;
        /// The draft's revision, or the one after it when this answer found files that
        /// came or went and touched their jobs.
        std::uint64_t revision = 0;
        /// Since this revision the client's answers were kept one after the other, so a
        /// change of `missing` after it is stamped; an older poller gets a whole list.
        std::uint64_t baseline = 0;
        std::string text;
        std::vector<std::pair<std::size_t, std::size_t>> spans;  ///< each job's object
        std::vector<std::uint64_t> stamps;        ///< the cuts' stamps, touched ones moved
        std::unordered_set<std::string> missing;  ///< finished jobs whose file is gone
        std::vector<std::int64_t> folder_times;   ///< of `ListDraft::folders`, when written
        std::chrono::steady_clock::time_point checked;
    };
    struct ListCache {
        std::shared_ptr<const ListDraft> draft;
        std::shared_ptr<const ListAnswer> answer;
    };
    std::shared_ptr<const ListDraft> draft_list(const std::string& client) const;
    std::shared_ptr<const ListAnswer> list_answer(const std::string& client);
    mutable std::mutex list_cache_mutex_;
    /// How often a list answer was made from a kept draft (the tests look).
    mutable std::atomic<std::uint64_t> kept_drafts_{0};
    mutable std::unordered_map<std::string, ListCache> list_cache_;
    /// Above this many entries those not polled for a while are swept out.
    static constexpr std::size_t LIST_CACHE_SWEEP = 8192;
    /// The hard bound, reached only when that many clients poll at once.
    static constexpr std::size_t LIST_CACHE_MAX = 65536;
    std::chrono::steady_clock::time_point list_cache_swept_{};

    std::unique_ptr<ThreadPool> resolver_;
    std::unique_ptr<ThreadPool> workers_;
    std::once_flag shutdown_once_;
};

}  // namespace velunor::downloader
