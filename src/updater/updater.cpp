#include "updater/updater.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "updater/version.h"

namespace velunor::updater {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The text of `__version__ = '...'` in the engine's version module.
std::optional<std::string> version_from_module(const fs::path& file) {
    std::optional<std::string> text = read_file(file);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        constexpr std::string_view name = "__version__";
        if (line.substr(0, name.size()) != name) continue;
        std::string value = trim(line.substr(name.size()));
        if (value.empty() || value.front() != '=') continue;
        value = trim(std::string_view(value).substr(1));
        if (value.size() < 2) continue;
        char quote = value.front();
        if ((quote != '\'' && quote != '"')) continue;
        std::size_t close = value.find(quote, 1);
        if (close == std::string::npos || close == 1) continue;
        return value.substr(1, close - 1);
    }
    return std::nullopt;
}

std::optional<std::string> version_from_python(const std::string& python,
                                               const std::optional<fs::path>& engine,
                                               std::chrono::milliseconds timeout) {
    try {
        SpawnOptions options;
        options.argv = {python, "-c", "import yt_dlp.version as v; print(v.__version__)"};
        if (engine) options.env.emplace_back("PYTHONPATH", engine->string());
        RunResult r = run_process(options, timeout);
        if (r.timed_out || r.exit_code != 0) return std::nullopt;
        std::string v = trim(r.out);
        if (v.empty()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<fs::path> builtin_engine(const fs::path& base_dir) {
    fs::path folder = base_dir / "engine";
    if (!path_exists(folder / "yt_dlp" / "__init__.py")) return std::nullopt;
    return fs::absolute(folder);
}

std::optional<std::string> bundled_version(const fs::path& base_dir, const std::string& python,
                                           std::chrono::milliseconds timeout) {
    std::optional<fs::path> engine = builtin_engine(base_dir);
    if (engine) {
        if (auto v = version_from_module(*engine / "yt_dlp" / "version.py")) return v;
    }
    // Without a readable version file only the interpreter can tell; with a built-in
    // folder it must answer for that folder, not for a module installed elsewhere.
    return version_from_python(python, engine, timeout);
}

UpdaterSettings UpdaterSettings::from_config(const Config& c) {
    UpdaterSettings s;
    s.base_dir = c.base_dir;
    s.data_dir = c.data_dir;
    s.python = c.services.python;
    s.enabled = c.frozen || c.server;
    return s;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

void Updater::activate() {
    std::optional<fs::path> engine = builtin_engine(settings_.base_dir);
    std::optional<std::string> bundled = bundled_version(settings_.base_dir, settings_.python);
    status_.set_bundled(bundled);
    status_.set_active(bundled);

    load_path_.clear();
    if (engine) load_path_.push_back(*engine);
    if (!settings_.enabled || !path_exists(state_file())) return;

    try {
        std::optional<std::string> text = read_file(state_file());
        if (!text) throw std::runtime_error("current.json nicht lesbar");
        nlohmann::json state = nlohmann::json::parse(*text);
        if (!state.is_object()) throw std::runtime_error("current.json ist kein JSON-Objekt");
        if (!state.contains("version") || !state["version"].is_string()) {
            throw std::runtime_error("'version' fehlt");
        }
        if (!state.contains("files") || !state["files"].is_array()) {
            throw std::runtime_error("'files' fehlt");
        }
        std::string version = state["version"].get<std::string>();
        std::vector<fs::path> files;
        for (const auto& f : state["files"]) {
            if (!f.is_string())
                throw std::runtime_error("'files' enthält einen Eintrag, der kein Text ist");
            files.push_back(fs::absolute(update_dir() / f.get<std::string>()));
        }

        // An empty list would name a version while the built-in engine still loads.
        bool complete = !files.empty();
        for (const fs::path& f : files) complete = complete && path_exists(f);
        if (!complete || ver(version) <= ver(bundled.value_or("0"))) return;

        files.insert(files.end(), load_path_.begin(), load_path_.end());
        load_path_ = std::move(files);
        status_.set_active(version);
    } catch (const std::exception& e) {
        status_.set_error(std::string("Update nicht aktivierbar: ") + e.what());
    }
}

std::string Updater::pythonpath() const {
    std::string joined;
    for (const fs::path& p : load_path_) {
        if (!joined.empty()) joined += ':';
        joined += p.string();
    }
    return joined;
}

}  // namespace velunor::updater
