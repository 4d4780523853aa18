#include "support/processes.h"

#include <fstream>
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

Process bystander_numbered(pid_t pid, int seconds) {
    SpawnOptions sleeper{.argv = {"sleep", std::to_string(seconds)}, .capture_output = false};
    const char* last_pid = "/proc/sys/kernel/ns_last_pid";
    // Winding the counter back hands out numbers that other tests running now
    // have just seen end and may count on staying free; it goes forward again
    // at once.
    auto counter = [&] {
        long value = 0;
        std::ifstream(last_pid) >> value;
        return value;
    };
    const long before = counter();
    auto restore = [&] {
        if (counter() < before) std::ofstream(last_pid) << before << std::flush;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ofstream last(last_pid);
        if (!(last << pid - 1 << std::flush)) break;
        last.close();
        Process p = Process::spawn(sleeper);
        restore();
        if (p.pid() == pid) return p;
    }
    return Process::spawn(sleeper);
}

}  // namespace velunor::testing
