/*
 * Keeps two copies of the settings in step: settings.json on disk and the LiveSettings object
 * shared with the downloader. initial() builds the first live settings from the configuration, and
 * view() reports the live ones, not the file. Each change holds mutex_ while it reads the whole
 * document, alters only its own members, writes the document to the data folder and then swaps the
 * live settings. The swap comes last, so a failed write leaves the running settings as they were.
 */
#include "settings/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/files.h"
#include "core/ids.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/user_error.h"
#include "settings/cookie_file.h"

namespace velunor::settings {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr char SAVE_FAILED[] =
    "Die Einstellungen konnten nicht gespeichert werden – der Datenträger ist voll oder nicht "
    "beschreibbar.";

// A missing member, one of another type and an empty string all count as not set.
std::optional<std::string> text_member(const ordered_json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

/// The folder the person named, made absolute, created when missing and proven
/// writable by a file made and removed in it. Throws UserError with the reason.
fs::path usable_folder(const std::string& given) {
    std::string text = trim(given);
    if (text.empty()) throw UserError(ErrorKind::BadInput, "Bitte einen Ausgabeordner angeben.");
    fs::path folder = text;
    // "~/Musik" gives "Musik" below the home folder. For "~" alone, min picks 1 instead of 2,
    // because substr(2) on a text of one character would throw. "~name" is not expanded and fails
    // the check for an absolute path.
    if (text == "~" || starts_with(text, "~/"))
        folder = home_folder() / text.substr(std::min<std::size_t>(2, text.size()));
    if (!folder.is_absolute())
        throw UserError(
            ErrorKind::BadInput,
            "Bitte den vollständigen Pfad des Ordners angeben (beginnend mit / oder ~/).");
    // "/a/b/../c/" becomes "/a/c/" and then "/a/c": a trailing slash shows as an empty filename.
    // The root has an empty filename too and stays as it is.
    folder = folder.lexically_normal();
    if (folder.filename().empty() && folder != folder.root_path()) folder = folder.parent_path();

    std::error_code ec;
    // The error code is not looked at here; the checks below decide, and they tell a file in the
    // way from a folder that could not be made.
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) {
        if (fs::exists(folder, ec))
            throw UserError(
                ErrorKind::BadInput,
                UserMessage::format("Unter {} liegt eine Datei, kein Ordner.", folder.string()));
        throw UserError(
            ErrorKind::BadInput,
            UserMessage::format("Der Ordner {} kann nicht angelegt werden.", folder.string()));
    }
    // Making a file tests what really counts, also on a full or read-only disk. O_EXCL refuses an
    // existing name, so the unlink below removes only the file made here.
    fs::path probe = folder / (".velunor-probe-" + new_id(8));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw UserError(ErrorKind::BadInput,
                        UserMessage::format("In den Ordner {} kann nicht geschrieben werden.",
                                            folder.string()));
    ::close(fd);
    ::unlink(probe.c_str());
    return folder;
}

// null and a blank name both mean that no browser is used; " Firefox " becomes "firefox".
std::optional<std::string> checked_browser(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string())
        throw UserError(ErrorKind::BadInput, "Der Browser muss als Name angegeben werden.");
    std::string name = to_lower_ascii(trim(value.get<std::string>()));
    if (name.empty()) return std::nullopt;
    if (std::find(BROWSERS.begin(), BROWSERS.end(), name) == BROWSERS.end())
        throw UserError(ErrorKind::BadInput,
                        "Unbekannter Browser. Möglich sind brave, chrome, chromium, edge, firefox, "
                        "opera, safari, vivaldi und whale.");
    return name;
}

}  // namespace

SettingsStore::SettingsStore(const Config& config, std::shared_ptr<downloader::LiveSettings> live,
                             std::shared_ptr<const Clock> clock)
    : data_dir_(config.data_dir),
      base_dir_(config.base_dir),
      output_fixed_(config.output_fixed),
      live_(std::move(live)),
      clock_(std::move(clock)) {}

downloader::UserSettings SettingsStore::initial(const Config& config) {
    downloader::UserSettings s;
    s.output_dir = config.output_dir;
    if (auto pattern = text_member(config.settings, "filename_pattern")) {
        try {
            // Checked before it is assigned: a pattern that fails leaves the one UserSettings
            // starts with, and the program still starts.
            downloader::check_name_pattern(*pattern);
            s.name_pattern = *pattern;
        } catch (const UserError&) {
            log().warn("settings.json: Namensmuster nicht nutzbar, es gilt \"{}\"",
                       downloader::DEFAULT_NAME_PATTERN);
        }
    }
    s.cookies_from_browser = text_member(config.settings, "cookies_from_browser");
    s.cookie_file = text_member(config.settings, "cookies_file");
    return s;
}

// Takes no lock: update() and store_cookies() call it while they hold mutex_, which cannot be
// locked twice by one thread. The settings are fetched once, so all values come from the same
// object.
ordered_json SettingsStore::view() const {
    auto now = live_->get();
    ordered_json out;
    out["output_dir"] = now->output_dir.string();
    out["output_dir_fixed"] = output_fixed_;
    out["filename_pattern"] = now->name_pattern;
    out["default_pattern"] = downloader::DEFAULT_NAME_PATTERN;
    out["filename_fields"] = downloader::NAME_FIELDS;
    out["cookies_from_browser"] =
        now->cookies_from_browser ? ordered_json(*now->cookies_from_browser) : ordered_json();
    out["browsers"] = BROWSERS;

    ordered_json cookies = {{"present", false}};
    if (now->cookie_file) {
        cookies["path"] = *now->cookie_file;
        std::error_code ec;
        auto size = fs::file_size(*now->cookie_file, ec);
        std::optional<std::string> text;
        // The limit is needed here as well, since the path may come from settings.json and not
        // from an upload. "present" stays false for a file that is too large or cannot be read.
        if (!ec && size <= MAX_COOKIE_FILE) text = read_file(*now->cookie_file);
        if (text) {
            cookies["present"] = true;
            try {
                // Kept in a variable because items() only refers to the object it walks through.
                // For a faulty file the check throws before anything is copied, so "error" stands
                // in place of the counts.
                ordered_json found = check_cookie_file(*text, clock_->wall()).to_json();
                for (auto& [k, v] : found.items()) cookies[k] = v;
            } catch (const UserError& e) {
                cookies["error"] = e.what();
            }
        }
    }
    out["cookies_file"] = cookies;
    out["applies"] = {{"output_dir", output_fixed_ ? "fixed" : "now"},
                      {"filename_pattern", "now"},
                      {"cookies_from_browser", "now"},
                      {"cookies_file", "now"},
                      {"output_dir_conversions", "restart"}};
    return out;
}

ordered_json SettingsStore::update(const nlohmann::json& changes) {
    std::lock_guard lock(mutex_);
    // A working copy: the loop below fills only this and the locals, so an error in a later member
    // leaves settings.json and the live settings alone.
    downloader::UserSettings next = *live_->get();
    std::optional<fs::path> folder;
    std::optional<std::string> pattern;
    // Needed because an empty optional is a valid choice: {"cookies_from_browser": null} switches
    // the browser off, while a missing member leaves it unchanged.
    bool browser_given = false;
    for (const auto& [key, value] : changes.items()) {
        if (key == "output_dir") {
            if (output_fixed_)
                throw UserError(ErrorKind::Conflict,
                                "Der Ausgabeordner ist beim Start durch KORVANT_OUTPUT festgelegt "
                                "und kann hier nicht geändert werden.");
            if (!value.is_string())
                throw UserError(ErrorKind::BadInput, "Bitte einen Ausgabeordner angeben.");
            folder = usable_folder(value.get<std::string>());
        } else if (key == "filename_pattern") {
            if (!value.is_string())
                throw UserError(ErrorKind::BadInput, "Das Namensmuster muss ein Text sein.");
            pattern = value.get<std::string>();
            downloader::check_name_pattern(*pattern);
        } else if (key == "cookies_from_browser") {
            next.cookies_from_browser = checked_browser(value);
            browser_given = true;
        } else {
            throw UserError(ErrorKind::BadInput, UserMessage::format("Unbekannte Einstellung: {}",
                                                                     cut_code_points(key, 40)));
        }
    }

    ordered_json doc = document();
    if (folder) {
        next.output_dir = *folder;
        doc["output_dir"] = folder->string();
    }
    if (pattern) {
        next.name_pattern = *pattern;
        doc["filename_pattern"] = *pattern;
    }
    if (browser_given) {
        doc["cookies_from_browser"] =
            next.cookies_from_browser ? ordered_json(*next.cookies_from_browser) : ordered_json();
    }
    write(doc);
    live_->set(std::move(next));
    return view();
}

ordered_json SettingsStore::store_cookies(std::string_view text) {
    if (text.size() > MAX_COOKIE_FILE)
        throw UserError(ErrorKind::TooLarge, "Die Cookie-Datei ist zu groß (höchstens 1 MB).");
    CookieSummary summary = check_cookie_file(text, clock_->wall());

    std::lock_guard lock(mutex_);
    ordered_json doc = document();
    const fs::path path = cookie_path();
    // Decides what happens to cookies.txt when settings.json cannot be written. After a first
    // upload no saved setting names the file, so it is removed; if the saved setting already
    // pointed to it, it must stay.
    const bool ours_before = text_member(doc, "cookies_file") == std::optional(path.string());
    try {
        write_file_atomic(path, text, FileAccess::OwnerOnly);
    } catch (const std::exception& e) {
        throw UserError(ErrorKind::StorageFailed, SAVE_FAILED, e.what());
    }
    doc["cookies_file"] = path.string();
    try {
        write(doc);
    } catch (...) {
        // The file would be used by no setting: it goes again.
        if (!ours_before) remove_quietly(path);
        throw;
    }
    downloader::UserSettings next = *live_->get();
    next.cookie_file = path.string();
    live_->set(std::move(next));
    log().info("Cookie-Datei gespeichert: {} Cookies für {} Websites", summary.cookies,
               summary.sites.size());
    return view();
}

// The file goes last, when neither settings.json nor the live settings name it any more. Only
// cookies.txt in the data folder is deleted; a cookies file at another path is merely forgotten.
void SettingsStore::remove_cookies() {
    std::lock_guard lock(mutex_);
    ordered_json doc = document();
    doc.erase("cookies_file");
    write(doc);
    downloader::UserSettings next = *live_->get();
    next.cookie_file.reset();
    live_->set(std::move(next));
    remove_quietly(cookie_path());
}

ordered_json SettingsStore::document() const {
    // The first file that exists decides. If it is broken, this throws instead of trying the next
    // or starting empty, because the following write would replace the person's settings. As
    // write() uses the data folder, a first save carries the program folder's members over to it.
    for (const fs::path& candidate : {data_dir_ / "settings.json", base_dir_ / "settings.json"}) {
        std::error_code ec;
        if (!fs::exists(candidate, ec)) continue;
        std::optional<std::string> text = read_file(candidate);
        ordered_json doc = text ? ordered_json::parse(*text, nullptr, false) : ordered_json();
        if (!doc.is_object())
            throw UserError(ErrorKind::Conflict,
                            "settings.json kann nicht gelesen werden – bitte die Datei prüfen; "
                            "bis dahin wird nichts gespeichert.");
        return doc;
    }
    return ordered_json::object();
}

void SettingsStore::write(const ordered_json& doc) const {
    try {
        // The replace handler puts U+FFFD in place of invalid UTF-8, where dump() would otherwise
        // throw and the save would fail.
        write_file_atomic(data_dir_ / "settings.json",
                          doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    } catch (const std::exception& e) {
        throw UserError(ErrorKind::StorageFailed, SAVE_FAILED, e.what());
    }
}

}  // namespace velunor::settings
