/*
 * Turns failures into HTTP answers and log lines. `run_handler` calls a handler and maps what it
 * throws: domain errors get their status from `status_for`, shape errors become 422, and the rest
 * goes through `log_failure` and becomes a fixed 500 text. `protocol_error` builds answers from a
 * bare status, with `reason_phrase` supplying the words.
 */
#include "http/error_documents.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <typeinfo>

#include "core/logging.h"
#include "core/user_error.h"

namespace velunor::http {

namespace {

// Rethrows the stored exception, the only way to look at its type and text.
std::string exception_description(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        int status = 0;
        // `typeid` on the reference gives the thrown class, not `std::exception`, because the base
        // is polymorphic.
        const char* mangled = typeid(e).name();
        char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        std::string type = status == 0 && name ? name : mangled;
        // The demangler allocates with `malloc`, so the name needs `free`; on failure it is null,
        // which `free` accepts, and the mangled name is used.
        std::free(name);
        return fmt::format("Traceback: {}: {}", type, e.what());
    } catch (...) {
        return "Traceback: unknown exception";
    }
}

}  // namespace

void log_failure(std::string_view method, std::string_view path, std::exception_ptr failure) {
    try {
        log().error("Fehler bei {} {}\n{}", method, path, exception_description(failure));
    } catch (...) {
    }
}

int status_for(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::BadInput:
        case ErrorKind::NotSupported:
        case ErrorKind::FileProblem:
        case ErrorKind::LimitReached:
            return 400;
        case ErrorKind::LocalOnly:
            return 403;
        case ErrorKind::NotFound:
            return 404;
        case ErrorKind::Conflict:
            return 409;
        case ErrorKind::TooLarge:
            return 413;
        case ErrorKind::TooManyRequests:
            return 429;
        case ErrorKind::OutsideService:
            return 502;
        case ErrorKind::Busy:
            return 503;
        case ErrorKind::StorageFailed:
            return 507;
    }
    // Reached only by a value outside the cases above.
    return 500;
}

Response run_handler(std::string_view method, std::string_view path,
                     const std::function<Response()>& handler) {
    try {
        return handler();
    } catch (const UserError& e) {
        // The log text is separate from `what()`, which goes to the client; an empty one means
        // nothing is logged.
        if (!e.log_text().empty()) log().warn("{} {}: {}", method, path, e.log_text());
        return Response::error(status_for(e.kind()), e.what());
    } catch (const ValidationError& e) {
        // Splits the dotted location into an array: "query.name" becomes ["query", "name"], and
        // "body" becomes ["body"].
        nlohmann::ordered_json loc = nlohmann::ordered_json::array();
        std::string_view where = e.location();
        while (!where.empty()) {
            auto dot = where.find('.');
            loc.push_back(std::string(where.substr(0, dot)));
            where = dot == std::string_view::npos ? "" : where.substr(dot + 1);
        }
        return Response::json(
            {{"detail", nlohmann::ordered_json::array({{{"loc", loc}, {"msg", e.what()}}})}}, 422);
    } catch (...) {
        // The type and text of the failure go to the log only; the client gets the fixed sentence.
        log_failure(method, path, std::current_exception());
        return Response::error(500, INTERNAL_ERROR);
    }
}

// 500 and 413 carry a fixed sentence under "error"; other statuses carry their reason phrase under
// "detail", so 404 gives {"detail": "Not Found"}.
Response protocol_error(int status) {
    if (status == 500) return Response::error(500, INTERNAL_ERROR);
    if (status == 413) return Response::error(413, BODY_TOO_LARGE);
    return Response::json({{"detail", std::string(reason_phrase(status))}}, status);
}

// The views point to string literals and stay valid for the whole run. A status missing from the
// table gives "Unknown", so a new status needs a case here.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 507:
            return "Insufficient Storage";
        default:
            return "Unknown";
    }
}

}  // namespace velunor::http
