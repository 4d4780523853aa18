// velunor: the desktop program, the application in its own window (or, with
// KORVANT_SMOKETEST, the self-check without one).
#include "desktop/launcher.h"
#include "tags/worker.h"

int main(int argc, char** argv) {
    // The program starts itself for TagLib's work on files from outside (tags/worker.h).
    if (auto code = velunor::tags::serve_worker(argc, argv)) return *code;
    return velunor::desktop::run_desktop(velunor::desktop::make_window());
}
