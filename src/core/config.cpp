/*
 * Builds the program's configuration from environment variables, a settings file and the place of
 * the executable, and holds it for the whole process. load_config fixes mode, folders and limits
 * first, then reads the settings file, and last looks for the helper programs. A number or public
 * address in the environment that cannot be used throws ConfigError, while a settings value of the
 * wrong type leaves the default in place. set_config stores the result and config hands out a
 * reference to it; before that, config returns a default-constructed one.
 */
#include "core/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>

#include "core/files.h"
#include "core/logging.h"
#include "core/text.h"

extern char** environ;

namespace velunor {

namespace {

std::unique_ptr<const Config> g_config;

long long parse_whole(const std::string& name, const std::string& value) {
    std::string t = trim(value);
    std::size_t i = 0;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
    // The digits are checked by hand because strtoll stops quietly at the first other character
    // and would read "12x" as 12; a lone sign or blank text fails too.
    bool digits = i < t.size();
    for (std::size_t j = i; j < t.size(); ++j) {
        if (t[j] < '0' || t[j] > '9') digits = false;
    }
    if (!digits) {
        throw ConfigError(fmt::format("{} ist keine ganze Zahl: '{}'", name, value));
    }
    errno = 0;
    long long n = std::strtoll(t.c_str(), nullptr, 10);
    // The 32-bit range lets load_config narrow counts to int without loss; ERANGE covers text too
    // long even for long long.
    if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
        throw ConfigError(fmt::format("{} ist zu groß: '{}'", name, value));
    }
    return n;
}

double parse_decimal(const std::string& name, const std::string& value) {
    std::string t = trim(value);
    char* end = nullptr;
    errno = 0;
    double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    // The whole text must be used up, so "6h" fails. "inf" and "nan" do pass here; the caller
    // tests for them.
    if (t.empty() || end != t.c_str() + t.size() || errno == ERANGE) {
        throw ConfigError(fmt::format("{} ist keine Zahl: '{}'", name, value));
    }
    return d;
}

/// An http or https address with a host: the only kind the "open page" action
/// may hand to the system opener.
bool is_web_address(const std::string& url) {
    std::string lower = to_lower_ascii(url);
    // Becomes the length of the scheme, or 0 without one, so that url[rest] is the first character
    // of the host.
    std::size_t rest = starts_with(lower, "https://") ? 8 : starts_with(lower, "http://") ? 7 : 0;
    if (rest == 0 || rest >= url.size()) return false;
    char first = url[rest];
    if (first == '/' || first == '?' || first == '#' || first == '@' || first == ':') return false;
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '\\') return false;
    }
    return true;
}

fs::path make_folder(const fs::path& path) {
    std::error_code ec;
    // An empty value names the working directory.
    fs::path p = path.empty() ? fs::path(".") : path;
    fs::create_directories(p, ec);
    if (ec && !fs::is_directory(p)) {
        throw ConfigError(
            fmt::format("Ordner {} kann nicht angelegt werden: {}", p.string(), ec.message()));
    }
    // Returned as given: an empty path stays empty and does not become ".".
    return path;
}

void read_settings(Config& c) {
    c.settings = nlohmann::ordered_json::object();
    c.settings["ads"] = {{"enabled", false}, {"slots", nlohmann::ordered_json::object()}};
    c.settings["cookies_from_browser"] = nullptr;
    c.settings["cookies_file"] = nullptr;

    fs::path file;
    // The first file that exists wins; the other is not merged in, even if the first turns out
    // unreadable.
    for (const fs::path& candidate : {c.data_dir / "settings.json", c.base_dir / "settings.json"}) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            file = candidate;
            break;
        }
    }
    if (file.empty()) return;

    try {
        std::optional<std::string> text = read_file(file);
        if (!text) throw std::runtime_error("Datei nicht lesbar");
        auto parsed = nlohmann::ordered_json::parse(*text);
        if (!parsed.is_object()) throw std::runtime_error("kein JSON-Objekt");
        // Members replace whole values without merging inside them: "ads" given as {"enabled":
        // true} loses the default "slots". Parsing is finished by now, so a broken file has
        // changed nothing.
        for (auto& [key, value] : parsed.items()) c.settings[key] = value;
    } catch (const std::exception& e) {
        // Logging is not set up yet; this goes straight to standard output.
        std::cout << "settings.json konnte nicht gelesen werden: " << e.what() << std::endl;
        return;
    }

    auto text_setting = [&](const char* key, std::string& target) {
        auto it = c.settings.find(key);
        if (it != c.settings.end() && it->is_string()) target = it->get<std::string>();
    };
    auto list_setting = [&](const char* key, std::vector<std::string>& target) {
        auto it = c.settings.find(key);
        if (it == c.settings.end() || !it->is_array()) return;
        // The array replaces the default list and drops what is no string: [1, "a"] leaves only
        // "a", and an empty array empties the list.
        std::vector<std::string> items;
        for (const auto& v : *it) {
            if (v.is_string()) items.push_back(v.get<std::string>());
        }
        target = std::move(items);
    };
    Services& s = c.services;
    text_setting("itunes_api", s.itunes_api);
    text_setting("deezer_api", s.deezer_api);
    text_setting("package_index", s.package_index);
    text_setting("engine_project", s.engine_project);
    text_setting("solver_project", s.solver_project);
    text_setting("libreoffice_mirror", s.libreoffice_mirror);
    text_setting("video_host", s.video_host);
    text_setting("python", s.python);
    text_setting("selfcheck_audio_url", s.selfcheck_audio_url);
    text_setting("selfcheck_video_url", s.selfcheck_video_url);
    text_setting("selfcheck_title", s.selfcheck_title);
    list_setting("allowed_hosts", s.allowed_hosts);
    list_setting("allowed_extractors", s.allowed_extractors);
    list_setting("cover_hosts", s.cover_hosts);
    // The interface shows these as links: anything but a web address (a script
    // link, a path) stays out, and the log says so instead of stopping the start.
    auto page_setting = [&](const char* key, std::string& target) {
        auto it = c.settings.find(key);
        // null means not set and stays silent; another type turns into an empty string, fails the
        // address test and is logged.
        if (it == c.settings.end() || it->is_null()) return;
        std::string value = it->is_string() ? trim(it->get<std::string>()) : std::string();
        if (is_web_address(value)) {
            target = value;
        } else {
            log().warn("settings.json: {} ist keine http(s)-Adresse und wird nicht verwendet", key);
        }
    };
    page_setting("imprint_url", c.imprint_url);
    page_setting("privacy_url", c.privacy_url);
    page_setting("download_program_url", c.download_program_url);
    if (auto it = c.settings.find("allow_private_addresses");
        it != c.settings.end() && it->is_boolean()) {
        s.allow_private_addresses = it->get<bool>();
    }
    if (auto it = c.settings.find("maintenance_period");
        it != c.settings.end() && it->is_number() && it->get<double>() > 0) {
        c.maintenance_period = it->get<double>();
    }
}

/// The output folder chosen in the settings (member `output_dir`), when it can
/// still be used; else the default stays and a line says why.
void use_chosen_output(Config& c) {
    auto it = c.settings.find("output_dir");
    if (it == c.settings.end() || !it->is_string() || it->get<std::string>().empty()) return;
    fs::path chosen = it->get<std::string>();
    std::error_code ec;
    // The error is not looked at, since the next test decides: a folder that exists and can be
    // written to is fine however it came about.
    fs::create_directories(chosen, ec);
    if (!fs::is_directory(chosen, ec) || ::access(chosen.c_str(), W_OK) != 0) {
        std::cout << "Ausgabeordner aus settings.json nicht nutzbar: " << chosen.string()
                  << " – es gilt " << c.output_dir.string() << std::endl;
        return;
    }
    c.output_dir = chosen;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> find_ffmpeg(const fs::path& base) {
    if (is_file(base / "bin" / "ffmpeg")) return base / "bin" / "ffmpeg";
    if (auto p = which("ffmpeg")) return p;
    for (const char* p : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"}) {
        if (is_file(p)) return fs::path(p);
    }
    return std::nullopt;
}

std::optional<fs::path> find_deno(const fs::path& base, bool installed) {
    if (is_file(base / "bin" / "deno")) return base / "bin" / "deno";
    // A package keeps this binary of one architecture out of share/: PREFIX/lib/velunor
    // beside BASE_DIR = PREFIX/share/velunor.
    if (installed) {
        // From /usr/share/velunor two steps up lead to /usr, and so to /usr/lib/velunor/deno.
        fs::path packaged = base.parent_path().parent_path() / "lib" / "velunor" / "deno";
        if (is_file(packaged)) return packaged;
    }
    if (auto p = which("deno")) return p;
    for (const fs::path& p :
         {home_folder() / ".deno" / "bin" / "deno", fs::path("/opt/homebrew/bin/deno")}) {
        if (is_file(p)) return p;
    }
    return std::nullopt;
}

}  // namespace

EnvLookup process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        // Only an unset variable is nothing; one set to empty text is returned as such, and
        // value_or then does not put in the default.
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

BaseLocation locate_base() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Climbs from the executable's folder: for /usr/bin/velunor the match is
        // /usr/share/velunor, found while dir is /usr, if it holds the .installed marker. A source
        // tree is known by two files together, so a stray web folder is not taken for one.
        for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            fs::path installed = dir / "share" / "velunor";
            if (fs::exists(installed / ".installed", ec)) return {installed, true};
            if (fs::exists(dir / "web" / "index.html", ec) &&
                fs::exists(dir / "CMakeLists.txt", ec)) {
                return {dir, false};
            }
            // The root is its own parent, so without this the loop would not end.
            if (dir == dir.root_path()) break;
        }
    }
#ifdef VELUNOR_SOURCE_DIR
    return {fs::path(VELUNOR_SOURCE_DIR), false};
#else
    return {fs::current_path(ec), false};
#endif
}

Config load_config(const EnvLookup& env, const BaseLocation& base) {
    Config c;
    c.mode_text = env("KORVANT_MODE").value_or("local");
    c.mode = parse_mode(c.mode_text);
    const bool server = c.mode == Mode::Server;
    c.desktop = env("KORVANT_DESKTOP") == std::optional<std::string>("1");
    c.warm_engine = env("KORVANT_ENGINE") != std::optional<std::string>("cold");
    c.frozen = base.frozen;
    c.base_dir = base.base_dir;
    c.web_dir = c.base_dir / "web";

    fs::path home = home_folder();
    c.data_dir = server ? env("KORVANT_DATA").value_or((c.base_dir / "data").string())
                        : env("KORVANT_DATA").value_or((home / ".korvant").string());
    c.work_dir = c.data_dir / "work";
    // A server ignores KORVANT_OUTPUT. A fixed folder also keeps output_dir from the settings file
    // out of use further down.
    std::optional<std::string> output_env = server ? std::nullopt : env("KORVANT_OUTPUT");
    c.output_fixed = server || output_env.has_value();
    c.output_dir = server
                       ? c.data_dir / "out"
                       : fs::path(output_env.value_or((home / "Downloads" / "Velunor").string()));

    // A count or size below one cannot work (no conversion would ever start, every
    // upload would be too large), so the start stops and names the value.
    auto whole = [&](const char* name, long long fallback) {
        auto v = env(name);
        if (!v) return fallback;
        long long n = parse_whole(name, *v);
        if (n < 1) throw ConfigError(fmt::format("{} muss mindestens 1 sein: '{}'", name, *v));
        return n;
    };
    c.max_parallel_downloads = static_cast<int>(whole("KORVANT_PARALLEL", server ? 12 : 3));
    c.max_parallel_conversions =
        static_cast<int>(whole("KORVANT_PARALLEL_CONVERT", server ? 1 : 2));
    c.max_upload_mb = whole("KORVANT_MAX_UPLOAD_MB", c.mode == Mode::Local ? 2048 : 500);
    auto ttl = env("KORVANT_FILE_TTL_HOURS");
    c.file_ttl_hours = ttl ? parse_decimal("KORVANT_FILE_TTL_HOURS", *ttl) : 6.0;
    // isfinite is needed for "inf" and "nan", which parse_decimal lets through; a NaN would also
    // get past the comparison with 0.
    if (!std::isfinite(c.file_ttl_hours) || c.file_ttl_hours <= 0) {
        throw ConfigError(
            fmt::format("KORVANT_FILE_TTL_HOURS muss größer als 0 sein: '{}'", ttl.value_or("")));
    }

    std::string given_url = env("KORVANT_PUBLIC_URL").value_or("https://velunor.app");
    std::string url = trim(given_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!is_web_address(url)) {
        throw ConfigError(
            fmt::format("KORVANT_PUBLIC_URL ist keine http(s)-Adresse: '{}'", given_url));
    }
    c.public_url = url;

    make_folder(c.data_dir);
    make_folder(c.work_dir);

    // The order matters: the settings file is looked for in folders set above, the chosen output
    // comes from it, and the output folder is made only once the choice is final, so an unused
    // default is not created.
    read_settings(c);
    if (!c.output_fixed) use_chosen_output(c);
    make_folder(c.output_dir);

    c.ffmpeg = find_ffmpeg(c.base_dir);
    if (c.ffmpeg) {
        // The ffprobe beside ffmpeg is taken first, so that the two come from one place; without
        // ffmpeg no ffprobe is looked for.
        fs::path beside = c.ffmpeg->parent_path() / "ffprobe";
        c.ffprobe = is_file(beside) ? std::optional<fs::path>(beside) : which("ffprobe");
    }
    c.deno = find_deno(c.base_dir, c.frozen);
    return c;
}

std::optional<fs::path> Config::soffice() const {
    // Looked up anew at each call, so an office suite added while the program runs is found
    // without a new start.
    if (auto p = which("soffice")) return p;
    if (auto p = which("libreoffice")) return p;
#if defined(__APPLE__)
    if (is_file("/Applications/LibreOffice.app/Contents/MacOS/soffice")) {
        return fs::path("/Applications/LibreOffice.app/Contents/MacOS/soffice");
    }
#endif
    fs::path addon = data_dir / "addons" / "libreoffice";
    fs::path mac = addon / "LibreOffice.app" / "Contents" / "MacOS" / "soffice";
    if (is_file(mac)) return mac;
    std::error_code ec;
    if (fs::is_directory(addon, ec)) {
        // The search is recursive because the program folder may lie at any depth; an error ends
        // it, and the result is then nothing.
        for (auto it = fs::recursive_directory_iterator(addon, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            if (p.filename() == "soffice.exe" && p.parent_path().filename() == "program" &&
                is_file(p)) {
                return p;
            }
        }
    }
    return std::nullopt;
}

const Config& config() {
    // Lets code that runs before set_config read plain defaults instead of a null pointer.
    static const Config fallback;
    return g_config ? *g_config : fallback;
}

void set_config(Config c) {
    // Frees the former object, so a reference taken from config earlier must not be used
    // afterwards. No lock guards the swap, so it belongs before other threads start.
    g_config = std::make_unique<const Config>(std::move(c));
}

}  // namespace velunor
