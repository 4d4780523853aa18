/*
 * Maps HTTP requests onto calls of the settings store, checking the mode before each of them.
 * Uploaded cookies take the longest path: a sink gathers the text chunk by chunk, and only its
 * `finish` hands the whole to the store.
 */
#include "api/settings_endpoints.h"

#include "core/user_error.h"
#include "http/shared.h"

namespace velunor::api {

namespace {

using http::Request;
using http::Response;

/// The cookies file of the upload form, held in memory up to the store's cap: it is
/// small, and must be checked whole before anything is written.
class CookieUpload final : public http::UploadSink {
  public:
    explicit CookieUpload(settings::SettingsStore& store) : store_(store) {}

    void begin(const http::UploadPart& part) override {
        // Only the first part named `file` is taken; a second one leaves in_file_ false, so its
        // bytes are dropped instead of being appended to the first.
        in_file_ = part.name == "file" && !seen_;
        if (in_file_) seen_ = true;
    }
    void data(const char* bytes, std::size_t size) override {
        if (!in_file_) return;
        // Checked before the append, so the buffer never grows past the cap; a file of exactly the
        // cap still passes.
        if (text_.size() + size > settings::SettingsStore::MAX_COOKIE_FILE)
            throw UserError(ErrorKind::TooLarge, "Die Cookie-Datei ist zu groß (höchstens 1 MB).");
        text_.append(bytes, size);
    }
    void end() override { in_file_ = false; }
    Response finish() override {
        if (!seen_) throw http::ValidationError("body.file", "Field required");
        return Response::json(store_.store_cookies(text_));
    }

  private:
    settings::SettingsStore& store_;
    std::string text_;
    bool in_file_ = false, seen_ = false;
};

}  // namespace

void add_settings_routes(http::Router& r, settings::SettingsStore& store, const Config& config) {
    const Mode mode = config.mode;
    // The handlers keep a reference to the store, which must therefore outlive the router.
    r.get("/api/settings", [&store, mode](const Request&) {
        http::local_only(mode);
        return Response::json(store.view());
    });
    r.put("/api/settings", [&store, mode](const Request& q) {
        http::local_only(mode);
        return Response::json(store.update(http::json_object_body(q)));
    });
    r.post_upload("/api/settings/cookies",
                  [&store, mode](const Request&) -> std::unique_ptr<http::UploadSink> {
                      http::local_only(mode);
                      return std::make_unique<CookieUpload>(store);
                  });
    r.del("/api/settings/cookies", [&store, mode](const Request&) {
        http::local_only(mode);
        store.remove_cookies();
        return Response::ok();
    });
}

}  // namespace velunor::api
