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
};

struct EditorSettings {
    fs::path work_dir;    ///< sessions' uploads go to work_dir/meta/<session id>
    fs::path output_dir;  ///< saved uploads are copied to output_dir/Bearbeitet in local mode
    Mode mode = Mode::Local;
    std::vector<std::string> cover_hosts;
    std::optional<fs::path> ffmpeg;
    /// The set that cover conversions run in; none outside the program (tests).
    std::shared_ptr<ChildSet> covers;

    static EditorSettings from_config(const Config& config);
};

/// The table of editor sessions and everything done with them. One mutex guards the
/// table and each session's path and name; file work runs outside it. The saves of
/// one session run one after the other. Safe for any number of request threads and
/// the maintenance loop at once.
class TagEditor {
  public:
    static constexpr std::size_t MAX_COVER_BYTES = 20971520;
    TagEditor(EditorSettings settings, std::shared_ptr<HttpClient> http,
              downloader::Manager& downloads, std::shared_ptr<const Clock> clock = {});

    /// A fresh session id (32 hex digits) and the folder its upload is stored in.
    std::string new_session_id() const;
    fs::path upload_folder(const std::string& session_id) const;

    /// Enters a session for a file stored in its upload folder and answers its
    /// payload. When the tags cannot be read the session and its folder are gone
    /// again and UserError 400 "Datei konnte nicht gelesen werden: ..." is thrown.
    nlohmann::ordered_json open_upload(const std::string& client, const std::string& session_id,
                                       const fs::path& stored);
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
    std::string enter(const std::string& session_id, Session session);
    std::optional<std::string> new_cover(const SaveRequest& request) const;
    Session renamed(const std::string& session_id, Session session, const SaveRequest& request);
    nlohmann::ordered_json saved_to(const Session& session) const;

    EditorSettings settings_;
    std::shared_ptr<HttpClient> http_;
    downloader::Manager& downloads_;
    std::shared_ptr<const Clock> clock_;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> sessions_;
};

}  // namespace velunor::editor
