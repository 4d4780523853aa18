/*
 * Decides before routing whether a request goes on, and completes the headers of answers. Outside
 * server mode `guard_request` checks host and origin; in server mode it derives a visitor key,
 * charges the rate limit, then takes a place for the request. `finish_headers` adds what the
 * answer does not already carry.
 */
#include "http/guard.h"

#include <algorithm>

#include "core/text.h"
#include "security/client_key.h"
#include "security/limits.h"
#include "security/request_origin.h"

namespace velunor::http {

namespace {

const char* TOO_MANY_PARALLEL = "Zu viele gleichzeitige Anfragen – bitte kurz warten.";

bool has_header(const Response& r, std::string_view name) {
    CaseInsensitiveLess less;
    // Two names are equal when neither sorts before the other.
    return std::any_of(r.headers.begin(), r.headers.end(),
                       [&](const auto& h) { return !less(h.first, name) && !less(name, h.first); });
}

}  // namespace

GuardVerdict guard_request(const GuardFacts& facts, const GuardLimits& limits) {
    GuardVerdict verdict;
    if (facts.mode != Mode::Server) {
        // A request without a Host header skips this check and reaches the next one with an empty
        // host.
        if (facts.host && !host_is_local(*facts.host)) {
            verdict.refusal = Response::error(
                403, "Unbekannte Adresse – bitte über 127.0.0.1 oder localhost öffnen");
            return verdict;
        }
        if (!same_site_request(facts.method, facts.host.value_or(""), facts.origin,
                               facts.fetch_site)) {
            verdict.refusal = Response::error(403, "Anfrage einer fremden Seite abgelehnt");
            return verdict;
        }
    }
    verdict.api = starts_with(facts.path, "/api/");
    if (facts.mode != Mode::Server) return verdict;
    std::string key = ip_key(client_ip(Mode::Server, facts.real_ip, facts.peer));
    // Charged before a place is taken, so a refusal here leaves no place to give back. Only API
    // paths are charged, with `/api/img` under its own action; the place below is needed for other
    // paths too.
    if (verdict.api && limits.hit &&
        !limits.hit(key, facts.path == "/api/img" ? LimitedAction::Img : LimitedAction::Api)) {
        verdict.refusal = Response::error(429, TOO_MANY_REQUESTS);
        verdict.early = true;
        return verdict;
    }
    if (limits.admit && !limits.admit(key)) {
        verdict.refusal = Response::error(429, TOO_MANY_PARALLEL);
        verdict.early = true;
        return verdict;
    }
    // Set only when a place was really taken, so the caller can tell from it whether one must be
    // released.
    if (limits.admit) verdict.visitor = std::move(key);
    return verdict;
}

void finish_headers(std::string_view path, Answer kind, Response& answer) {
    for (const Header& h : SECURITY_HEADERS) {
        if (!has_header(answer, h.name))
            answer.set_header(std::string(h.name), std::string(h.value));
    }
    // Security headers are already added at this point, so early refusals carry them too.
    if (kind == Answer::EarlyRefusal || has_header(answer, "Cache-Control")) return;
    if (starts_with(path, "/api/")) {
        answer.set_header("Cache-Control", "no-store");
    } else if (path == "/" || ends_with(path, ".css") || ends_with(path, ".js") ||
               ends_with(path, ".svg") || ends_with(path, ".html")) {
        answer.set_header("Cache-Control", "public, max-age=300");
    }
}

}  // namespace velunor::http
