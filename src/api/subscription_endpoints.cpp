/*
 * Turns JSON requests into calls on the subscription service, after one shared gate has either
 * refused them or handed back the service. The small readers at the top each fetch one optional
 * field: a missing key gives nullopt, a wrong type throws a validation error naming the field.
 * Creating fills the gaps with defaults, while changing passes the gaps on.
 */
#include "api/subscription_endpoints.h"

#include "core/user_error.h"
#include "http/shared.h"
#include "subscriptions/subscriptions.h"

namespace velunor::api {

namespace {

using http::Request;
using http::Response;
using http::ValidationError;

// The pointer leads into `body`, so it is valid only while that object lives unchanged. Null means
// the key is absent, whereas a JSON null is found and returned.
const nlohmann::json* member(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// An explicit null fails here just as a number would: only leaving the key out counts as not
// given.
std::optional<std::string> text(const nlohmann::json& body, const char* key) {
    const nlohmann::json* v = member(body, key);
    if (!v) return std::nullopt;
    if (!v->is_string())
        throw ValidationError(std::string("body.") + key, "Input should be a valid string");
    return v->get<std::string>();
}

std::optional<bool> flag(const nlohmann::json& body, const char* key) {
    const nlohmann::json* v = member(body, key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    // Besides true and false, the integers 0 and 1 pass: 1 gives true, while 2, 1.0 and "1" reach
    // the throw.
    if (v->is_number_integer() && (*v == 0 || *v == 1)) return *v == 1;
    throw ValidationError(std::string("body.") + key, "Input should be a valid boolean");
}

std::optional<long long> whole_number(const nlohmann::json& body, const char* key) {
    const nlohmann::json* v = member(body, key);
    if (!v) return std::nullopt;
    // 30 passes; 30.0 is held as a float by the parser and is refused, as is "30".
    if (!v->is_number_integer())
        throw ValidationError(std::string("body.") + key, "Input should be a valid integer");
    return v->get<long long>();
}

}  // namespace

void add_subscription_routes(http::Router& r, subscriptions::Subscriptions* subs,
                             const Config& config) {
    const Mode mode = config.mode;
    // Refused outside the local program before the body or the client id is read.
    auto local = [mode, subs]() -> subscriptions::Subscriptions& {
        http::local_only(mode);
        if (!subs) throw UserError(ErrorKind::LocalOnly, "Nur in der lokalen Version verfügbar");
        // Handlers work on this reference, so none of them has to test the pointer again.
        return *subs;
    };

    r.get("/api/subscriptions", [local](const Request& q) {
        auto& s = local();
        return Response::json(s.list(http::client_id_from_header(q)));
    });

    r.post("/api/subscriptions", [local](const Request& q) {
        auto& s = local();
        nlohmann::json body = http::json_object_body(q);
        std::optional<std::string> url = text(body, "url");
        if (!url) throw ValidationError("body.url", "Field required");
        subscriptions::NewSubscription request;
        request.url = *url;
        // A key left out keeps the default that NewSubscription was built with.
        request.kind = text(body, "kind").value_or(request.kind);
        request.fmt = text(body, "fmt").value_or(request.fmt);
        request.quality = text(body, "quality").value_or(request.quality);
        request.auto_meta = flag(body, "auto_meta").value_or(request.auto_meta);
        request.interval_minutes =
            whole_number(body, "interval_minutes").value_or(request.interval_minutes);
        request.download_existing = flag(body, "download_existing").value_or(false);
        return Response::json(s.create(http::client_id_from_header(q), request));
    });

    r.patch("/api/subscriptions/{id}", [local](const Request& q) {
        auto& s = local();
        nlohmann::json body = http::json_object_body(q);
        // The optionals travel on as they are, so `paused: false` arrives as a set value and stays
        // distinct from a key left out.
        subscriptions::SubscriptionChange change{
            .paused = flag(body, "paused"),
            .interval_minutes = whole_number(body, "interval_minutes"),
            .kind = text(body, "kind"),
            .fmt = text(body, "fmt"),
            .quality = text(body, "quality"),
            .auto_meta = flag(body, "auto_meta")};
        return Response::json(s.change(http::client_id_from_header(q), q.params.at(0), change));
    });

    r.del("/api/subscriptions/{id}", [local](const Request& q) {
        auto& s = local();
        s.remove(http::client_id_from_header(q), q.params.at(0));
        return Response::ok();
    });

    r.post("/api/subscriptions/{id}/check", [local](const Request& q) {
        auto& s = local();
        return Response::json(s.check_now(http::client_id_from_header(q), q.params.at(0)));
    });
}

}  // namespace velunor::api
