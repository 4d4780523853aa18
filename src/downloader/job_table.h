#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/client_stamps.h"
#include "downloader/job.h"
#include "downloader/options.h"

namespace velunor::downloader {

struct Progress;

/// The metadata of a resolved single item.
struct ItemInfo {
    std::string title, uploader, thumbnail, site;
    std::optional<double> duration;
};

/// A failure as the job keeps it: the cleaned text and the sentence that explains it.
struct Failure {
    std::string error, hint;
};

/// What a cancel or a removal leaves to the caller.
enum class Ending {
    Unchanged,   ///< the job's status did not allow it
    StopAsked,   ///< a worker owns the job and ends it when it has stopped
    ClearWork,   ///< ended now; its work folder is marked and must be deleted
    KeepsFiles,  ///< a finished job left the queue; its file belongs to the user
};

/// Whether a job's work folder is to be deleted along with a step.
enum class Folder { Keep, Clear };

/// The queue's data: every job of every client, the one global order, the work
/// folders being deleted and the playlists waiting for their entries. Jobs change only
/// through the named transitions below; each sets its companion fields once (a job
/// that fails loses its phase, one that is queued again its error and stop request)
/// and moves `revision`, which nothing else moves, so an answer built at one revision
/// stays right until it changes. Each job carries the revision of its last change
/// (`stamp`), the order the revision of its last change (`order_stamp`), and jobs that
/// left are kept in a bounded log: together they tell a poller that knows an earlier
/// revision what it has to learn. Not thread-safe: the queue reaches it through one
/// lock, and readers get it `const`.
class JobTable {
  public:
    std::uint64_t revision() const { return revision_; }
    /// The revision at which `client`'s jobs last changed: an answer for that client
    /// built at a revision not below it is still right.
    std::uint64_t client_stamp(const std::string& client) const { return clients_.of(client); }
    std::size_t size() const { return jobs_.size(); }
    const std::vector<std::string>& order() const { return order_; }
    const Job* find(const std::string& id) const;
    /// The job when it is `client`'s, else nothing.
    const Job* owned(const std::string& client, const std::string& id) const;
    const Job& at(const std::string& id) const { return jobs_.at(id); }
    std::vector<std::string> own_list(const std::string& client) const;
    /// `client`'s jobs in queue order, without a walk over everyone's: a public
    /// server's first poll of each visitor would otherwise cost the whole table.
    const std::vector<std::string>& client_order(const std::string& client) const;
    /// A worker may not take the job: its folder is being deleted, or it is a
    /// playlist whose entries are about to take its place.
    bool held_back(const std::string& id) const;
    bool clearing(const std::string& id) const { return clearing_.count(id) != 0; }
    template <class F>
    void for_each(F&& f) const {
        for (const auto& id : order_) f(jobs_.at(id));
    }
    /// The revision at which the job last changed (entered, stepped or was touched);
    /// 0 for an unknown id.
    std::uint64_t stamp(const std::string& id) const;
    /// The revision at which the order last changed: a job entered, left or moved.
    std::uint64_t order_stamp() const { return order_stamp_; }
    /// The ids of `client`'s jobs that left after revision `since` and up to `until`,
    /// in the order they left; nothing when the log no longer reaches back that far.
    std::optional<std::vector<std::string>> removed_since(const std::string& client,
                                                          std::uint64_t since,
                                                          std::uint64_t until) const;
    /// How many departures the log keeps; an older revision gets a whole list.
    static constexpr std::size_t REMOVAL_LOG = 4096;

    // ---- jobs entering and leaving ----------------------------------------------
    /// A new job at the end of the order.
    void add(Job job);
    /// A job read back from the state file, as a restart leaves it: the stop request
    /// dropped, an interrupted run `queued`, an interrupted resolution `queued`
    /// (`ready` when held). True when it was interrupted in a run.
    bool restore(Job job);
    /// Takes a job out whatever its state (a failed save of `add`).
    void drop(const std::string& id);
    /// The user removes a job: a running one also gets the stop request `cancel`.
    Ending remove(const std::string& id);
    /// Every `done` or `cancelled` job of the client leaves; files stay.
    void clear_finished(const std::string& client);
    /// Jobs that ended (else started) more than `max_age_s` before `now` and are not
    /// running leave; their ids and files are returned, their folders marked.
    struct Expired {
        std::vector<std::string> ids, files;
    };
    Expired expire(double max_age_s, double now);
    /// A playlist's entries take its place in the order; the playlist leaves and its
    /// folder is marked.
    void expand(const std::string& id, std::vector<Job> entries);

    // ---- steps the user asks for ------------------------------------------------
    void set_options(const std::string& id, const ValidOptions& options);
    /// `set_options` with another kind or format on a paused job: its partial files
    /// are of no use; its folder is marked and its progress reset.
    void discard_partial(const std::string& id);
    void start(const std::string& id, std::optional<bool> auto_meta);
    /// False when the status allows no pause.
    bool pause(const std::string& id);
    /// `paused`, `error` and `cancelled` become `queued`; false for the others.
    bool resume(const std::string& id);
    /// A finished job whose file at `path` is gone becomes `paused` with no file, so
    /// that `resume` downloads it again; nothing when the job changed meanwhile.
    void forget_missing_file(const std::string& id, const std::string& path);
    Ending cancel(const std::string& id);
    void reorder(const std::string& client, const std::vector<std::string>& own);
    /// The tag editor renamed the finished file.
    void rename_file(const std::string& id, const std::string& path, const std::string& name);

    // ---- steps of resolution and the run ----------------------------------------
    /// A single item resolved: its metadata; a job still `resolving` becomes `ready`
    /// or `queued`, or `error` with `refusal`.
    void resolved(const std::string& id, ItemInfo info, std::optional<Failure> refusal);
    /// A resolving, running or finishing job ends in `error`.
    void fail(const std::string& id, Failure failure);
    /// A worker takes a queued job.
    void begin_run(const std::string& id);
    void progress(const std::string& id, const Progress& progress);
    /// A post-processing step of the engine began.
    void processing(const std::string& id, std::string phase);
    /// The engine is done; the file is being tagged and moved.
    void finishing(const std::string& id, const std::string& title, std::string phase);
    void tagged(const std::string& id, nlohmann::ordered_json meta, std::optional<Failure> failure);
    void finish(const std::string& id, const std::string& path, const std::string& name,
                double when);
    /// A worker ends its run the way the pending stop request says: `cancel` gives
    /// `cancelled`, `replace` `queued` (the entries take its place), none or `pause`
    /// `paused`. With `Folder::Clear` its folder is marked for deletion.
    void stopped(const std::string& id, Folder folder = Folder::Keep);
    /// The worker let go of the job.
    void run_ended(const std::string& id);
    /// A playlist that a worker runs as one item gets the stop request `replace` (unless
    /// one is pending) and no worker takes it until its entries came.
    void supersede(const std::string& id);
    void superseded_done(const std::string& id);
    /// The folders of `ids` are gone; workers may take those jobs again.
    void cleared(const std::vector<std::string>& ids);
    /// What the list shows of these jobs changed outside the table (a finished file
    /// vanished or came back on disk): the revision moves and they are stamped with it.
    /// Unknown ids are passed over; nothing moves when none is known.
    void touch(const std::vector<std::string>& ids);

  private:
    friend struct ManagerAccess;  // the queue's own tests
    Job* edit(const std::string& id);
    void erase(const std::string& id);
    void mark_clearing(const std::string& id) { clearing_.insert(id); }
    void changed() { ++revision_; }
    /// Puts a job in the map, stamped with the revision the caller moves to.
    void put(Job job);
    /// Takes a job out of the map and logs its departure; the order is the caller's.
    void take_out(const std::string& id);

    struct Departure {
        std::string id, client;
        std::uint64_t revision;
    };

    std::unordered_map<std::string, Job> jobs_;
    std::unordered_map<std::string, std::uint64_t> stamps_;
    std::deque<Departure> departed_;
    /// Departures after this revision are all in `departed_`.
    std::uint64_t departed_floor_ = 0;
    std::uint64_t order_stamp_ = 0;
    std::vector<std::string> order_;
    std::unordered_set<std::string> clearing_;    ///< work folders being deleted
    std::unordered_set<std::string> superseded_;  ///< playlists waiting for their entries
    std::uint64_t revision_ = 0;
    ClientStamps clients_;
    /// Every client's ids in queue order, made again after the order changed.
    mutable std::unordered_map<std::string, std::vector<std::string>> by_client_;
    mutable std::optional<std::uint64_t> by_client_at_;  ///< the `order_stamp_` it shows
};

}  // namespace velunor::downloader
