// velunor: the desktop program, the application in its own window (or, with
// KORVANT_SMOKETEST, the self-check without one).
#include <signal.h>

#include "app/program.h"
#include "desktop/launcher.h"
#include "tags/worker.h"

namespace {

/// Blocks SIGINT and SIGTERM before anything else of the process runs. WebKit's
/// JavaScript engine starts a thread in its library initialisers, before main(); a
/// thread that had them open would be ended by them, and the queue never saved. The
/// functions of an executable's preinit array run before every shared library's
/// initialisers, and each thread inherits the mask of the thread that starts it.
void block_stop_signals(int, char**, char**) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

__attribute__((section(".preinit_array"), used)) void (*block_first)(int, char**,
                                                                     char**) = block_stop_signals;

}  // namespace

int main(int argc, char** argv) {
    // The program starts itself for TagLib's work on files from outside (tags/worker.h).
    if (auto code = velunor::tags::serve_worker(argc, argv)) return *code;
    // The rest of the process-wide signal set-up (SIGPIPE, SIGXFSZ), still before GTK.
    velunor::app::take_over_signals();
    return velunor::desktop::run_desktop(velunor::desktop::make_window());
}
