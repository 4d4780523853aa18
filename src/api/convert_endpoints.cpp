/*
 * Takes uploads for conversion, and lists, steers and delivers the resulting tasks. An upload
 * flows through ConvertUpload: begin, data and end run for each part of the form, storing files
 * and collecting fields, and finish turns the stored files into tasks of the Converter. The other
 * handlers look tasks up by the caller's client id, taken from a header or, for downloads, from
 * the query. Results leave as single files or as a ZIP stream.
 */
#include "api/convert_endpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "api/core_endpoints.h"
#include "api/limit_check.h"
#include "api/list_poll.h"
#include "converter/converter.h"
#include "converter/result_archive.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/user_error.h"
#include "http/shared.h"

namespace velunor::api {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_FIELD = 65536;  // a text field of the form; file parts stream

// An unknown or empty quality is not refused but becomes "high". The comparison minds upper and
// lower case, so "Small" becomes "high" too.
std::string normal_quality(const std::string& quality) {
    return quality == "high" || quality == "medium" || quality == "small" ? quality : "high";
}

/// One upload request as it streams in. Files are stored one by one as they come;
/// tasks are made only when the whole form is read, so `target`, `targets` and
/// `quality` count the same whether the browser sends them before or after the
/// files. A file over the size limit is dropped with the files after it, the rest of
/// the form is still read, and the files before it become tasks before the request
/// is answered 413. Stored files that never become tasks lose their folders when
/// the request ends.
class ConvertUpload final : public http::UploadSink {
  public:
    ConvertUpload(const ConvertContext& context, std::string client, std::string key)
        : context_(context), client_(std::move(client)), key_(std::move(key)) {}

    // queue_waiting takes each file out of `waiting_` before making its task, so what is left here
    // belongs to no task. The whole parent folder can go because every file has one of its own.
    ~ConvertUpload() {
        for (const Stored& s : waiting_) remove_quietly(s.path.parent_path());
    }
    ConvertUpload(const ConvertUpload&) = delete;
    ConvertUpload& operator=(const ConvertUpload&) = delete;

    void begin(const http::UploadPart& part) override {
        // A part with any other name leaves both `file_` and `field_` empty, and data and end then
        // pass over it.
        field_.reset();
        if (part.name == "files") {
            if (too_large_) return;  // the request ends with the file over the limit
            sent_name_ = part.filename;
            // A new folder for each file keeps uploads of the same name apart and lets a cleanup
            // remove the folder without touching another file.
            fs::path folder = context_.config.work_dir / "conv" / new_id(32);
            file_ = std::make_unique<http::UploadFile>(
                folder, part.filename, context_.config.max_upload_mb, context_.config.mode);
        } else if (part.name == "target" || part.name == "quality" || part.name == "targets") {
            field_ = Field{part.name, ""};
        }
    }

    void data(const char* bytes, std::size_t size) override {
        if (file_) {
            try {
                file_->write(bytes, size);
            } catch (const UserError& e) {
                // Only the size limit is put aside for later; any other error ends the request at
                // once. With `file_` reset, the remaining bytes of this part match neither branch
                // and are dropped.
                if (e.kind() != ErrorKind::TooLarge) throw;
                file_.reset();  // its folder is gone already
                too_large_ = e;
            }
        } else if (field_) {
            // Checked before appending, so the value never grows past the limit: with 65530 bytes
            // held, a piece of 6 still fits and a piece of 7 is refused.
            if (field_->value.size() + size > MAX_FIELD) {
                throw http::ValidationError("body." + field_->name, "Value too long");
            }
            field_->value.append(bytes, size);
        }
    }

    void end() override {
        if (file_) {
            // Moved out first so that `file_` is empty even when finish() throws; otherwise the
            // bytes of a following text field would be written to the old file.
            std::unique_ptr<http::UploadFile> file = std::move(file_);
            try {
                // The braces are evaluated from left to right, so a throw from finish() leaves
                // `files_` uncounted. The index is the file's place in the form and later picks
                // its entry in `targets`.
                waiting_.push_back(Stored{file->finish(), sent_name_, files_++});
            } catch (const UserError& e) {
                if (e.kind() != ErrorKind::TooLarge) throw;
                too_large_ = e;
            }
        } else if (field_) {
            take_field(*field_);
            field_.reset();
        }
    }

    http::Response finish() override {
        // When the very first file was over the limit, none is counted, yet the answer must name
        // the size and not a missing field.
        if (files_ == 0 && !too_large_) throw http::ValidationError("body.files", "Field required");
        // Without a target no task can be made, so the waiting files are left to the destructor.
        // The size error takes precedence over the missing field.
        if (!target_) {
            if (too_large_) throw *too_large_;
            throw http::ValidationError("body.target", "Field required");
        }
        queue_waiting();
        // The earlier files' tasks stay and run; the answer tells of the refused file.
        if (too_large_) throw *too_large_;
        return http::Response::json({{"tasks", tasks_}, {"errors", errors_}});
    }

  private:
    struct Stored {
        fs::path path;
        std::string sent_name;
        std::size_t index;
    };
    struct Field {
        std::string name, value;
    };

    // A field sent twice counts with its last value. An empty `targets` is treated as not sent.
    void take_field(const Field& field) {
        if (field.name == "quality") {
            quality_ = normal_quality(field.value);
        } else if (field.name == "target") {
            target_ = field.value;
        } else if (!field.value.empty()) {
            // A value nested too deeply is not parsed and becomes null; broken JSON gives a
            // discarded value, since the `false` turns parse exceptions off. Neither is an array,
            // so both end in the validation error below.
            nlohmann::json parsed = json_depth_within(field.value, MAX_JSON_DEPTH)
                                        ? nlohmann::json::parse(field.value, nullptr, false)
                                        : nlohmann::json();
            bool fits = parsed.is_array() &&
                        std::all_of(parsed.begin(), parsed.end(),
                                    [](const auto& e) { return e.is_string() || e.is_null(); });
            if (!fits)
                throw http::ValidationError("body.targets",
                                            "Input should be a JSON list of targets");
            targets_ = std::move(parsed);
        }
    }

    // With targets ["PDF", null, ""] and target "docx", file 0 gets "pdf" and files 1, 2 and 3 get
    // "docx": null, an empty text and a missing entry all fall back. `target_` must be set, which
    // finish checks before it queues anything.
    std::string target_of(std::size_t index) const {
        if (targets_.is_array() && index < targets_.size() && targets_[index].is_string()) {
            std::string own = targets_[index].get<std::string>();
            if (!own.empty()) return to_lower_ascii(own);
        }
        return to_lower_ascii(*target_);
    }

    void queue_waiting() {
        while (!waiting_.empty()) {
            // Taken out before queue runs, because from then on the folder belongs to the task or
            // is removed by queue itself. Left in the list, the destructor would delete the input
            // of a running task.
            Stored s = std::move(waiting_.front());
            waiting_.erase(waiting_.begin());
            queue(s);
        }
    }

    // A refusal by the converter costs only this file: its folder goes, its sentence joins
    // `errors_`, and the next file follows. Any other exception also removes the folder but ends
    // the request.
    void queue(const Stored& s) {
        std::string name = s.sent_name.empty() ? s.path.filename().string() : s.sent_name;
        try {
            converter::Task task =
                context_.conv.add(client_, name, s.path, target_of(s.index), quality_, key_);
            tasks_.push_back(task.public_view());
        } catch (const UserError& refusal) {
            remove_quietly(s.path.parent_path());
            errors_.push_back(fmt::format("{}: {}", s.sent_name, refusal.what()));
        } catch (...) {
            remove_quietly(s.path.parent_path());
            throw;
        }
    }

    // Only a reference: the context must outlive the upload, which it does as part of the route's
    // handler.
    const ConvertContext& context_;
    std::string client_, key_;
    std::optional<std::string> target_;
    std::string quality_ = "high";
    // Stays null until a valid list arrives; target_of checks for an array before using it.
    nlohmann::json targets_;

    std::unique_ptr<http::UploadFile> file_;
    std::string sent_name_;
    std::optional<Field> field_;
    std::size_t files_ = 0;
    std::vector<Stored> waiting_;
    // Set by the first file over the limit; from then on begin opens no further file.
    std::optional<UserError> too_large_;

    nlohmann::ordered_json tasks_ = nlohmann::ordered_json::array();
    nlohmann::ordered_json errors_ = nlohmann::ordered_json::array();
};

}  // namespace

std::unique_ptr<http::UploadSink> convert(const http::Request& request,
                                          const ConvertContext& context) {
    // Client id and limit check come before the sink exists, so a request that fails here has
    // stored nothing.
    std::string client = http::client_id_from_header(request);
    context.check(request, LimitedAction::Upload);
    std::string key = request_client_key(request, context.config.mode);
    return std::make_unique<ConvertUpload>(context, std::move(client), std::move(key));
}

http::Response list_convert(const http::Request& request, const ConvertContext& context) {
    std::string client = http::client_id_from_header(request);
    ListQuery query = read_list_query(request, PolledList::Conversions, client);
    // The position in `since` is passed on only for a delta query; otherwise the converter gets
    // nullopt even if the query carries one.
    converter::TaskChanges changes =
        context.conv.changes(client, query.delta ? query.since : std::nullopt);
    nlohmann::ordered_json views = nlohmann::ordered_json::array();
    for (const converter::Task& t : changes.changed) {
        views.push_back(t.public_view(context.config.mode));
    }
    return list_response(query, PolledList::Conversions, client,
                         {changes.revision, changes.full, http::Response::json(views).body,
                          std::move(changes.removed), std::move(changes.order)});
}

http::Response convert_action(const http::Request& request, const ConvertContext& context) {
    std::string client = http::client_id_from_header(request);
    const std::string& tid = request.params.at(0);
    const std::string& action = request.params.at(1);
    // The task is looked up before the action is read, so an unknown id is answered as not found
    // even when the action is unknown too.
    std::optional<converter::Task> task = context.conv.get(client, tid);
    if (!task) throw UserError(ErrorKind::NotFound, "Auftrag nicht gefunden");
    if (action == "cancel") {
        context.conv.cancel(client, tid);
    } else if (action == "remove") {
        context.conv.remove(client, tid);
    } else if (action == "retry") {
        context.conv.retry(client, tid);
    } else if (action == "reveal") {
        // Built by hand so that the result's path goes through the same local-mode and folder
        // checks as a path sent by the browser.
        http::Request shown;
        shown.query_params.emplace("path", task->filepath.string());
        return open_folder(shown, context.config, context.opener);
    } else {
        throw UserError(ErrorKind::BadInput, "Unbekannte Aktion");
    }
    return http::Response::ok();
}

http::Response convert_file(const http::Request& request, const ConvertContext& context) {
    context.check(request, LimitedAction::Download);
    std::string client = http::client_id_from_query(request);
    std::optional<converter::Task> task = context.conv.get(client, request.params.at(0));
    // A missing task and an unfinished one get the same answer, since neither has a file to send.
    if (!task || task->status != converter::TaskStatus::Done) {
        throw UserError(ErrorKind::NotFound, "Datei nicht gefunden");
    }
    return http::file_response(task->filepath, task->filename);
}

namespace {

constexpr char ARCHIVE_NAME[] = "Velunor-Konvertierungen.zip";

/// The archive as the frame sends it, piece by piece.
class ArchiveBody : public http::BodyStream {
  public:
    explicit ArchiveBody(const std::vector<converter::ArchiveMember>& members)
        : archive_(members) {}
    bool next(std::string& out) override { return archive_.next(out); }

  private:
    converter::ResultArchive archive_;
};

/// The ids of `ids=a,b`, each once and in the order given.
std::vector<std::string> chosen_ids(const std::string& list) {
    std::vector<std::string> ids;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        std::string id = trim(std::string_view(list).substr(at, comma - at));
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        at = comma + 1;
    }
    return ids;
}

}  // namespace

http::Response convert_zip(const http::Request& request, const ConvertContext& context) {
    context.check(request, LimitedAction::Download);
    std::string client = http::client_id_from_query(request);
    std::vector<converter::ArchiveMember> members;
    // Ids asked for by name are strict: one that is missing or unfinished refuses the whole
    // archive. Without `ids`, unfinished tasks are simply left out.
    if (std::optional<std::string> list = request.query("ids")) {
        for (const std::string& id : chosen_ids(*list)) {
            std::optional<converter::Task> task = context.conv.get(client, id);
            if (!task || task->status != converter::TaskStatus::Done) {
                throw UserError(ErrorKind::NotFound, "Datei nicht gefunden");
            }
            members.push_back({task->filename, task->filepath});
        }
    } else {
        for (const converter::Task& t : context.conv.list(client)) {
            if (t.status == converter::TaskStatus::Done)
                members.push_back({t.filename, t.filepath});
        }
    }
    // Also reached when `ids` is present but holds nothing except commas and blanks.
    if (members.empty())
        throw UserError(ErrorKind::NotFound, "Keine fertigen Konvertierungen vorhanden.");
    http::Response r;
    r.content_type = "application/zip";
    r.stream = std::make_shared<ArchiveBody>(members);
    r.set_header("Content-Disposition", http::content_disposition(ARCHIVE_NAME));
    return r;
}

void add_convert_routes(http::Router& router, converter::Converter& conv, const Config& config,
                        LimitCheck check, Opener& opener) {
    // Each handler copies this local context, which ends with the function. The copies still refer
    // to the same config, converter and opener, so those must outlive the router.
    ConvertContext context{config, conv, check, opener};
    router.post_upload("/api/convert",
                       [context](const http::Request& q) { return convert(q, context); });
    router.get("/api/convert",
               [context](const http::Request& q) { return list_convert(q, context); });
    // Before the routes of one task, so that "zip" is never taken for a task id.
    router.get("/api/convert/zip",
               [context](const http::Request& q) { return convert_zip(q, context); });
    router.post("/api/convert/{tid}/{action}",
                [context](const http::Request& q) { return convert_action(q, context); });
    router.get("/api/convert/{tid}/file",
               [context](const http::Request& q) { return convert_file(q, context); });
}

}  // namespace velunor::api
