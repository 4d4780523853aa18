#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/mode.h"
#include "downloader/options.h"

namespace velunor::downloader {

/// Where a job stands; text only in jobs.json and the API (`status_name`).
enum class JobStatus {
    Resolving,
    Ready,
    Queued,
    Running,
    Processing,
    Paused,
    Done,
    Error,
    Cancelled
};

/// A stop asked of a running job. `Replace` ends a download whose playlist listing
/// arrived meanwhile, so that the entries can take its place.
enum class StopRequest { Pause, Cancel, Replace };

std::string_view status_name(JobStatus status);
std::optional<JobStatus> parse_status(std::string_view text);
std::string_view stop_name(StopRequest stop);
std::optional<StopRequest> parse_stop(std::string_view text);

/// A worker owns the job: `running` or `processing`.
bool is_active(JobStatus status);
/// Counted by the server-mode caps: every status but error, done and cancelled.
bool is_open(JobStatus status);

struct Job;

/// What a person may do with a job now; the public view lists them (`actions`) and
/// the interface offers exactly those. `Clear` marks a job that "Fertige entfernen"
/// takes away; `Redownload` is the resume of a finished job whose file is gone.
enum class Action {
    Start,
    Pause,
    Resume,
    Retry,
    Redownload,
    Cancel,
    Remove,
    Move,
    Options,
    File,
    Tags,
    Reveal,
    Clear
};
std::string_view action_name(Action action);

/// What the view of a job depends on beside the job itself.
struct ViewContext {
    Mode mode = Mode::Local;
    bool missing = false;  ///< done, but its file is gone
};

/// The actions that the queue allows on `job` in `context`, in the order the
/// interface shows them. A running job with a pending stop is ending already: it
/// allows removal and moving, and a pending pause may still become a cancel.
std::vector<Action> allowed_actions(const Job& job, const ViewContext& context);
/// Whether `allowed_actions` holds `action` for a job whose file, when it has one, is
/// there.
bool allows(const Job& job, Action action);

/// A record in jobs.json that does not fit a job: a key that is no field, a missing
/// `url` or `client`, or a value of the wrong type.
class BadRecord : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Everything the system knows about one download. The fields and their order are
/// the JSON form on disk; a default-constructed job carries the values a new job
/// starts with (a fresh id, created now). The queue keeps the records; everyone else
/// gets copies.
struct Job {
    std::string url;
    std::string client;
    MediaKind kind = MediaKind::Audio;
    std::string fmt = "mp3";
    std::string quality = "320";
    bool auto_meta = true;
    bool hold = false;
    std::string ip;
    std::string id = new_job_id();
    JobStatus status = JobStatus::Resolving;
    std::string phase;
    double progress = 0.0;
    std::optional<double> speed;
    std::optional<long long> eta;
    long long downloaded = 0;
    long long total = 0;
    std::string title;
    std::string uploader;
    std::string thumbnail;
    std::optional<double> duration;
    std::string site;
    std::string filename;
    std::string filepath;
    std::string error;
    /// What `error` means for the person; shown, never stored: a loaded job tells
    /// it again from `error`.
    std::string hint;
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    double created = now_seconds();
    std::optional<double> finished;
    std::optional<StopRequest> stop;  ///< while a stop is pending

    bool operator==(const Job&) const = default;

    /// All 28 fields in their order, as written to jobs.json.
    nlohmann::ordered_json to_json() const;

    /// A job from a stored record: exactly the record's keys, the others keep their
    /// starting values. Throws BadRecord.
    static Job from_json(const nlohmann::ordered_json& record);

    /// The only form in which a job leaves through the API: every field but `client`,
    /// `filepath`, `stop` and `ip`, with `hint` beside `error`, then `missing` (done,
    /// but the file is gone; looked at on disk) and `actions`. Visitors of the public
    /// website see file names in error texts, never the server's folders.
    nlohmann::ordered_json public_view(Mode mode = Mode::Local) const;
    /// The public view as JSON text up to `missing`, without the closing brace, for
    /// answers written straight into one buffer; `write_view_end` completes it.
    void write_public_fields(std::string& out, Mode mode) const;
    void write_view_end(std::string& out, const ViewContext& context) const;

    static std::string new_job_id();
};

/// The preview picture of an engine information record: its `thumbnail`, else the
/// `url` of the last entry of `thumbnails`, else empty.
std::string thumb(const nlohmann::json& info);
std::string thumb(const nlohmann::ordered_json& info);

/// The text under `key` of an engine record; empty when it is missing or no text.
std::string text_of(const nlohmann::json& j, const char* key);

}  // namespace velunor::downloader
