/*
 * Turns jobs into JSON and back, and decides which actions each job offers. A table of member
 * pointers drives three paths: `to_json` builds the stored tree, `from_json` checks such a tree
 * strictly and fills a job, and `write_public_fields` writes the public view as text. In each path
 * `std::visit` takes the pointer out of the table and the member's type picks the matching
 * `tree_value`, `read` or `put_value`. A public object is complete only after
 * `write_public_fields` and then `write_view_end` on the same buffer, as `public_view` calls them.
 * The name tables near the end supply the words for states, stop requests and actions that these
 * paths share.
 */
#include "downloader/job.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/clock.h"
#include "core/failure.h"
#include "core/ids.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "tags/tags.h"

namespace velunor::downloader {

namespace {

using Json = nlohmann::ordered_json;

/// Where a field shows. The stored form and the public view differ only in the
/// owner, path, stop request and client key that the API must not show, and the hint
/// that is worked out again from the error rather than stored.
enum class Shown {
    Everywhere,
    /// Stored as it is; visitors of the public website see it without the server's
    /// folders.
    EverywhereFoldersHidden,
    // Written by `to_json` and accepted by `from_json`, but skipped by `write_public_fields`.
    StoredOnly,
    // The reverse: absent from the stored form, and a record that carries such a key is refused by
    // `from_json` as an unknown field.
    ViewOnly,
};

using Member =
    std::variant<std::string Job::*, bool Job::*, double Job::*, long long Job::*,
                 std::optional<double> Job::*, std::optional<long long> Job::*, JobStatus Job::*,
                 std::optional<StopRequest> Job::*, Json Job::*, MediaKind Job::*>;

// Holds a pointer to member rather than a value, so one constant row serves any job:
// `this->*member` reads it and `job.*member` fills it. A type new to `Member` needs its own
// `tree_value`, `read` and `put_value`, because `std::visit` compiles the call for every
// alternative.
struct Field {
    // The JSON key in both forms. `write_public_fields` copies it without escaping, so it must
    // stay plain ASCII with no quote or backslash.
    std::string_view name;
    Member member;
    Shown shown;
};

/// Every field of a job in its order: the one list from which jobs.json, its reader
/// and the public view are made.
const Field FIELDS[] = {
    {"url", &Job::url, Shown::Everywhere},
    {"client", &Job::client, Shown::StoredOnly},
    {"kind", &Job::kind, Shown::Everywhere},
    {"fmt", &Job::fmt, Shown::Everywhere},
    {"quality", &Job::quality, Shown::Everywhere},
    {"auto_meta", &Job::auto_meta, Shown::Everywhere},
    {"hold", &Job::hold, Shown::Everywhere},
    {"ip", &Job::ip, Shown::StoredOnly},
    {"id", &Job::id, Shown::Everywhere},
    {"status", &Job::status, Shown::Everywhere},
    {"phase", &Job::phase, Shown::Everywhere},
    {"progress", &Job::progress, Shown::Everywhere},
    {"speed", &Job::speed, Shown::Everywhere},
    {"eta", &Job::eta, Shown::Everywhere},
    {"downloaded", &Job::downloaded, Shown::Everywhere},
    {"total", &Job::total, Shown::Everywhere},
    {"title", &Job::title, Shown::Everywhere},
    {"uploader", &Job::uploader, Shown::Everywhere},
    {"thumbnail", &Job::thumbnail, Shown::Everywhere},
    {"duration", &Job::duration, Shown::Everywhere},
    {"site", &Job::site, Shown::Everywhere},
    {"filename", &Job::filename, Shown::Everywhere},
    {"filepath", &Job::filepath, Shown::StoredOnly},
    {"error", &Job::error, Shown::EverywhereFoldersHidden},
    {"hint", &Job::hint, Shown::ViewOnly},
    {"meta", &Job::meta, Shown::Everywhere},
    {"created", &Job::created, Shown::Everywhere},
    {"finished", &Job::finished, Shown::Everywhere},
    {"stop", &Job::stop, Shown::StoredOnly},
};

bool stored(const Field& f) {
    return f.shown != Shown::ViewOnly;
}
bool shown(const Field& f) {
    return f.shown != Shown::StoredOnly;
}

// ---- the stored form, as a tree for the JSON library ---------------------------

Json tree_value(const std::string& v) {
    return v;
}
Json tree_value(bool v) {
    return v;
}
Json tree_value(double v) {
    return v;
}
Json tree_value(long long v) {
    return v;
}
Json tree_value(JobStatus v) {
    return status_name(v);
}
Json tree_value(StopRequest v) {
    return stop_name(v);
}
Json tree_value(MediaKind v) {
    return kind_name(v);
}
Json tree_value(const Json& v) {
    return v;
}
// An empty optional is stored as null rather than left out; the optional overload of `read` turns
// that null back into an empty optional.
template <class T>
Json tree_value(const std::optional<T>& v) {
    return v ? tree_value(*v) : Json(nullptr);
}

// Never returns, so the readers below can convert right after their check. The text names the
// field and the wanted type, for example "Feld speed: Zahl erwartet".
[[noreturn]] void bad(std::string_view key, std::string_view expected) {
    throw BadRecord("Feld " + std::string(key) + ": " + std::string(expected) + " erwartet");
}

// Like the other readers, checks the JSON type before converting, so a wrong type ends as a
// `BadRecord` naming the field and not as an exception of the JSON library.
void read(std::string_view key, const Json& v, std::string& out) {
    if (!v.is_string()) bad(key, "Text");
    out = v.get<std::string>();
}

void read(std::string_view key, const Json& v, bool& out) {
    if (!v.is_boolean()) bad(key, "Wahrheitswert");
    out = v.get<bool>();
}

// A whole number is accepted too: 5 becomes 5.0.
void read(std::string_view key, const Json& v, double& out) {
    if (!v.is_number()) bad(key, "Zahl");
    out = v.get<double>();
}

void read(std::string_view key, const Json& v, long long& out) {
    if (!v.is_number()) bad(key, "ganze Zahl");
    // A number stored with a fraction is rounded to the nearest whole one, halves away from zero:
    // 12.6 gives 13 and 2.5 gives 3.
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

// Only a value that is no text is refused here; which kind a text stands for is left entirely to
// `parse_kind`.
void read(std::string_view key, const Json& v, MediaKind& out) {
    if (!v.is_string()) bad(key, "Text");
    out = parse_kind(v.get<std::string>());
}

template <class T>
void read(std::string_view key, const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    // Read into a local first, so `out` keeps its old content when the inner `read` throws.
    T value{};
    read(key, v, value);
    out = std::move(value);
}

// Must be an object; null is refused as well, unlike for the optional fields.
void read(std::string_view key, const Json& v, Json& out) {
    if (!v.is_object()) bad(key, "Objekt");
    out = v;
}

// A template because callers hold both the sorted and the ordered JSON type. A non-empty
// "thumbnail" text wins; otherwise the last entry of "thumbnails" supplies its "url", so a list
// with urls a and b gives b. If that last entry has no usable url the result is empty, and earlier
// entries are not tried.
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
    Json j = Json::object();
    for (const Field& f : FIELDS) {
        if (!stored(f)) continue;
        std::visit([&](auto member) { j[std::string(f.name)] = tree_value(this->*member); },
                   f.member);
    }
    return j;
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
        // Stops at whatever needs a closer look: control characters, the quote, the backslash and
        // every byte from 0x80 up.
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
        // The length test comes before any continuation byte is read, so a sequence cut off at the
        // end of the text never reads past it.
        bool good = len != 0 && i + len <= s.size();
        // Keeps the payload bits of the lead byte; the loop then adds six bits per continuation
        // byte. For E2 82 AC this goes 0x2, 0x82, 0x20AC, the euro sign.
        unsigned cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (std::size_t k = 1; good && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) good = false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if (good) {
            // Smallest code point that needs a sequence of this length, indexed by `len`; entries
            // 0 and 1 only fill the places. It rejects overlong forms: C0 80 decodes to 0, below
            // the 0x80 required for two bytes. The next line also rejects surrogates (ED A0 80
            // gives 0xD800) and values above 0x10FFFF.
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
    // JSON has no notation for NaN or an infinity, and `to_chars` would write a bare word that no
    // JSON parser must accept.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    // `to_chars` writes the shortest text that reads back as the same double, so 5.0 comes out as
    // "5". The added ".0" keeps it a floating-point number for whoever parses it; "1e+30" already
    // shows that by its exponent.
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void put_number(std::string& out, long long v) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, end);
}

void put_value(std::string& out, const std::string& v) {
    put_string(out, v);
}
void put_value(std::string& out, bool v) {
    out += v ? "true" : "false";
}
void put_value(std::string& out, double v) {
    put_number(out, v);
}
void put_value(std::string& out, long long v) {
    put_number(out, v);
}
void put_value(std::string& out, JobStatus v) {
    put_string(out, status_name(v));
}
void put_value(std::string& out, StopRequest v) {
    put_string(out, stop_name(v));
}
void put_value(std::string& out, MediaKind v) {
    put_string(out, kind_name(v));
}
void put_value(std::string& out, const Json& v) {
    if (v.is_object() && v.empty())
        out += "{}";
    else
        out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
template <class T>
void put_value(std::string& out, const std::optional<T>& v) {
    if (v)
        put_value(out, *v);
    else
        out += "null";
}

}  // namespace

// Appends to `out` and leaves the object open, so that `write_view_end` can add the members that
// depend on the context.
void Job::write_public_fields(std::string& out, Mode mode) const {
    // Opens the object before the first shown field and becomes a comma after it, so skipped
    // fields leave no stray comma.
    char separator = '{';
    for (const Field& f : FIELDS) {
        if (!shown(f)) continue;
        out += separator;
        separator = ',';
        out += '"';
        out += f.name;
        out += "\":";
        if (f.shown == Shown::EverywhereFoldersHidden) {
            // `std::get` expects a text member: marking a field of another type as
            // `EverywhereFoldersHidden` would throw `bad_variant_access` here.
            put_string(out, for_visitor(this->*std::get<std::string Job::*>(f.member), mode));
            continue;
        }
        std::visit([&](auto member) { put_value(out, this->*member); }, f.member);
    }
}

// Starts with a comma and ends with the closing brace, so it must follow `write_public_fields` and
// be the last thing written for the job.
void Job::write_view_end(std::string& out, const ViewContext& context) const {
    out += context.missing ? ",\"missing\":true" : ",\"missing\":false";
    out += ",\"actions\":[";
    bool first = true;
    for (Action action : allowed_actions(*this, context)) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += action_name(action);
        out += '"';
    }
    out += "]}";
}

Json Job::public_view(Mode mode) const {
    std::error_code ec;
    ViewContext context{
        .mode = mode,
        .missing = status == JobStatus::Done && !std::filesystem::exists(filepath, ec)};
    std::string text;
    write_public_fields(text, mode);
    write_view_end(text, context);
    // Parsing the written text, instead of building a second tree, keeps this view and the
    // directly written form the same.
    return Json::parse(text);
}

// Strict on what is there, lenient on what is not: an unknown key or a wrong type throws
// `BadRecord`, while an absent field other than url and client keeps the default a new `Job` has.
Job Job::from_json(const Json& record) {
    if (!record.is_object()) throw BadRecord("Eintrag ist kein Objekt");
    if (!record.contains("url") || !record.contains("client")) {
        throw BadRecord("url oder client fehlt");
    }
    Job job;
    for (auto it = record.begin(); it != record.end(); ++it) {
        const Field* field = nullptr;
        for (const Field& f : FIELDS) {
            if (f.name == it.key() && stored(f)) field = &f;
        }
        if (!field) throw BadRecord("unbekanntes Feld " + it.key());
        // `read` gets the member by reference, so its type selects both the check and the
        // conversion.
        std::visit([&](auto member) { read(field->name, it.value(), job.*member); }, field->member);
    }
    return job;
}

std::string Job::new_job_id() {
    return new_id(12);
}

namespace {

// These words are stored in records and read back by `parse_status`. Renaming one makes
// `from_json` refuse records that hold the old word.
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

// Paused and ready jobs count as open too, though `is_active` is false for them.
bool is_open(JobStatus s) {
    return s != JobStatus::Error && s != JobStatus::Done && s != JobStatus::Cancelled;
}

namespace {

constexpr std::pair<Action, std::string_view> ACTION_NAMES[] = {
    {Action::Start, "start"},
    {Action::Pause, "pause"},
    {Action::Resume, "resume"},
    {Action::Retry, "retry"},
    {Action::Redownload, "redownload"},
    {Action::Cancel, "cancel"},
    {Action::Remove, "remove"},
    {Action::Move, "move"},
    {Action::Options, "options"},
    {Action::File, "file"},
    {Action::Tags, "tags"},
    {Action::Reveal, "reveal"},
    {Action::Clear, "clear"},
};

}  // namespace

std::string_view action_name(Action action) {
    for (const auto& [value, name] : ACTION_NAMES) {
        if (value == action) return name;
    }
    return "remove";
}

// The order of the calls below is the order of the result, and `write_view_end` passes it on
// unchanged. A running audio job without a stop request gives pause, cancel, remove, move; a
// failed one gives retry, cancel, remove, move, options.
std::vector<Action> allowed_actions(const Job& job, const ViewContext& context) {
    using enum JobStatus;
    const JobStatus s = job.status;
    std::vector<Action> out;
    auto offer = [&](bool when, Action action) {
        if (when) out.push_back(action);
    };
    // Checked first, because the general rules below look only at the status and would offer a
    // pause to a job that is already stopping.
    if (is_active(s) && job.stop) {
        // Ending already; a pause may still become a cancel.
        if (job.stop == StopRequest::Pause) out.push_back(Action::Cancel);
        out.push_back(Action::Remove);
        out.push_back(Action::Move);
        return out;
    }
    // `present` and the redownload condition exclude each other: a finished job offers either its
    // file or a new download.
    const bool present = s == Done && !context.missing;
    // A job still resolving can be started only while it is on hold.
    offer(s == Ready || (s == Resolving && job.hold), Action::Start);
    offer(s == Resolving || s == Queued || is_active(s), Action::Pause);
    offer(s == Paused, Action::Resume);
    offer(s == Error || s == Cancelled, Action::Retry);
    offer(s == Done && context.missing, Action::Redownload);
    offer(present, Action::File);
    offer(present && job.kind == MediaKind::Audio && tags::is_taggable(job.filename), Action::Tags);
    offer(s == Resolving || s == Queued || is_active(s) || s == Paused || s == Error,
          Action::Cancel);
    offer(true, Action::Remove);
    offer(true, Action::Move);
    offer(!is_active(s) && s != Done, Action::Options);
    offer(present && context.mode == Mode::Local, Action::Reveal);
    offer(s == Done || s == Cancelled, Action::Clear);
    return out;
}

// Judged with a default-constructed context, so neither the disk nor the caller's mode is
// consulted; a caller that depends on those must use `allowed_actions` with its own context.
bool allows(const Job& job, Action action) {
    auto all = allowed_actions(job, {});
    return std::find(all.begin(), all.end(), action) != all.end();
}

// Gives an empty text for an absent key and for a value that is no text. `find` on a value that is
// no object returns the end, so a null record is fine as well.
std::string text_of(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string thumb(const nlohmann::json& info) {
    return thumb_of(info);
}
std::string thumb(const nlohmann::ordered_json& info) {
    return thumb_of(info);
}

}  // namespace velunor::downloader
