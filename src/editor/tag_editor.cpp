#include "editor/tag_editor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "core/config.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/user_error.h"
#include "downloader/manager.h"
#include "downloader/name_pattern.h"
#include "lookup/covers.h"
#include "security/url_policy.h"
#include "tags/field_check.h"
#include "tags/tags.h"

namespace velunor::editor {

namespace {

constexpr char NO_SESSION[] = "Datei nicht gefunden – bitte neu hochladen";
constexpr auto COVER_TIMEOUT = std::chrono::seconds(15);
constexpr char DISK_SHORT[] = "Der Server ist gerade ausgelastet – bitte später erneut versuchen.";
constexpr char TOO_MANY_UPLOADS[] =
    "Zu viele offene Dateien im Tag-Editor – bitte später erneut versuchen.";

/// "Datei konnte nicht gelesen werden: ..." for a read that failed in a way the
/// visitor's file explains.
UserError unreadable(const std::exception& e) {
    return UserError(ErrorKind::FileProblem,
                     UserMessage::format("Datei konnte nicht gelesen werden: {}", e.what()));
}

bool is_jpeg_or_png(std::string_view bytes) {
    std::string_view type = lookup::picture_type(bytes);
    return type == "image/jpeg" || type == "image/png";
}

/// The default pattern takes the plain rename, so nothing changes for whoever sends it.
bool own_pattern(const SaveRequest& request) {
    return !request.pattern.empty() && request.pattern != downloader::DEFAULT_NAME_PATTERN;
}

/// "03" for "3/12": names sort by track that way; empty for anything else.
std::string two_digit_track(const std::string& track) {
    std::size_t digits = 0;
    while (digits < track.size() && digits < 6 && track[digits] >= '0' && track[digits] <= '9')
        ++digits;
    if (digits == 0) return {};
    return fmt::format("{:02d}", std::stoi(track.substr(0, digits)));
}

/// Renames `from` to `to` unless something exists at `to`, in one step where the
/// system offers it, so that a file arriving in between is never replaced. False
/// when the target exists; std::system_error for any other refusal.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) {
        throw std::system_error(errno, std::generic_category(), "rename " + from.string());
    }
#endif
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) return false;
    fs::rename(from, to);
    return true;
}

/// Copies `source` over `target` with its permission bits and time stamps. The copy
/// is made under a temporary name beside the target and renamed over it, so a failed
/// copy leaves an earlier copy whole.
void copy_with_metadata(const fs::path& source, const fs::path& target) {
    fs::path temporary = target.parent_path() / (".copy-" + new_id(12));
    try {
        fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
        struct stat info {};
        if (::stat(source.c_str(), &info) == 0) {
            ::chmod(temporary.c_str(), info.st_mode & 07777);
            const struct timespec times[2] = {info.st_atim, info.st_mtim};
            ::utimensat(AT_FDCWD, temporary.c_str(), times, 0);
        }
        fs::rename(temporary, target);
    } catch (...) {
        remove_quietly(temporary);
        throw;
    }
}

}  // namespace

EditorSettings EditorSettings::from_config(const Config& config) {
    EditorSettings s;
    s.work_dir = config.work_dir;
    s.data_dir = config.data_dir;
    s.output_dir = config.output_dir;
    s.mode = config.mode;
    s.cover_hosts = config.services.cover_hosts;
    s.ffmpeg = config.ffmpeg;
    // Both programs serve the worker's argument first thing in main.
    s.tag_program = tags::TagWorker::this_program();
    return s;
}

TagEditor::TagEditor(EditorSettings settings, std::shared_ptr<HttpClient> http,
                     downloader::Manager& downloads, std::shared_ptr<const Clock> clock)
    : settings_(std::move(settings)),
      http_(std::move(http)),
      downloads_(downloads),
      clock_(clock ? std::move(clock) : Clock::system()) {
    if (!settings_.disk_ok) {
        settings_.disk_ok = [mode = settings_.mode, data = settings_.data_dir.string()] {
            return velunor::disk_ok(mode, data);
        };
    }
    if (settings_.tag_program)
        worker_.emplace(*settings_.tag_program, settings_.covers, settings_.tag_limits);
}

tags::ReadResult TagEditor::read_tags(const fs::path& path) const {
    return worker_ ? worker_->read(path) : tags::read(path);
}

std::string TagEditor::new_session_id() const {
    return new_id(32);
}

fs::path TagEditor::upload_folder(const std::string& session_id) const {
    return settings_.work_dir / "meta" / session_id;
}

std::string TagEditor::enter(const std::string& session_id, Session session) {
    std::lock_guard lock(mutex_);
    sessions_[session_id] = Entry{std::move(session)};
    return session_id;
}

Session TagEditor::session(const std::string& client, const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second.session.client != client) {
        throw UserError(ErrorKind::NotFound, NO_SESSION);
    }
    return it->second.session;
}

nlohmann::ordered_json TagEditor::payload(const std::string& session_id,
                                          const Session& session) const {
    tags::ReadResult read = read_tags(session.path);
    nlohmann::ordered_json out;
    out["id"] = session_id;
    out["name"] = session.name;
    out["tags"] = read.tags.to_json();
    out["has_cover"] = read.cover.has_value() && !read.cover->empty();
    out["in_place"] = session.in_place;
    out["v"] = static_cast<long long>(std::floor(clock_->wall() * 1000));
    return out;
}

nlohmann::ordered_json TagEditor::payload_or_internal(const std::string& session_id,
                                                      const Session& session) const {
    try {
        return payload(session_id, session);
    } catch (const tags::OverBound& e) {
        throw unreadable(e);
    } catch (const UserError& e) {
        // Unreadable tags here are no answer the visitor can act on.
        throw std::runtime_error(
            fmt::format("reading the tags of {}: {}", session.path.string(), e.what()));
    }
}

std::size_t TagEditor::uploads_of(const std::string& visitor) const {
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [&visitor](const auto& entry) {
            const Session& s = entry.second.session;
            return !s.in_place && s.visitor == visitor;
        }));
}

void TagEditor::admit_upload(const std::string& visitor) const {
    if (settings_.mode != Mode::Server) return;
    if (!settings_.disk_ok()) throw UserError(ErrorKind::StorageFailed, DISK_SHORT);
    std::lock_guard lock(mutex_);
    if (uploads_of(visitor) >= MAX_UPLOADS_PER_VISITOR)
        throw UserError(ErrorKind::TooManyRequests, TOO_MANY_UPLOADS);
}

nlohmann::ordered_json TagEditor::open_upload(const std::string& client, const std::string& visitor,
                                              const std::string& session_id,
                                              const fs::path& stored) {
    Session s{client,         stored, stored.filename().string(), false,
              clock_->wall(), "",     clock_->steady(),           visitor};
    bool full = false;
    {
        std::lock_guard lock(mutex_);
        full = settings_.mode == Mode::Server && uploads_of(visitor) >= MAX_UPLOADS_PER_VISITOR;
        if (!full) sessions_[session_id] = Entry{s};
    }
    if (full) {
        remove_quietly(upload_folder(session_id));
        throw UserError(ErrorKind::TooManyRequests, TOO_MANY_UPLOADS);
    }
    // A file we cannot read is of no use to anybody: it goes at once, not at expiry.
    auto forget = [&] {
        {
            std::lock_guard lock(mutex_);
            sessions_.erase(session_id);
        }
        remove_quietly(upload_folder(session_id));
    };
    try {
        return payload(session_id, s);
    } catch (const UserError& e) {
        forget();
        throw unreadable(e);
    } catch (...) {
        forget();
        throw;
    }
}

nlohmann::ordered_json TagEditor::open_download(const std::string& client,
                                                const std::string& job_id) {
    bool done = false;
    std::string filepath, filename;
    // The queue hands out copies of its jobs.
    if (auto job = downloads_.get(client, job_id)) {
        done = job->status == downloader::JobStatus::Done;
        filepath = job->filepath;
        filename = job->filename;
    }
    if (!done || filepath.empty() || !tags::is_taggable(filepath)) {
        throw UserError(ErrorKind::NotFound, "Download nicht gefunden");
    }
    std::error_code ec;
    if (!fs::is_regular_file(filepath, ec)) {
        throw UserError(ErrorKind::NotFound,
                        "Die Datei wurde gelöscht oder verschoben – über ↻ neu laden");
    }
    std::string session_id = new_session_id();
    Session s{client, filepath, filename, true, clock_->wall(), job_id, clock_->steady()};
    enter(session_id, s);
    try {
        return payload_or_internal(session_id, s);
    } catch (...) {
        std::lock_guard lock(mutex_);
        sessions_.erase(session_id);
        throw;
    }
}

std::string TagEditor::cover(const std::string& client, const std::string& session_id) const {
    Session s = session(client, session_id);
    std::optional<std::string> picture;
    try {
        picture = read_tags(s.path).cover;
    } catch (const tags::OverBound& e) {
        throw unreadable(e);
    } catch (const UserError& e) {
        // Unreadable tags here are no answer the visitor can act on.
        throw std::runtime_error(
            fmt::format("reading the cover of {}: {}", s.path.string(), e.what()));
    }
    if (!picture || picture->empty()) throw UserError(ErrorKind::NotFound, "Kein Cover");
    return std::move(*picture);
}

std::optional<std::string> TagEditor::new_cover(const SaveRequest& request) const {
    std::string bytes;
    if (request.cover_file) {
        if (request.cover_file->empty()) return std::string();  // removes the pictures
        if (request.cover_file->size() > MAX_COVER_BYTES)
            throw UserError(ErrorKind::TooLarge, "Cover zu groß");
        if (lookup::picture_type(*request.cover_file).empty()) {
            throw UserError(ErrorKind::NotSupported,
                            "Das Cover ist kein Bild (JPEG, PNG, WebP, GIF oder BMP)");
        }
        bytes = *request.cover_file;
    } else if (!request.cover_url.empty()) {
        const auto& hosts = settings_.cover_hosts;
        if (!lookup::cover_host_ok(request.cover_url, hosts)) {
            throw UserError(ErrorKind::BadInput, "Cover-Adresse nicht erlaubt");
        }
        HttpRequest fetch;
        fetch.url = request.cover_url;
        fetch.timeout = COVER_TIMEOUT;
        // One byte past the cap tells an over-long picture from one that just fits.
        fetch.max_body = MAX_COVER_BYTES + 1;
        fetch.public_only = true;
        fetch.allow_redirect = [&hosts](const std::string& next) {
            return lookup::cover_host_ok(next, hosts);
        };
        HttpResponse answer;
        try {
            answer = http_->get(fetch);
        } catch (const std::exception&) {
            throw UserError(ErrorKind::OutsideService, "Cover konnte nicht geladen werden");
        }
        if (!answer.ok() || answer.body.empty())
            throw UserError(ErrorKind::OutsideService, "Cover konnte nicht geladen werden");
        if (answer.truncated || answer.body.size() > MAX_COVER_BYTES)
            throw UserError(ErrorKind::TooLarge, "Cover zu groß");
        // Only a picture may end up in the file, whatever the server claimed to send.
        if (lookup::picture_type(answer.body).empty())
            throw UserError(ErrorKind::OutsideService, "Cover konnte nicht geladen werden");
        bytes = std::move(answer.body);
    } else {
        return std::nullopt;
    }
    lookup::require_cover_fits(bytes);
    std::string jpeg = lookup::to_jpeg(bytes, settings_.ffmpeg, settings_.covers);
    if (!is_jpeg_or_png(jpeg))
        throw UserError(ErrorKind::FileProblem,
                        "Das Cover konnte nicht in JPEG umgewandelt werden");
    return jpeg;
}

std::string TagEditor::stem_from_pattern(const Session& s, const SaveRequest& request) const {
    tags::TagValues values = tags::values_from_json(request.tags);
    downloader::NameFields fields;
    for (const char* field : {"artist", "title", "album", "year"}) {
        auto it = values.find(field);
        // As submitted: the name is made of the texts the person typed.
        if (it != values.end()) fields[field] = it->second;
    }
    if (auto it = values.find("track"); it != values.end())
        fields["track"] = two_digit_track(it->second);
    if (!s.job.empty()) {
        if (auto job = downloads_.get(s.client, s.job)) fields["uploader"] = job->uploader;
    }
    // As in the plain rename, "AC/DC" stays one name instead of losing "AC".
    for (auto& [field, value] : fields) std::replace(value.begin(), value.end(), '/', '_');
    return downloader::name_from_pattern(request.pattern, fields);
}

Session TagEditor::renamed(const std::string& session_id, Session s, const SaveRequest& request) {
    if (!request.rename) return s;
    std::string base;
    if (own_pattern(request)) {
        base = stem_from_pattern(s, request);
        if (base.empty()) return s;
    } else {
        tags::TagValues values = tags::values_from_json(request.tags);
        auto value = [&values](const char* field) {
            auto it = values.find(field);
            // As submitted: the name is made of the texts the person typed.
            return it == values.end() ? std::string() : it->second;
        };
        std::string title = value("title");
        if (title.empty()) return s;
        std::string artist = value("artist");
        base = artist.empty() ? title : artist + " - " + title;
        // A slash inside a name ("AC/DC") is part of the song, not a folder: without
        // this the safe name would keep only what follows it.
        std::replace(base.begin(), base.end(), '/', '_');
    }
    std::string name = safe_filename(base) + s.path.extension().string();
    fs::path target = s.path.parent_path() / name;
    if (target == s.path || !rename_no_replace(s.path, target)) return s;

    s.path = target;
    s.name = name;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sessions_.find(session_id); it != sessions_.end()) {
            it->second.session.path = target;
            it->second.session.name = name;
        }
    }
    if (!s.job.empty()) downloads_.rename_file(s.client, s.job, target, name);
    return s;
}

nlohmann::ordered_json TagEditor::saved_to(const Session& s) const {
    if (s.in_place) return s.path.string();
    if (settings_.mode != Mode::Local) return nullptr;
    fs::path folder = settings_.output_dir / "Bearbeitet";
    fs::create_directories(folder);
    fs::path copy = folder / s.name;
    copy_with_metadata(s.path, copy);
    return copy.string();
}

nlohmann::ordered_json TagEditor::save(const std::string& client, const std::string& session_id,
                                       const SaveRequest& request) {
    std::shared_ptr<std::mutex> saving;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end() || it->second.session.client != client) {
            throw UserError(ErrorKind::NotFound, NO_SESSION);
        }
        saving = it->second.saving;
    }
    std::lock_guard one_at_a_time(*saving);
    // Read after waiting: a save before this one may have renamed the file.
    Session s = session(client, session_id);

    tags::TagValues values = tags::values_from_json(request.tags);
    tags::check_values(values);
    // A pattern that cannot name the file is refused before anything is written.
    if (request.rename && own_pattern(request))
        downloader::check_name_pattern(request.pattern, downloader::TAG_NAME_FIELDS);
    std::optional<std::string> cover = new_cover(request);
    try {
        auto remove = request.remove_cover ? tags::RemoveCover::Yes : tags::RemoveCover::No;
        if (worker_)
            worker_->write(s.path, values, cover, remove);
        else
            tags::write(s.path, values, cover, remove);
    } catch (const UserError& e) {
        throw UserError(ErrorKind::FileProblem,
                        UserMessage::format("Speichern fehlgeschlagen: {}", e.what()));
    }
    s = renamed(session_id, std::move(s), request);
    nlohmann::ordered_json where = saved_to(s);
    nlohmann::ordered_json out = payload_or_internal(session_id, s);
    out["saved_to"] = std::move(where);
    return out;
}

void TagEditor::expire(double ttl_seconds) {
    // By age on the steady clock: a step of the system clock must not end every
    // session at once, nor keep them for ever.
    const auto oldest =
        clock_->steady() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(ttl_seconds));
    std::vector<std::string> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second.session.opened < oldest) {
                if (!it->second.session.in_place) gone.push_back(it->first);
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The upload folder is named after the session, so it is found without the
    // record; a download edited in place belongs to the queue and stays.
    for (const std::string& id : gone) remove_quietly(upload_folder(id));
}

std::size_t TagEditor::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

}  // namespace velunor::editor
