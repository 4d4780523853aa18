#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace velunor {

/// What went wrong, in the terms of the domain and without any protocol: the
/// HTTP frame alone decides which status each kind is answered with.
enum class ErrorKind {
    BadInput,         // the request itself is wrong: a missing id, an unknown action
    NotSupported,     // a format, target or file type the program does not handle
    FileProblem,      // a file that cannot be read or written as asked
    LimitReached,     // a cap of the public website: open downloads, disk reserve
    LocalOnly,        // an action on the user's own machine, asked of the website
    NotFound,         // no such record, or one of another client
    Conflict,         // the record is in a state that forbids the change
    TooLarge,         // an upload or picture over its size limit
    TooManyRequests,  // the visitor's request limit
    OutsideService,   // a catalogue or picture server failed
    Busy,             // the server is shutting down
    StorageFailed,    // the queue could not be saved
};

/// A finished German sentence for the person: a literal, or a literal pattern
/// filled in with `format`. A library's or a program's text can only reach the
/// person through such a pattern, so nobody passes `e.what()` on by accident.
class UserMessage {
  public:
    /// Only character arrays: a literal or a constant sentence, never a pointer
    /// that a library handed back.
    template <std::size_t N>
    UserMessage(const char (&sentence)[N])  // NOLINT: sentences convert on purpose
        : text_(sentence, N - 1) {}

    template <typename... Args>
    static UserMessage format(fmt::format_string<Args...> pattern, Args&&... args) {
        UserMessage message;
        message.text_ = fmt::format(pattern, std::forward<Args>(args)...);
        return message;
    }

    const std::string& text() const { return text_; }

  private:
    UserMessage() = default;
    std::string text_;
};

/// A failure the person caused or can act on. `what()` is the German sentence;
/// `log_text()` what the log keeps of the cause, when there is more to it.
class UserError : public std::runtime_error {
  public:
    UserError(ErrorKind kind, const UserMessage& message, std::string log_text = {})
        : std::runtime_error(message.text()), kind_(kind), log_text_(std::move(log_text)) {}
    ErrorKind kind() const { return kind_; }
    const std::string& log_text() const { return log_text_; }

  private:
    ErrorKind kind_;
    std::string log_text_;
};

}  // namespace velunor
