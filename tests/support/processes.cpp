#include "support/processes.h"

#include <string>

#include "core/files.h"

namespace velunor::testing {

bool process_alive(pid_t pid) {
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->empty()) return false;
    // The state follows the command name, which is in parentheses and may hold any.
    std::size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

}  // namespace velunor::testing
