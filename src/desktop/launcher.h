#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/window.h"

namespace velunor::desktop {

/// The loopback ports the interface is served on, tried in this order. The port
/// must stay the same from start to start: the window's cookies and web storage
/// (settings, the user's list) belong to the page's address.
inline constexpr int FIRST_PREFERRED_PORT = 47815;
inline constexpr int PREFERRED_PORT_COUNT = 20;

/// Sets the environment of the desktop program before the configuration is read:
/// KORVANT_MODE becomes "local" only when absent; KORVANT_DESKTOP is always "1".
void prepare_environment();

/// The first port of the preferred range that 127.0.0.1 can bind (with the same
/// address-reuse option as the server, so a port whose last connections still wait
/// out their close is taken again), else one the system assigns. Each probe is
/// released at once. Throws std::runtime_error when not even that works.
int pick_port(int first = FIRST_PREFERRED_PORT, int count = PREFERRED_PORT_COUNT);

enum class StartState { Started, Ended, TimedOut };

/// Looks every `interval` whether the server has started; gives up when it ended
/// without starting or `limit` has passed.
StartState wait_for_start(const std::function<bool()>& started, const std::function<bool()>& ended,
                          std::chrono::milliseconds limit,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(50));

/// The desktop program: the server on a background thread on 127.0.0.1, then the
/// window (or the self-check when KORVANT_SMOKETEST is set and not empty). Returns
/// the process's exit code; when the window closes, the server stops, every child
/// ends and the threads are joined before it returns.
int run_desktop(std::unique_ptr<Window> window);

}  // namespace velunor::desktop
