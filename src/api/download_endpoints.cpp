/*
 * Connects the download queue to HTTP: the helpers at the top read JSON bodies and query values
 * and build JSON, and the handlers below pass checked input to the shared Manager and turn its
 * answer into JSON, a file or a plain ok. Each handler passes the client id along or has it
 * checked before the work. Malformed input leaves as ValidationError and a refusal as UserError;
 * only refused links and a failed cover read are caught here. Paths with fixed words are
 * registered ahead of the job id patterns that would match them too.
 */
#include "api/download_endpoints.h"

#include "api/core_endpoints.h"
#include "api/list_poll.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/user_error.h"
#include "downloader/manager.h"
#include "downloader/refused_links.h"
#include "http/error_documents.h"
#include "http/shared.h"
#include "lookup/covers.h"
#include "tags/tags.h"

namespace velunor::api {

namespace {

using http::Request;
using http::Response;
using http::ValidationError;

// An empty `fallback` makes the member required. A member that is present but null is a wrong
// type, not a missing one: {} gives the fallback, {"kind": null} throws.
std::string text_member(const nlohmann::json& body, const char* key,
                        std::optional<std::string> fallback) {
    auto it = body.find(key);
    if (it == body.end()) {
        if (!fallback) throw ValidationError(std::string("body.") + key, "Field required");
        return *fallback;
    }
    if (!it->is_string())
        throw ValidationError(std::string("body.") + key, "Input should be a valid string");
    return it->get<std::string>();
}

// Integers 0 and 1 count as booleans beside true and false. Text such as "true", the float 1.0 and
// the number 2 are all refused.
bool bool_member(const nlohmann::json& body, const char* key, bool fallback) {
    auto it = body.find(key);
    if (it == body.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer() && (*it == 0 || *it == 1)) return *it == 1;
    throw ValidationError(std::string("body.") + key, "Input should be a valid boolean");
}

// One element of another type refuses the whole list. An empty array passes, so the caller decides
// what that means: adding links refuses it later, reordering hands it on.
std::vector<std::string> text_list(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end()) throw ValidationError(std::string("body.") + key, "Field required");
    if (!it->is_array())
        throw ValidationError(std::string("body.") + key, "Input should be a valid list");
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string())
            throw ValidationError(std::string("body.") + key, "Input should be a valid string");
        out.push_back(v.get<std::string>());
    }
    return out;
}

/// The optional boolean query value `auto_meta`, read the way form values are.
std::optional<bool> auto_meta_query(const Request& request) {
    // An absent value stays nullopt, so the manager can tell "not given" from false. An empty
    // value matches none of the words and throws; case does not matter, but the text is not
    // trimmed here.
    auto value = request.query("auto_meta");
    if (!value) return std::nullopt;
    std::string v = to_lower_ascii(*value);
    if (v == "true" || v == "1" || v == "yes" || v == "on" || v == "t" || v == "y") return true;
    if (v == "false" || v == "0" || v == "no" || v == "off" || v == "f" || v == "n") return false;
    throw ValidationError("query.auto_meta", "Input should be a valid boolean");
}

/// The pasted links: every element split at runs of white space and commas.
std::vector<std::string> split_links(const std::vector<std::string>& elements) {
    // Static, so the pattern is compiled on the first call and then shared. Each run of separators
    // becomes a single space, which the loop below relies on to cut at one character.
    static const Regex separators(R"([\s,]+)");
    std::vector<std::string> links;
    for (const auto& element : elements) {
        std::string spaced = separators.replace_all(element, " ");
        std::size_t start = 0;
        // For "a, b" the spaced text is "a b": end is 1 and "a" is kept, then start is 2, no space
        // is found, end becomes 3 and "b" is kept; start 4 ends the loop. A leading separator
        // gives end equal to start, and that empty piece is dropped.
        while (start < spaced.size()) {
            std::size_t end = spaced.find(' ', start);
            if (end == std::string::npos) end = spaced.size();
            if (end > start) links.push_back(spaced.substr(start, end - start));
            start = end + 1;
        }
    }
    return links;
}

nlohmann::ordered_json entry_json(const downloader::ListedEntry& e) {
    nlohmann::ordered_json out;
    out["url"] = e.url;
    out["title"] = e.title;
    // An unknown duration is written as null instead of leaving the key out, so every entry has
    // the same keys. The explicit conversion gives both branches of the conditional one type.
    out["duration"] = e.duration ? nlohmann::ordered_json(*e.duration) : nullptr;
    out["thumbnail"] = e.thumbnail;
    out["index"] = e.index;
    return out;
}

nlohmann::ordered_json inspection_json(const downloader::Inspection& found) {
    nlohmann::ordered_json out;
    out["title"] = found.listing.title;
    out["playlist"] = found.listing.playlist;
    // Set to an array before the loop, so that a listing without entries gives [] and not null.
    out["entries"] = nlohmann::ordered_json::array();
    for (const auto& e : found.listing.entries) out["entries"].push_back(entry_json(e));
    out["total"] = found.listing.total;
    out["limit"] = found.limit ? nlohmann::ordered_json(*found.limit) : nullptr;
    // The single video has the same form as a list entry; null says that the inspection found
    // none.
    out["video"] = found.video ? entry_json(*found.video) : nullptr;
    return out;
}

}  // namespace

void add_download_routes(http::Router& r, downloader::Manager& dl, const Config& config,
                         LimitCheck check, Opener& opener) {
    // The handlers run long after this function has returned. They copy this pointer and `check`
    // but refer to the caller's manager, config and opener, so those three must live as long as
    // the router.
    const Config* c = &config;
    // A job of another client counts as missing, as for every look-up by id.
    auto finished_file = [&dl](const Request& q) -> std::optional<downloader::Job> {
        // The client id comes from the query here, so a plain link to the file or cover works
        // without a custom header. The job is handed back by value, and its path stays usable
        // whatever the queue does next.
        auto job = dl.get(http::client_id_from_query(q), q.params.at(0));
        if (!job || job->status != downloader::JobStatus::Done) return std::nullopt;
        return job;
    };

    r.get("/api/downloads", [&dl](const Request& q) {
        std::string client = http::client_id_from_header_or_query(q);
        ListQuery query = read_list_query(q, PolledList::Downloads, client);
        // Without `since`, or with a tag that is not this client's, no revision is passed and the
        // manager has no starting point to count changes from.
        downloader::ListChanges changes =
            dl.list_changes(client, query.delta ? query.since : std::nullopt);
        return list_response(query, PolledList::Downloads, client,
                             {changes.revision, changes.full, std::move(changes.changed),
                              std::move(changes.removed), std::move(changes.order)});
    });

    r.post("/api/downloads", [&dl, c, check](const Request& q) {
        // The body's shape is checked before anything else, as for every route.
        nlohmann::json body = http::json_object_body(q);
        std::vector<std::string> urls = text_list(body, "urls");
        // Only types are checked here, not values. A body with nothing but `urls` asks for audio
        // as mp3 at 320, with auto_meta on and hold off.
        downloader::NewJobs request{.kind = text_member(body, "kind", "audio"),
                                    .fmt = text_member(body, "fmt", "mp3"),
                                    .quality = text_member(body, "quality", "320"),
                                    .auto_meta = bool_member(body, "auto_meta", true),
                                    .hold = bool_member(body, "hold", false)};
        std::string client = http::client_id_from_header(q);
        // Charged after the body and the client id are read, so a failure there costs no hit. A
        // list holding only separators, such as [" , "], is found out afterwards and does cost
        // one.
        check(q, LimitedAction::Add);
        std::vector<std::string> links = split_links(urls);
        if (links.empty()) throw UserError(ErrorKind::BadInput, "Keine gültigen Links");
        request.ip = request_client_key(q, c->mode);
        try {
            return Response::json(dl.add(client, links, request));
        } catch (const downloader::RefusedLinks& e) {
            // The refusal's sentence as always, and beside it which of the pasted
            // links it is about: one refused link keeps the others out too.
            nlohmann::ordered_json out;
            out["error"] = e.what();
            out["refused"] = e.links();
            // The status follows from the refusal's kind, as it would for an uncaught UserError of
            // that kind. Other exceptions from add() pass through this handler.
            return Response::json(out, http::status_for(e.kind()));
        }
    });

    // Before the routes with a job id, like every fixed path.
    r.post("/api/downloads/inspect", [&dl, check](const Request& q) {
        nlohmann::json body = http::json_object_body(q);
        std::string url = text_member(body, "url", std::nullopt);
        http::client_id_from_header(q);
        // Each inspection costs an engine call, as each added link does.
        check(q, LimitedAction::Add);
        // The same splitting as for adding, so white space around the link does no harm. Two links
        // in one text are refused instead of the first being picked silently.
        std::vector<std::string> links = split_links({url});
        if (links.empty()) throw UserError(ErrorKind::BadInput, "Keine gültigen Links");
        if (links.size() > 1) throw UserError(ErrorKind::BadInput, "Bitte nur einen Link angeben");
        return Response::json(inspection_json(dl.inspect(links.front())));
    });

    r.post("/api/downloads/reorder", [&dl](const Request& q) {
        std::vector<std::string> ids = text_list(http::json_object_body(q), "ids");
        // The manager gets the ids together with the client id; this handler does not look at
        // whether the ids exist or are complete.
        dl.reorder(http::client_id_from_header(q), ids);
        return Response::ok();
    });

    r.post("/api/downloads/bulk/{action}", [&dl](const Request& q) {
        std::optional<bool> auto_meta = auto_meta_query(q);
        std::string client = http::client_id_from_header(q);
        // The action's word is turned into a value before the queue is touched, so an unknown word
        // changes nothing.
        auto action = downloader::parse_bulk_action(q.params.at(0));
        if (!action) throw UserError(ErrorKind::BadInput, "Unbekannte Aktion");
        dl.bulk(client, *action, auto_meta);
        return Response::ok();
    });

    // Must stay ahead of the {action} route, whose pattern fits "options" as well. All three
    // members are required, so a job is not changed on the strength of a partial body; the answer
    // is the job's public view after the change.
    r.post("/api/downloads/{job_id}/options", [&dl, c](const Request& q) {
        nlohmann::json body = http::json_object_body(q);
        std::string kind = text_member(body, "kind", std::nullopt);
        std::string fmt = text_member(body, "fmt", std::nullopt);
        std::string quality = text_member(body, "quality", std::nullopt);
        std::string client = http::client_id_from_header(q);
        return Response::json(
            dl.set_options(client, q.params.at(0), kind, fmt, quality).public_view(c->mode));
    });

    r.post("/api/downloads/{job_id}/{action}", [&dl, c, &opener](const Request& q) {
        std::optional<bool> auto_meta = auto_meta_query(q);
        std::string client = http::client_id_from_header(q);
        const std::string& id = q.params.at(0);
        const std::string& action = q.params.at(1);
        // Files on the person's own disk are thrown away only there.
        if (action == "trash") http::local_only(c->mode);
        // Looked up before the action is examined, so a missing job is reported as such even when
        // the action is unknown too. The copy also supplies the path for `reveal`.
        std::optional<downloader::Job> job = dl.get(client, id);
        if (!job) throw UserError(ErrorKind::NotFound, "Download nicht gefunden");
        // Only `start` uses auto_meta, and `retry` is the same as `resume`. The move targets are
        // tried before `reveal` and `trash`, so a new move word must not equal a name tested after
        // it. `reveal` returns its own response; the other branches fall through to the plain ok.
        // For `trash`, only the exact text delete=true removes the file for good; a missing or
        // different value sends it to the trash.
        if (action == "start")
            dl.start(client, id, auto_meta);
        else if (action == "pause")
            dl.pause(client, id);
        else if (action == "resume" || action == "retry")
            dl.resume(client, id);
        else if (action == "cancel")
            dl.cancel(client, id);
        else if (action == "remove")
            dl.remove(client, id);
        else if (auto target = downloader::parse_move_target(action))
            dl.move(client, id, *target);
        else if (action == "reveal")
            return reveal(job->filepath, *c, opener, dl.output_folders());
        else if (action == "trash")
            dl.discard_file(client, id,
                            q.query("delete") == "true" ? downloader::Discard::ForGood
                                                        : downloader::Discard::ToTrash);
        else
            throw UserError(ErrorKind::BadInput, "Unbekannte Aktion");
        return Response::ok();
    });

    r.get("/api/downloads/{job_id}/file", [finished_file, check](const Request& q) {
        // Charged before the look-up, so asking for a missing file costs a hit as well.
        check(q, LimitedAction::Download);
        auto job = finished_file(q);
        if (!job) throw UserError(ErrorKind::NotFound, "Datei nicht gefunden");
        return http::file_response(job->filepath, job->filename);
    });

    r.get("/api/downloads/{job_id}/cover", [finished_file](const Request& q) {
        auto job = finished_file(q);
        // An empty path stands for a missing job, an unfinished one and one without a file alike;
        // all of them get the same answer.
        std::string path = job ? job->filepath : std::string();
        if (path.empty() || !tags::is_taggable(path))
            throw UserError(ErrorKind::NotFound, "Kein Cover");
        std::optional<std::string> cover;
        // A file whose tags cannot be read is treated like one without a cover: `cover` stays
        // empty and the request ends in the not-found answer below.
        try {
            cover = tags::read(path).cover;
        } catch (...) {
        }
        // Only a raster picture, by its bytes, is answered as one.
        std::string_view type = cover ? lookup::picture_type(*cover) : std::string_view();
        if (type.empty()) throw UserError(ErrorKind::NotFound, "Kein Cover");
        Response out;
        out.content_type = std::string(type);
        // The dereference holds because a non-empty type is only possible when there is a cover.
        out.body = std::move(*cover);
        out.set_header("Cache-Control", "no-store");
        return out;
    });
}

}  // namespace velunor::api
