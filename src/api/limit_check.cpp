/*
 * Derives a key for the client behind a request and charges actions to a rate limiter under it,
 * throwing when a hit is refused.
 */
#include "api/limit_check.h"

#include "core/user_error.h"
#include "security/client_key.h"
#include "security/limits.h"
#include "security/rate_limiter.h"

namespace velunor::api {

std::string request_client_key(const http::Request& request, Mode mode) {
    return ip_key(client_ip(mode, request.header("X-Real-IP"), request.remote_addr));
}

void LimitCheck::operator()(const http::Request& request, LimitedAction action) const {
    // With no limiter set, nothing is charged, in server mode too.
    if (mode != Mode::Server || !limiter) return;
    if (!limiter->hit(request_client_key(request, Mode::Server), action)) {
        throw UserError(ErrorKind::TooManyRequests, TOO_MANY_REQUESTS);
    }
}

}  // namespace velunor::api
