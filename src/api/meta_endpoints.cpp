/*
 * Puts the tag editor behind HTTP: a session starts from an upload or a finished download, and its
 * cover, file and save form are then reached by session id and client id. The two streamed forms
 * are upload sinks. A factory function makes the checks that need no body, then the sink takes
 * begin, data and end for each part, and finish() hands the result to the editor and builds the
 * response.
 */
#include "api/meta_endpoints.h"

#include <map>
#include <memory>
#include <optional>

#include "api/core_endpoints.h"
#include "core/files.h"
#include "core/text.h"
#include "core/user_error.h"
#include "editor/tag_editor.h"
#include "http/shared.h"
#include "lookup/song_lookup.h"
#include "tags/tags.h"

namespace velunor::api {

namespace {

using http::Request;
using http::Response;
using http::ValidationError;

// Lyrics can be long; anything beyond this is no tag text a person typed.
constexpr std::size_t MAX_TEXT_FIELD = 1048576;

// The value is trimmed and lowered first, so " On " is true. An empty value is refused, not read
// as false.
bool form_bool(const std::string& name, const std::string& value) {
    std::string v = to_lower_ascii(trim(value));
    if (v == "true" || v == "1" || v == "yes" || v == "on" || v == "t" || v == "y") return true;
    if (v == "false" || v == "0" || v == "no" || v == "off" || v == "f" || v == "n") return false;
    throw ValidationError("body." + name, "Input should be a valid boolean");
}

/// The save form as it streams in: text fields into memory (bounded), the cover
/// file part into memory up to one byte past the cover cap.
class SaveForm {
  public:
    // Decides where the part's bytes go: a cover with a file name into the request, a known text
    // field into the map, and everything else nowhere. A `cover` part without a file name is
    // dropped as well.
    void begin(const http::UploadPart& part) {
        current_ = part.name;
        is_cover_file_ = part.name == "cover" && !part.filename.empty();
        if (is_cover_file_) {
            request.cover_file = std::string();
        } else if (part.name == "tags_json" || part.name == "cover_url" ||
                   part.name == "remove_cover" || part.name == "rename" || part.name == "pattern") {
            // Creates the entry, so that a field sent empty still counts as given, and drops the
            // text of an earlier part of the same name: the last one wins.
            fields_[part.name].clear();
        } else {
            current_.clear();
        }
    }

    void data(const char* bytes, std::size_t size) {
        // An empty name marks a part to pass over.
        if (current_.empty()) return;
        if (is_cover_file_) {
            // Tested before the append, so the bytes held never go over the cap; a cover of
            // exactly that size is accepted.
            if (request.cover_file->size() + size > editor::TagEditor::MAX_COVER_BYTES) {
                throw UserError(ErrorKind::TooLarge, "Cover zu groß");
            }
            request.cover_file->append(bytes, size);
            return;
        }
        std::string& value = fields_[current_];
        // The limit holds for each field separately. With 1048570 bytes held, 6 more just fit and
        // 7 are refused.
        if (value.size() + size > MAX_TEXT_FIELD)
            throw ValidationError("body." + current_, "Value too long");
        value.append(bytes, size);
    }

    void end() { current_.clear(); }

    /// The request, with `tags_json` parsed; a text that is no JSON is an internal
    /// failure of the request, as for any body that cannot be understood.
    editor::SaveRequest finish() {
        if (!fields_.count("tags_json")) throw ValidationError("body.tags_json", "Field required");
        // The nesting is measured on the raw text, before the parser builds a tree from it.
        if (!json_depth_within(fields_["tags_json"], MAX_JSON_DEPTH))
            throw ValidationError("body.tags_json", "JSON nested too deeply");
        request.tags = nlohmann::json::parse(fields_["tags_json"]);
        // Optional fields are copied only when they were sent; otherwise the defaults of
        // SaveRequest stand.
        if (fields_.count("cover_url")) request.cover_url = fields_["cover_url"];
        if (fields_.count("remove_cover"))
            request.remove_cover = form_bool("remove_cover", fields_["remove_cover"]);
        if (fields_.count("rename")) request.rename = form_bool("rename", fields_["rename"]);
        if (fields_.count("pattern")) request.pattern = fields_["pattern"];
        // A member is not moved by a plain return, hence the explicit move. It leaves `request`
        // emptied, so finish() may be called only once.
        return std::move(request);
    }

    editor::SaveRequest request;

  private:
    std::string current_;
    bool is_cover_file_ = false;
    // A key exists only if its part arrived, which is how finish() tells a missing field from an
    // empty one.
    std::map<std::string, std::string> fields_;
};

/// One audio file for a new editor session; other parts of the form are passed over.
class MetaUpload final : public http::UploadSink {
  public:
    // The session id is drawn before any byte arrives, because the upload folder is asked for by
    // that id while no session exists yet.
    MetaUpload(const MetaContext& ctx, std::string client, std::string visitor)
        : ctx_(ctx),
          client_(std::move(client)),
          visitor_(std::move(visitor)),
          session_id_(ctx.editor.new_session_id()) {}
    // A stored file that never became a session (the body broke after it) goes.
    ~MetaUpload() {
        // Removes the folder around the file, not just the file. After a completed finish()
        // `stored_` is empty and nothing is removed here.
        if (stored_) remove_quietly(stored_->parent_path());
    }
    // A copy would remove the same folder a second time, perhaps while the other object still uses
    // it.
    MetaUpload(const MetaUpload&) = delete;
    MetaUpload& operator=(const MetaUpload&) = delete;

    void begin(const http::UploadPart& part) override {
        // The first `file` part wins; once one is open or stored, later ones are passed over.
        in_file_ = part.name == "file" && !stored_ && !file_;
        if (!in_file_) return;
        // Judged by the file name before the upload file is created, so a refused type writes
        // nothing.
        if (!tags::is_taggable(part.filename)) {
            throw UserError(ErrorKind::NotSupported,
                            "Nur Audiodateien (mp3, m4a, flac, ogg, opus, wav, aiff, wma)");
        }
        file_ = std::make_unique<http::UploadFile>(ctx_.editor.upload_folder(session_id_),
                                                   part.filename, ctx_.config.max_upload_mb,
                                                   ctx_.config.mode);
    }
    void data(const char* bytes, std::size_t size) override {
        if (in_file_ && file_) file_->write(bytes, size);
    }
    void end() override {
        if (in_file_ && file_) {
            // Set only when the part has ended, so a file cut off in the middle never counts as
            // stored.
            stored_ = file_->finish();
            file_.reset();
        }
        in_file_ = false;
    }
    Response finish() override {
        if (!stored_) throw ValidationError("body.file", "Field required");
        // From here on the editor owns the folder, also when it refuses the file.
        std::filesystem::path stored = std::move(*stored_);
        // A moved-from optional still holds a value, so without the reset the destructor would
        // still act on it. It comes before open_upload() so that this also holds when that call
        // throws.
        stored_.reset();
        return Response::json(ctx_.editor.open_upload(client_, visitor_, session_id_, stored));
    }

  private:
    MetaContext ctx_;
    std::string client_, visitor_, session_id_;
    std::unique_ptr<http::UploadFile> file_;
    std::optional<std::filesystem::path> stored_;
    bool in_file_ = false;
};

std::unique_ptr<http::UploadSink> meta_upload(const Request& q, const MetaContext& ctx) {
    // Everything here runs before the body is read; the limit is charged first, then the editor
    // may turn the visitor away.
    std::string client = http::client_id_from_header(q);
    ctx.check(q, LimitedAction::Upload);
    std::string visitor = request_client_key(q, ctx.config.mode);
    // Refused before the body comes: a full disk or a full cap is known now.
    ctx.editor.admit_upload(visitor);
    return std::make_unique<MetaUpload>(ctx, std::move(client), std::move(visitor));
}

Response meta_cover(const Request& q, const MetaContext& ctx) {
    std::string client = http::client_id_from_query(q);
    std::string picture = ctx.editor.cover(client, q.params.at(0));
    Response out;
    // The browser is told PNG by the signature's first four bytes alone.
    constexpr std::string_view PNG_START("\x89PNG", 4);
    // Whatever lacks that start is called JPEG, including a picture shorter than four bytes, as
    // substr() then just returns what is there.
    out.content_type =
        std::string_view(picture).substr(0, 4) == PNG_START ? "image/png" : "image/jpeg";
    out.body = std::move(picture);
    out.set_header("Cache-Control", "no-store");
    return out;
}

/// The save form of one session, read as it arrives, then saved.
class MetaSave final : public http::UploadSink {
  public:
    MetaSave(const MetaContext& ctx, std::string client, std::string session_id)
        : ctx_(ctx), client_(std::move(client)), session_id_(std::move(session_id)) {}
    void begin(const http::UploadPart& part) override { form_.begin(part); }
    void data(const char* bytes, std::size_t size) override { form_.data(bytes, size); }
    void end() override { form_.end(); }
    Response finish() override {
        // The form is completed before save() is entered, so a missing or malformed field leaves
        // the session's file untouched.
        return Response::json(ctx_.editor.save(client_, session_id_, form_.finish()));
    }

  private:
    MetaContext ctx_;
    std::string client_, session_id_;
    SaveForm form_;
};

std::unique_ptr<http::UploadSink> meta_save(const Request& q, const MetaContext& ctx) {
    std::string client = http::client_id_from_header(q);
    const std::string& session_id = q.params.at(0);
    // An unknown session is refused before the form is read.
    ctx.editor.session(client, session_id);
    // The sink outlives this call and therefore takes its own copy of the id, which is only a
    // reference into the request here.
    return std::make_unique<MetaSave>(ctx, std::move(client), session_id);
}

}  // namespace

void add_meta_open_routes(http::Router& r, const MetaContext& context) {
    // Each handler below copies this context, since it runs after the caller's reference may be
    // gone.
    MetaContext ctx = context;
    r.post_upload("/api/meta/upload", [ctx](const Request& q) { return meta_upload(q, ctx); });

    r.post("/api/meta/from-download/{job_id}", [ctx](const Request& q) {
        std::string client = http::client_id_from_header(q);
        return Response::json(ctx.editor.open_download(client, q.params.at(0)));
    });

    r.get("/api/meta/lookup", [ctx](const Request& q) {
        ctx.check(q, LimitedAction::Lookup);
        // The cuts count code points, not bytes, so a character is never split. A missing value
        // becomes empty text and the search still runs.
        std::string artist = cut_code_points(q.query("artist").value_or(""), 200);
        std::string title = cut_code_points(q.query("title").value_or(""), 300);
        // Starts as an array so that a search without hits answers [] and not null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& hit : ctx.songs.search(artist, title)) out.push_back(hit.to_json());
        return Response::json(out);
    });
}

// Some patterns here also fit paths of the other group: POST /api/meta/from-download/reveal
// matches {sid}/reveal too. Keep that in mind when changing the order of registration.
void add_meta_session_routes(http::Router& r, const MetaContext& context) {
    MetaContext ctx = context;
    r.get("/api/meta/{sid}/cover", [ctx](const Request& q) { return meta_cover(q, ctx); });

    r.post_upload("/api/meta/{sid}/save", [ctx](const Request& q) { return meta_save(q, ctx); });

    r.get("/api/meta/{sid}/file", [ctx](const Request& q) {
        // Charged before the session is looked up, so an unknown session costs a hit too.
        ctx.check(q, LimitedAction::Download);
        std::string client = http::client_id_from_query(q);
        editor::Session s = ctx.editor.session(client, q.params.at(0));
        return http::file_response(s.path, s.name);
    });

    r.post("/api/meta/{sid}/reveal", [ctx](const Request& q) {
        std::string client = http::client_id_from_header(q);
        // The returned session is not needed; the call is there to refuse an unknown one before
        // anything is shown.
        ctx.editor.session(client, q.params.at(0));
        return reveal(q.query("path").value_or(""), ctx.config, ctx.opener);
    });
}

}  // namespace velunor::api
