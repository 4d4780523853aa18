#include "core/opener.h"

#include <chrono>

#include "core/children.h"
#include "core/logging.h"
#include "core/process.h"

namespace velunor {

namespace {

/// How long a starter may take to hand the program over; it normally exits within
/// milliseconds, so only a hung one meets this and is killed with its group.
constexpr auto STARTER_LIMIT = std::chrono::seconds(10);

/// The starter's command line around `argv`.
std::vector<std::string> starter(const std::vector<std::string>& argv, const std::string& mark) {
#if defined(__APPLE__)
    (void)mark;
    return argv;
#else
    // `env -u` keeps the mark away from the opened program; `setsid -f` forks it into
    // a session of its own and exits, so the system's init becomes its parent.
    std::vector<std::string> line = {"env", "-u", mark, "setsid", "-f"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
#endif
}

}  // namespace

Opener::Opener() : children_(std::make_shared<ChildSet>("opener")) {}

Opener::~Opener() {
    shutdown();
}

bool Opener::open(const std::vector<std::string>& argv) noexcept {
    if (argv.empty()) return false;
    try {
        SpawnOptions options;
        options.argv = starter(argv, children_->mark().first);
        options.capture_output = false;
        options.children = children_;
        Process process = Process::spawn(options);
        std::optional<int> code = process.wait_for(STARTER_LIMIT);
        if (code == 0) return true;
        log().warn("{} nicht gestartet (Code {})", argv.front(),
                   code ? std::to_string(*code) : std::string("Zeitüberschreitung"));
        return false;
    } catch (const std::exception& e) {
        log().warn("{} nicht gestartet: {}", argv.front(), e.what());
        return false;
    }
}

void Opener::shutdown() noexcept {
    children_->end_all();
}

}  // namespace velunor
