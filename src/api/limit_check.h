#pragma once

#include <string_view>

#include "core/mode.h"
#include "http/message.h"
#include "security/limits.h"

namespace velunor {
class RateLimiter;
}

namespace velunor::api {

/// The request limit a handler charges on top of the guard's: in server mode one
/// hit of `action` for the request's client key, refused with 429; nothing in any
/// other mode.
struct LimitCheck {
    Mode mode = Mode::Local;
    RateLimiter* limiter = nullptr;

    void operator()(const http::Request& request, LimitedAction action) const;
};

/// The client key of a request (`ip_key` of `client_ip`), in every mode.
std::string request_client_key(const http::Request& request, Mode mode);

}  // namespace velunor::api
