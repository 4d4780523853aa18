#pragma once

#include <stdexcept>
#include <string>

namespace velunor {

/// A failure the user caused or can act on: a finished German sentence and the
/// HTTP status it is answered with. Domain modules throw it; the HTTP frame turns
/// it into an error document in one place.
class UserError : public std::runtime_error {
public:
    UserError(int status, std::string message)
        : std::runtime_error(std::move(message)), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

}  // namespace velunor
