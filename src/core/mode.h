#pragma once

#include <string_view>

namespace velunor {

/// Local mode serves one person on their own machine; server mode the many visitors
/// of a public website, with limits, caps and the server's folders kept out of sight.
/// Any other mode text is taken over as it is: such a mode gets neither the public
/// website's protections nor the routes reserved to the local program.
enum class Mode { Local, Server, Other };

constexpr Mode parse_mode(std::string_view text) {
    if (text == "local") return Mode::Local;
    if (text == "server") return Mode::Server;
    return Mode::Other;
}

}  // namespace velunor
