#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/children.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/mode.h"
#include "tags/worker.h"

namespace velunor {
struct Config;
}
namespace velunor::downloader {
class Manager;
}

// The tag editor: one audio file at a time, opened from an upload or from a finished
// download, its tags and cover changed and saved, optionally renamed after the song.
namespace velunor::editor {

namespace fs = std::filesystem;

/// One opened file, owned by one client id.
struct Session {
    std::string client;
    fs::path path;          ///< the file being edited
    std::string name;       ///< shown in the editor and used for the file download
    bool in_place = false;  ///< a finished download edited where it lies
    double created = 0;     ///< seconds since the epoch; set once
    std::string job;        ///< the linked download job, empty for an upload
    std::chrono::steady_clock::time_point opened{};  ///< for its age
    std::string visitor;  ///< the client key of an upload's sender, for its cap
};

/// What a save asks for besides the session.
struct SaveRequest {
    nlohmann::json tags;  ///< field values as the client sent them
    /// The bytes of a cover file part that had a file name; empty bytes remove the
    /// pictures. Absent when the form had no such part.
    std::optional<std::string> cover_file;
    std::string cover_url;
    bool remove_cover = false;
    bool rename = false;
    /// The rename's name pattern (downloader::TAG_NAME_FIELDS); empty or the default
    /// pattern keep the plain "artist - title" rename.
    std::string pattern;
};

struct EditorSettings {
    fs::path work_dir;    ///< sessions' uploads go to work_dir/meta/<session id>
    fs::path data_dir;    ///< its file system keeps the free-disk reserve
    fs::path output_dir;  ///< saved uploads are copied to output_dir/Bearbeitet in local mode
    Mode mode = Mode::Local;
    std::vector<std::string> cover_hosts;
    std::optional<fs::path> ffmpeg;
    /// The set that cover conversions and tag workers run in; none outside the
    /// program (tests).
    std::shared_ptr<ChildSet> covers;
    /// The program that serves tags::WORKER_ARGUMENT: TagLib then reads and writes
    /// in a child with bounds. Without it (tests) TagLib runs in this process.
    std::optional<fs::path> tag_program;
    tags::WorkerLimits tag_limits;
    /// Whether the disk keeps its reserve after one more upload; `disk_ok` of
    /// server mode when not set.
    std::function<bool()> disk_ok;

    static EditorSettings from_config(const Config& config);
};

/// The table of editor sessions and everything done with them. One mutex guards the
/// table and each session's path and name; file work runs outside it. The saves of
/// one session run one after the other. Safe for any number of request threads and
/// the maintenance loop at once.
class TagEditor {
  public:
    static constexpr std::size_t MAX_COVER_BYTES = 20971520;
    /// Uploaded copies that one client key may hold open at once on the public
    /// website: each holds up to MAX_UPLOAD_MB of disk until its session expires.
    static constexpr std::size_t MAX_UPLOADS_PER_VISITOR = 10;
    TagEditor(EditorSettings settings, std::shared_ptr<HttpClient> http,
              downloader::Manager& downloads, std::shared_ptr<const Clock> clock = {});

    /// A fresh session id (32 hex digits) and the folder its upload is stored in.
    std::string new_session_id() const;
    fs::path upload_folder(const std::string& session_id) const;

    /// Whether an upload of `visitor` (its client key) may begin, asked before its
    /// body is received: in server mode the disk must keep its reserve (else
    /// UserError 507) and the visitor must hold fewer than MAX_UPLOADS_PER_VISITOR
    /// uploaded copies (else UserError 429). Any other mode admits every upload.
    void admit_upload(const std::string& visitor) const;

    /// Enters a session for a file stored in its upload folder and answers its
    /// payload. The visitor's cap is counted again as the session is entered, so
    /// parallel uploads cannot pass it together. When the tags cannot be read the
    /// session and its folder are gone again and UserError 400 "Datei konnte nicht
    /// gelesen werden: ..." is thrown.
    nlohmann::ordered_json open_upload(const std::string& client, const std::string& visitor,
                                       const std::string& session_id, const fs::path& stored);
    /// Enters a session on a finished download of `client`, edited in place.
    nlohmann::ordered_json open_download(const std::string& client, const std::string& job_id);

    /// The session when it exists and belongs to `client`; otherwise UserError 404,
    /// the same for another client's session as for a missing one.
    Session session(const std::string& client, const std::string& session_id) const;

    /// The picture in the file; UserError 404 "Kein Cover" when there is none.
    std::string cover(const std::string& client, const std::string& session_id) const;

    /// Writes tags and cover, renames when asked, and answers the payload read anew
    /// with `saved_to` last.
    nlohmann::ordered_json save(const std::string& client, const std::string& session_id,
                                const SaveRequest& request);

    /// Ends every session created more than `ttl_seconds` ago; an uploaded copy goes
    /// with its folder, a download edited in place stays.
    void expire(double ttl_seconds);

    std::size_t size() const;

  private:
    struct Entry {
        Session session;
        std::shared_ptr<std::mutex> saving = std::make_shared<std::mutex>();
    };

    nlohmann::ordered_json payload(const std::string& session_id, const Session& session) const;
    /// The payload where the specification calls a failure to read internal: a file
    /// past the worker's bounds is still the visitor's file's doing (400).
    nlohmann::ordered_json payload_or_internal(const std::string& session_id,
                                               const Session& session) const;
    tags::ReadResult read_tags(const fs::path& path) const;
    std::size_t uploads_of(const std::string& visitor) const;  ///< under mutex_
    std::string enter(const std::string& session_id, Session session);
    std::optional<std::string> new_cover(const SaveRequest& request) const;
    Session renamed(const std::string& session_id, Session session, const SaveRequest& request);
    /// The new name's stem by the request's own pattern; empty keeps the name.
    std::string stem_from_pattern(const Session& session, const SaveRequest& request) const;
    nlohmann::ordered_json saved_to(const Session& session) const;

    EditorSettings settings_;
    std::shared_ptr<HttpClient> http_;
    downloader::Manager& downloads_;
    std::shared_ptr<const Clock> clock_;
    std::optional<tags::TagWorker> worker_;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> sessions_;
};

}  // namespace velunor::editor
