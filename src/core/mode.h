#pragma once

#include <optional>
#include <string_view>

namespace velunor {

/// Local mode serves one person on their own machine; server mode the many visitors
/// of a public website, with limits, caps and the server's folders kept out of sight.
/// Text only in settings.json and the `/api/mode` answer (`mode_name`).
enum class Mode { Local, Server };

constexpr std::string_view mode_name(Mode mode) {
    return mode == Mode::Server ? "server" : "local";
}

constexpr std::optional<Mode> parse_mode(std::string_view text) {
    if (text == "local") return Mode::Local;
    if (text == "server") return Mode::Server;
    return std::nullopt;
}

}  // namespace velunor
