#pragma once

#include <exception>
#include <functional>
#include <string_view>

#include "core/user_error.h"
#include "http/message.h"

namespace velunor::http {

inline constexpr std::string_view INTERNAL_ERROR = "Interner Fehler – bitte erneut versuchen.";
inline constexpr std::string_view BODY_TOO_LARGE = "Anfrage zu groß";

/// The status a failure of this kind is answered with: the one table between the
/// domain's words and HTTP.
int status_for(ErrorKind kind);

/// Runs one handler and turns what it throws into its answer: a UserError into the
/// error document with its status, a ValidationError into 422 with where the shape
/// did not fit, anything else into 500 and a log line "Fehler bei {method} {path}"
/// with the failure's type and text.
Response run_handler(std::string_view method, std::string_view path,
                     const std::function<Response()>& handler);

/// Logs an unexpected failure of a request; never throws.
void log_failure(std::string_view method, std::string_view path, std::exception_ptr failure);

/// The answer of the frame itself to a request it cannot take (400, 404, 413, 431,
/// ...): {"detail": reason phrase}.
Response protocol_error(int status);

/// The reason phrase of a status ("Not Found").
std::string_view reason_phrase(int status);

}  // namespace velunor::http
