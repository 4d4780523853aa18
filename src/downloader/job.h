#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace velunor::downloader {

/// A record in jobs.json that does not fit a job: a key that is no field, a missing
/// `url` or `client`, or a value of the wrong type.
class BadRecord : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Everything the system knows about one download. The fields and their order are
/// the JSON form on disk; a default-constructed job carries the values a new job
/// starts with (a fresh id, created now). Guarded by the queue lock once queued.
struct Job {
    std::string url;
    std::string client;
    std::string kind = "audio";
    std::string fmt = "mp3";
    std::string quality = "320";
    bool auto_meta = true;
    bool hold = false;
    std::string ip;
    std::string id = new_job_id();
    std::string status = "resolving";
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
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    double created = now_seconds();
    std::optional<double> finished;
    std::optional<std::string> stop;  ///< "pause" or "cancel" while a stop is pending

    bool operator==(const Job&) const = default;

    /// All 28 fields in their order, as written to jobs.json.
    nlohmann::ordered_json to_json() const;

    /// A job from a stored record: exactly the record's keys, the others keep their
    /// starting values. Throws BadRecord.
    static Job from_json(const nlohmann::ordered_json& record);

    /// The only form in which a job leaves through the API: everything but `client`,
    /// `filepath`, `stop` and `ip`, then `missing` (done, but the file is gone).
    nlohmann::ordered_json public_view() const;

    static std::string new_job_id();
    static double now_seconds();
};

/// The preview picture of an engine information record: its `thumbnail`, else the
/// `url` of the last entry of `thumbnails`, else empty.
std::string thumb(const nlohmann::json& info);
std::string thumb(const nlohmann::ordered_json& info);

}  // namespace velunor::downloader
