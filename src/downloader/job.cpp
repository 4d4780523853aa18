#include "downloader/job.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "core/failure.h"
#include "core/ids.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace velunor::downloader {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Builds the record in field order; the public view and the stored form differ only
// in the owner, path, stop request and client key that the API must not show.
Json fields(const Job& job, bool with_private) {
    Json j = Json::object();
    j["url"] = job.url;
    if (with_private) j["client"] = job.client;
    j["kind"] = job.kind;
    j["fmt"] = job.fmt;
    j["quality"] = job.quality;
    j["auto_meta"] = job.auto_meta;
    j["hold"] = job.hold;
    if (with_private) j["ip"] = job.ip;
    j["id"] = job.id;
    j["status"] = status_name(job.status);
    j["phase"] = job.phase;
    j["progress"] = job.progress;
    j["speed"] = optional_json(job.speed);
    j["eta"] = optional_json(job.eta);
    j["downloaded"] = job.downloaded;
    j["total"] = job.total;
    j["title"] = job.title;
    j["uploader"] = job.uploader;
    j["thumbnail"] = job.thumbnail;
    j["duration"] = optional_json(job.duration);
    j["site"] = job.site;
    j["filename"] = job.filename;
    if (with_private) j["filepath"] = job.filepath;
    j["error"] = job.error;
    if (!with_private) j["hint"] = job.hint;
    j["meta"] = job.meta;
    j["created"] = job.created;
    j["finished"] = optional_json(job.finished);
    if (with_private) j["stop"] = job.stop ? Json(stop_name(*job.stop)) : Json(nullptr);
    return j;
}

[[noreturn]] void bad(std::string_view key, std::string_view expected) {
    throw BadRecord("Feld " + std::string(key) + ": " + std::string(expected) + " erwartet");
}

void read(std::string_view key, const Json& v, std::string& out) {
    if (!v.is_string()) bad(key, "Text");
    out = v.get<std::string>();
}

void read(std::string_view key, const Json& v, bool& out) {
    if (!v.is_boolean()) bad(key, "Wahrheitswert");
    out = v.get<bool>();
}

void read(std::string_view key, const Json& v, double& out) {
    if (!v.is_number()) bad(key, "Zahl");
    out = v.get<double>();
}

void read(std::string_view key, const Json& v, long long& out) {
    if (!v.is_number()) bad(key, "ganze Zahl");
    out = v.is_number_float() ? std::llround(v.get<double>()) : v.get<long long>();
}

void read(std::string_view key, const Json& v, JobStatus& out) {
    if (!v.is_string()) bad(key, "Text");
    auto status = parse_status(v.get<std::string>());
    if (!status) bad(key, "Status");
    out = *status;
}

void read(std::string_view key, const Json& v, StopRequest& out) {
    if (!v.is_string()) bad(key, "Text");
    auto stop = parse_stop(v.get<std::string>());
    if (!stop) bad(key, "pause oder cancel");
    out = *stop;
}

template <class T>
void read(std::string_view key, const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    T value{};
    read(key, v, value);
    out = std::move(value);
}

void read(std::string_view key, const Json& v, Json& out) {
    if (!v.is_object()) bad(key, "Objekt");
    out = v;
}

using Reader = std::function<void(Job&, std::string_view, const Json&)>;

template <class T>
Reader member(T Job::*field) {
    return [field](Job& job, std::string_view key, const Json& v) { read(key, v, job.*field); };
}

const std::unordered_map<std::string_view, Reader>& readers() {
    static const std::unordered_map<std::string_view, Reader> table = {
        {"url", member(&Job::url)},
        {"client", member(&Job::client)},
        {"kind", member(&Job::kind)},
        {"fmt", member(&Job::fmt)},
        {"quality", member(&Job::quality)},
        {"auto_meta", member(&Job::auto_meta)},
        {"hold", member(&Job::hold)},
        {"ip", member(&Job::ip)},
        {"id", member(&Job::id)},
        {"status", member(&Job::status)},
        {"phase", member(&Job::phase)},
        {"progress", member(&Job::progress)},
        {"speed", member(&Job::speed)},
        {"eta", member(&Job::eta)},
        {"downloaded", member(&Job::downloaded)},
        {"total", member(&Job::total)},
        {"title", member(&Job::title)},
        {"uploader", member(&Job::uploader)},
        {"thumbnail", member(&Job::thumbnail)},
        {"duration", member(&Job::duration)},
        {"site", member(&Job::site)},
        {"filename", member(&Job::filename)},
        {"filepath", member(&Job::filepath)},
        {"error", member(&Job::error)},
        {"meta", member(&Job::meta)},
        {"created", member(&Job::created)},
        {"finished", member(&Job::finished)},
        {"stop", member(&Job::stop)},
    };
    return table;
}

template <class J>
std::string thumb_of(const J& info) {
    if (!info.is_object()) return "";
    auto t = info.find("thumbnail");
    if (t != info.end() && t->is_string() && !t->template get_ref<const std::string&>().empty()) {
        return t->template get<std::string>();
    }
    auto list = info.find("thumbnails");
    if (list == info.end() || !list->is_array() || list->empty()) return "";
    const J& last = list->back();
    if (!last.is_object()) return "";
    auto url = last.find("url");
    if (url == last.end() || !url->is_string()) return "";
    return url->template get<std::string>();
}

}  // namespace

Json Job::to_json() const {
    return fields(*this, true);
}

namespace {

// The list answer is written straight into one buffer, byte for byte the form the
// JSON library would dump (raw UTF-8, broken bytes as U+FFFD), without a tree per job.
void put_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain runs are copied whole.
        std::size_t run = i;
        while (run < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            append_json_ascii(out, c);
            ++i;
            continue;
        }
        // One UTF-8 sequence, checked as the JSON library checks it.
        std::size_t len = (c & 0xE0) == 0xC0   ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        bool good = len != 0 && i + len <= s.size();
        unsigned cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (std::size_t k = 1; good && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) good = false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if (good) {
            static const unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
            good = cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (good) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
}

void put_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void put_number(std::string& out, long long v) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, end);
}

template <class T>
void put_optional(std::string& out, const std::optional<T>& v) {
    if (v)
        put_number(out, *v);
    else
        out += "null";
}

}  // namespace

void Job::write_public_fields(std::string& out, bool hide_server_paths) const {
    out += "{\"url\":";
    put_string(out, url);
    out += ",\"kind\":";
    put_string(out, kind);
    out += ",\"fmt\":";
    put_string(out, fmt);
    out += ",\"quality\":";
    put_string(out, quality);
    out += ",\"auto_meta\":";
    out += auto_meta ? "true" : "false";
    out += ",\"hold\":";
    out += hold ? "true" : "false";
    out += ",\"id\":";
    put_string(out, id);
    out += ",\"status\":";
    put_string(out, status_name(status));
    out += ",\"phase\":";
    put_string(out, phase);
    out += ",\"progress\":";
    put_number(out, progress);
    out += ",\"speed\":";
    put_optional(out, speed);
    out += ",\"eta\":";
    put_optional(out, eta);
    out += ",\"downloaded\":";
    put_number(out, downloaded);
    out += ",\"total\":";
    put_number(out, total);
    out += ",\"title\":";
    put_string(out, title);
    out += ",\"uploader\":";
    put_string(out, uploader);
    out += ",\"thumbnail\":";
    put_string(out, thumbnail);
    out += ",\"duration\":";
    put_optional(out, duration);
    out += ",\"site\":";
    put_string(out, site);
    out += ",\"filename\":";
    put_string(out, filename);
    out += ",\"error\":";
    put_string(out, for_visitor(error, hide_server_paths));
    out += ",\"hint\":";
    put_string(out, hint);
    out += ",\"meta\":";
    if (meta.is_object() && meta.empty())
        out += "{}";
    else
        out += meta.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ",\"created\":";
    put_number(out, created);
    out += ",\"finished\":";
    put_optional(out, finished);
}

Json Job::public_view(bool server) const {
    Json view = fields(*this, false);
    view["error"] = for_visitor(error, server);
    std::error_code ec;
    view["missing"] = status == JobStatus::Done && !std::filesystem::exists(filepath, ec);
    return view;
}

Job Job::from_json(const Json& record) {
    if (!record.is_object()) throw BadRecord("Eintrag ist kein Objekt");
    if (!record.contains("url") || !record.contains("client")) {
        throw BadRecord("url oder client fehlt");
    }
    Job job;
    const auto& table = readers();
    for (auto it = record.begin(); it != record.end(); ++it) {
        auto reader = table.find(it.key());
        if (reader == table.end()) throw BadRecord("unbekanntes Feld " + it.key());
        reader->second(job, it.key(), it.value());
    }
    return job;
}

std::string Job::new_job_id() {
    return new_id(12);
}

namespace {

constexpr std::pair<JobStatus, std::string_view> STATUS_NAMES[] = {
    {JobStatus::Resolving, "resolving"},
    {JobStatus::Ready, "ready"},
    {JobStatus::Queued, "queued"},
    {JobStatus::Running, "running"},
    {JobStatus::Processing, "processing"},
    {JobStatus::Paused, "paused"},
    {JobStatus::Done, "done"},
    {JobStatus::Error, "error"},
    {JobStatus::Cancelled, "cancelled"},
};
constexpr std::pair<StopRequest, std::string_view> STOP_NAMES[] = {
    {StopRequest::Pause, "pause"},
    {StopRequest::Cancel, "cancel"},
    {StopRequest::Replace, "replace"}};

}  // namespace

std::string_view status_name(JobStatus status) {
    for (const auto& [value, name] : STATUS_NAMES) {
        if (value == status) return name;
    }
    return "error";
}

std::optional<JobStatus> parse_status(std::string_view text) {
    for (const auto& [value, name] : STATUS_NAMES) {
        if (name == text) return value;
    }
    return std::nullopt;
}

std::string_view stop_name(StopRequest stop) {
    for (const auto& [value, name] : STOP_NAMES) {
        if (value == stop) return name;
    }
    return "cancel";
}

std::optional<StopRequest> parse_stop(std::string_view text) {
    for (const auto& [value, name] : STOP_NAMES) {
        if (name == text) return value;
    }
    return std::nullopt;
}

bool is_active(JobStatus s) {
    return s == JobStatus::Running || s == JobStatus::Processing;
}

bool is_open(JobStatus s) {
    return s != JobStatus::Error && s != JobStatus::Done && s != JobStatus::Cancelled;
}

std::string thumb(const nlohmann::json& info) {
    return thumb_of(info);
}
std::string thumb(const nlohmann::ordered_json& info) {
    return thumb_of(info);
}

}  // namespace velunor::downloader
