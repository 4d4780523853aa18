#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace velunor::desktop {

/// What the desktop window shows and how.
struct WindowSetup {
    std::string title = "Velunor";
    /// The interface's address; links that leave its origin open in the system browser.
    std::string url;
    int width = 1100, height = 780;
    int min_width = 380, min_height = 500;
    /// Cookies and web storage persist here (never a private session), so the
    /// interface keeps its settings and list from start to start.
    std::filesystem::path storage_dir;
};

/// The native window with a web view. The program's only view of the platform's
/// window system: a WebKitGTK window on Linux today; a macOS or Windows web view
/// implements the same calls.
class Window {
  public:
    virtual ~Window() = default;

    /// Shows the window and runs the window system on the calling (main) thread
    /// until the user closes the window, close() is called or SIGINT or SIGTERM
    /// arrives. The caller has blocked those two in every thread; they are taken on
    /// the window's own loop while it runs, and one that came before is taken at its
    /// start. Returns false, with `error` set, when no window could be opened (no
    /// display, for one).
    virtual bool run(const WindowSetup& setup, std::string& error) = 0;

    /// Closes the window from any thread; run() then returns.
    virtual void close() = 0;

    /// Asks the program's window that already runs for this user to come to the
    /// front. True when it was asked, and this start should end; false when none can
    /// be reached (no session bus, or no window of this program on it).
    virtual bool hand_over() { return false; }

    /// Tells the user that the program cannot work, in a dialog of its own, and
    /// waits until it is dismissed. Returns false when there is no window system to
    /// show it on; the caller has written the message to standard error anyway.
    virtual bool show_error(const std::string& title, const std::string& message) = 0;
};

/// The platform's window.
std::unique_ptr<Window> make_window();

/// True when `url` belongs to the interface served at `home` (same scheme, host and
/// port); anything else is another site and goes to the system browser.
bool same_origin(const std::string& home, const std::string& url);

/// True for an address the system browser may be asked to open: http, https, mailto.
bool opens_externally(const std::string& url);

}  // namespace velunor::desktop
