// The desktop window on Linux: a GTK 3 window with a WebKitGTK 4.1 web view.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <mutex>

#include "core/logging.h"
#include "core/opener.h"
#include "desktop/window.h"

namespace velunor::desktop {
namespace {

/// What the view's navigation handler needs: the interface's own address, and the
/// opener that hands every other address to the system browser.
struct Links {
    std::string home;
    Opener opener;
};

void open_in_browser(Links& links, const std::string& url) {
    if (opens_externally(url)) links.opener.open({"xdg-open", url});
}

/// Navigations inside the interface stay in the window; every other address, in
/// the window or in a new one, goes to the system browser instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    Links& links = *static_cast<Links*>(data);
    const std::string& home = links.home;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (same_origin(home, target) || target == "about:blank")) {
        return FALSE;  // WebKit's own handling: load it here
    }
    webkit_policy_decision_ignore(decision);
    // A new window of the interface itself (a link with a target) opens in the
    // browser too: the window has no tabs to put it in.
    open_in_browser(links, target);
    return TRUE;
}

/// Says in the log which page the window shows once its title is known (the
/// interface's own page has one), so a look at the log tells that it loaded.
void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(view);
    const char* uri = webkit_web_view_get_uri(view);
    if (title && *title) log().info("Fenster zeigt „{}“ ({})", title, uri ? uri : "");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    log().warn("Oberfläche {} nicht geladen: {}", uri ? uri : "", error ? error->message : "");
    return FALSE;  // WebKit shows its error page
}

/// The program's name on the session bus: a second start finds the running window
/// under it.
constexpr const char* APPLICATION_ID = "app.velunor.Velunor";

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

/// GTK once per process, under the program's name, which the desktop entry's
/// StartupWMClass matches.
bool start_gtk() {
    g_set_prgname("velunor");
    g_set_application_name("Velunor");
    return gtk_init_check(nullptr, nullptr);
}

class WebKitWindow final : public Window {
  public:
    bool run(const WindowSetup& setup, std::string& error) override {
        if (!start_gtk()) {
            error =
                "Kein Bildschirm für das Fenster verfügbar (DISPLAY oder WAYLAND_DISPLAY fehlt).";
            return false;
        }
        setup_ = setup;
        GtkApplication* app = claim_application();
        {
            std::lock_guard lock(mutex_);
            app_ = app;
        }
        g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer self) {
                             static_cast<WebKitWindow*>(self)->activated(a);
                         }),
                         this);
        // The stop signals end the program the way closing the window does. GLib's
        // handler stays for the rest of the process: threads that WebKit starts while
        // the loop runs inherit the unblocked mask, and a signal that one of them takes
        // after the loop must not end the process before the queue is saved.
        for (int sig : {SIGINT, SIGTERM}) {
            g_unix_signal_add(
                sig,
                +[](gpointer self) -> gboolean {
                    log().info("Stoppsignal empfangen, das Fenster wird geschlossen");
                    static_cast<WebKitWindow*>(self)->close();
                    return G_SOURCE_CONTINUE;
                },
                this);
        }
        sigset_t stops = stop_signals();
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        g_application_run(G_APPLICATION(app), 0, nullptr);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        {
            std::lock_guard lock(mutex_);
            app_ = nullptr;
        }
        g_object_unref(app);
        if (context_) g_object_unref(context_);
        if (manager_) g_object_unref(manager_);
        context_ = nullptr;
        manager_ = nullptr;
        return true;
    }

    void close() override {
        std::lock_guard lock(mutex_);
        close_asked_ = true;
        if (!window_ && !app_) return;
        // GTK belongs to the main thread: the close runs there, if the window is
        // still open by then.
        g_idle_add(
            [](gpointer self) -> gboolean {
                auto* me = static_cast<WebKitWindow*>(self);
                std::lock_guard lock(me->mutex_);
                if (me->window_)
                    gtk_window_close(GTK_WINDOW(me->window_));
                else if (me->app_)
                    g_application_quit(G_APPLICATION(me->app_));
                return G_SOURCE_REMOVE;
            },
            this);
    }

    bool hand_over() override {
        GApplication* app = g_application_new(APPLICATION_ID, G_APPLICATION_DEFAULT_FLAGS);
        GError* failure = nullptr;
        bool handed = false;
        if (g_application_register(app, nullptr, &failure) && g_application_get_is_remote(app)) {
            g_application_activate(app);
            // The activation is a message on the bus: it must be out before this
            // process ends.
            if (GDBusConnection* bus = g_application_get_dbus_connection(app))
                g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            handed = true;
        }
        if (failure) g_error_free(failure);
        g_object_unref(app);
        return handed;
    }

    bool show_error(const std::string& title, const std::string& message) override {
        if (!start_gtk()) return false;
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_CLOSE, "%s", title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "Velunor");
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        while (gtk_events_pending()) gtk_main_iteration();
        return true;
    }

  private:
    /// The application that owns the program's name on the session bus, so a second
    /// start can hand over to this window. Without a bus GLib runs it on its own; when
    /// the name belongs to another process already (one on another data folder) the
    /// window runs beside it, unknown to the bus.
    static GtkApplication* claim_application() {
        GtkApplication* app = gtk_application_new(APPLICATION_ID, G_APPLICATION_DEFAULT_FLAGS);
        GError* failure = nullptr;
        bool registered = g_application_register(G_APPLICATION(app), nullptr, &failure);
        if (registered && !g_application_get_is_remote(G_APPLICATION(app))) return app;
        if (failure) {
            log().warn("Fenster ohne Anmeldung am Sitzungsbus: {}", failure->message);
            g_error_free(failure);
        }
        g_object_unref(app);
        return gtk_application_new(APPLICATION_ID, G_APPLICATION_NON_UNIQUE);
    }

    /// The first activation opens the window; each later one comes from a second
    /// start of the program and brings the window to the front.
    void activated(GtkApplication* app) {
        GtkWidget* open = nullptr;
        {
            std::lock_guard lock(mutex_);
            open = window_;
        }
        if (open) {
            gtk_window_present(GTK_WINDOW(open));
            log().info("Zweiter Start: Fenster nach vorn geholt");
            return;
        }
        if (opened_) return;  // closed already; the application is ending
        opened_ = true;
        open_window(app);
    }

    void open_window(GtkApplication* app) {
        std::string data = (setup_.storage_dir / "data").string();
        std::string cache = (setup_.storage_dir / "cache").string();
        manager_ = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager_);
        std::string cookies = (setup_.storage_dir / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(
            webkit_web_context_get_cookie_manager(context_), cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        webkit_cookie_manager_set_accept_policy(webkit_web_context_get_cookie_manager(context_),
                                                WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);

        GtkWidget* window = gtk_application_window_new(app);
        gtk_window_set_title(GTK_WINDOW(window), setup_.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), setup_.width, setup_.height);
        GdkGeometry limits{};
        limits.min_width = setup_.min_width;
        limits.min_height = setup_.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<WebKitWindow*>(self)->destroyed();
                         }),
                         this);

        GtkWidget* view = webkit_web_view_new_with_context(context_);
        links_.home = setup_.url;
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &links_);
        g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), nullptr);
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
        gtk_container_add(GTK_CONTAINER(window), view);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), setup_.url.c_str());
        gtk_widget_show_all(window);

        bool closed_early = false;
        {
            std::lock_guard lock(mutex_);
            window_ = window;
            closed_early = close_asked_;
        }
        if (closed_early) gtk_widget_destroy(window);
    }

    // The application ends by itself once its last window is gone.
    void destroyed() {
        std::lock_guard lock(mutex_);
        window_ = nullptr;
    }

    WindowSetup setup_;
    Links links_;
    WebKitWebsiteDataManager* manager_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    bool opened_ = false;
    std::mutex mutex_;
    GtkApplication* app_ = nullptr;
    GtkWidget* window_ = nullptr;
    bool close_asked_ = false;
};

}  // namespace

std::unique_ptr<Window> make_window() {
    return std::make_unique<WebKitWindow>();
}

}  // namespace velunor::desktop
