#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/mode.h"
#include "http/message.h"
#include "security/limits.h"

namespace velunor::http {

/// What the guard looks at in one request.
struct GuardFacts {
    Mode mode = Mode::Local;        ///< server mode: limits; otherwise local: Host and Origin rules
    std::string_view method, path;  ///< the path percent-decoded, without the query
    std::optional<std::string_view> host;
    std::string_view origin, fetch_site, real_ip, peer;
};

/// The guard's verdict: a refusal to answer at once, or the request goes on, holding
/// one of its visitor's places (server mode) until its answer is out.
struct GuardVerdict {
    std::optional<Response> refusal;
    bool early = false;   ///< a limit's refusal, which gets no Cache-Control
    bool api = false;     ///< under /api/: counts as the latest API request
    std::string visitor;  ///< the place held; empty when none
};

/// The server mode's limits, as the guard asks them: `hit` charges an action to a
/// client key, `admit` takes one of a visitor's places for requests in flight.
struct GuardLimits {
    std::function<bool(const std::string& key, LimitedAction action)> hit;
    std::function<bool(const std::string& visitor)> admit;
};

/// The decision taken before any route runs. On the user's own machine every page in
/// the browser can reach the server: only names that no outside DNS can point here
/// are answered, and acts only for the program's own page. On the public server each
/// visitor's requests are counted and a visitor's slow requests may hold only a few
/// places at once.
GuardVerdict guard_request(const GuardFacts& facts, const GuardLimits& limits);

/// A limit's refusal, made before the request was looked at, or any other answer.
enum class Answer { Regular, EarlyRefusal };

/// The headers every answer carries: the security headers unless present, and
/// `Cache-Control` by path unless present (none on a limit's early refusal).
void finish_headers(std::string_view path, Answer kind, Response& answer);

}  // namespace velunor::http
