// velunor: the desktop program, the application in its own window (or, with
// KORVANT_SMOKETEST, the self-check without one).
#include "desktop/launcher.h"

int main() {
    return velunor::desktop::run_desktop(velunor::desktop::make_window());
}
