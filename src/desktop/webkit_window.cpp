// The desktop window on Linux: a GTK 3 window with a WebKitGTK 4.1 web view.
#include <gtk/gtk.h>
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
        std::string data = (setup.storage_dir / "data").string();
        std::string cache = (setup.storage_dir / "cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
        std::string cookies = (setup.storage_dir / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                     cookies.c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        webkit_cookie_manager_set_accept_policy(webkit_web_context_get_cookie_manager(context),
                                                WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), setup.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), setup.width, setup.height);
        GdkGeometry limits{};
        limits.min_width = setup.min_width;
        limits.min_height = setup.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<WebKitWindow*>(self)->destroyed();
                         }),
                         this);

        GtkWidget* view = webkit_web_view_new_with_context(context);
        links_.home = setup.url;
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &links_);
        g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), nullptr);
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
        gtk_container_add(GTK_CONTAINER(window), view);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), setup.url.c_str());
        gtk_widget_show_all(window);

        bool closed_early = false;
        {
            std::lock_guard lock(mutex_);
            window_ = window;
            closed_early = close_asked_;
        }
        if (closed_early)
            gtk_widget_destroy(window);
        else
            gtk_main();
        g_object_unref(context);
        g_object_unref(manager);
        return true;
    }

    void close() override {
        std::lock_guard lock(mutex_);
        close_asked_ = true;
        if (!window_) return;
        // GTK belongs to the main thread: the close runs there, if the window is
        // still open by then.
        g_idle_add(
            [](gpointer self) -> gboolean {
                auto* me = static_cast<WebKitWindow*>(self);
                std::lock_guard lock(me->mutex_);
                if (me->window_) gtk_window_close(GTK_WINDOW(me->window_));
                return G_SOURCE_REMOVE;
            },
            this);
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
    void destroyed() {
        {
            std::lock_guard lock(mutex_);
            window_ = nullptr;
        }
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    Links links_;
    std::mutex mutex_;
    GtkWidget* window_ = nullptr;
    bool close_asked_ = false;
};

}  // namespace

std::unique_ptr<Window> make_window() {
    return std::make_unique<WebKitWindow>();
}

}  // namespace velunor::desktop
