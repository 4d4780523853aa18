/*
 * Chooses the engine the program loads and fetches newer ones into a store that takes effect at
 * the next start. `activate` starts from the built-in engine and puts a stored version in front
 * when the state file names a newer, complete one. `check_once` runs one check: compare versions,
 * download, verify, unpack, compile and try the engine in a staging folder, then rename it and
 * write the state file. `start_background` repeats that on a thread until `stop` sets `stopping_`,
 * which downloads, Python children and waits all watch. Results and failures reach other threads
 * through `status_`.
 */
#include "updater/updater.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/clock.h"
#include "core/files.h"
#include "core/json_writer.h"
#include "core/process.h"
#include "core/text.h"
#include "updater/package_index.h"
#include "updater/version.h"

namespace velunor::updater {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr auto DOCUMENT_TIMEOUT = 20s;
constexpr auto ARCHIVE_TIMEOUT = 120s;
constexpr auto UNPACK_TIMEOUT = 120s;
constexpr auto COMPILE_TIMEOUT = 300s;
constexpr auto TRIAL_TIMEOUT = 60s;
// A release document is tens of kilobytes, an engine archive a few megabytes; the
// caps only keep a broken or hostile index from filling memory or the disk.
constexpr std::size_t MAX_DOCUMENT = 16 * 1048576;
// 2147483648 bytes, one more than a 32-bit int can hold; the `ull` on the first factor makes the
// whole product 64-bit.
constexpr std::uint64_t MAX_ARCHIVE = 2ull * 1024 * 1048576;

/// The last line a failed tool wrote, for the status record.
std::string last_line(const RunResult& r) {
    // Error output goes before normal output. Trimming comes first, or the final line feed would
    // leave an empty last line: "Traceback\nValueError: x\n" gives "ValueError: x".
    std::string text = trim(r.err.empty() ? r.out : r.err);
    std::size_t end = text.rfind('\n');
    if (end != std::string::npos) text = text.substr(end + 1);
    if (r.timed_out) return "Zeitüberschreitung";
    return text.empty() ? fmt::format("Code {}", r.exit_code) : text;
}

std::string without_trailing_slash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// A path that cannot be examined counts as missing instead of throwing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The text of `__version__ = '...'` in the engine's version module.
std::optional<std::string> version_from_module(const fs::path& file) {
    // Scans the text line by line, without starting an interpreter. For `__version__ = '1.2.3'`
    // the rest after the name is trimmed to `= '1.2.3'`, then to `'1.2.3'`, and the text up to the
    // matching quote is returned. Whatever follows the closing quote is ignored.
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
        // The equals sign must follow the name directly or after blanks, so longer names and
        // annotated assignments are passed over and the search goes on.
        if (value.empty() || value.front() != '=') continue;
        value = trim(std::string_view(value).substr(1));
        if (value.size() < 2) continue;
        char quote = value.front();
        if ((quote != '\'' && quote != '"')) continue;
        std::size_t close = value.find(quote, 1);
        // `close == 1` is an empty text such as `''`, which counts as no version.
        if (close == std::string::npos || close == 1) continue;
        return value.substr(1, close - 1);
    }
    return std::nullopt;
}

std::optional<std::string> version_from_python(const std::string& python,
                                               const std::optional<fs::path>& engine,
                                               std::chrono::milliseconds timeout,
                                               std::shared_ptr<ChildSet> children) {
    // An unknown version is a normal result here, so a failed start, a timeout, a bad exit code
    // and empty output all become nullopt.
    try {
        SpawnOptions options;
        options.argv = {python, "-c", "import yt_dlp.version as v; print(v.__version__)"};
        // Python searches PYTHONPATH before its installed packages, so the import finds the module
        // in `engine` first.
        if (engine) options.env.emplace_back("PYTHONPATH", engine->string());
        options.children = std::move(children);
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

// The package's `__init__.py` decides, not the folder alone. The path is made absolute so that it
// still holds for a process with another working directory.
std::optional<fs::path> builtin_engine(const fs::path& base_dir) {
    fs::path folder = base_dir / "engine";
    if (!path_exists(folder / "yt_dlp" / "__init__.py")) return std::nullopt;
    return fs::absolute(folder);
}

std::optional<std::string> bundled_version(const fs::path& base_dir, const std::string& python,
                                           std::chrono::milliseconds timeout,
                                           std::shared_ptr<ChildSet> children) {
    std::optional<fs::path> engine = builtin_engine(base_dir);
    if (engine) {
        // Reading the file spares an interpreter start.
        if (auto v = version_from_module(*engine / "yt_dlp" / "version.py")) return v;
    }
    // Without a readable version file only the interpreter can tell; with a built-in
    // folder it must answer for that folder, not for a module installed elsewhere.
    return version_from_python(python, engine, timeout, std::move(children));
}

UpdaterSettings UpdaterSettings::from_config(const Config& c) {
    UpdaterSettings s;
    s.base_dir = c.base_dir;
    s.data_dir = c.data_dir;
    s.python = c.services.python;
    s.enabled = c.frozen || c.mode == Mode::Server;
    s.package_index = c.services.package_index;
    s.engine_project = c.services.engine_project;
    s.solver_project = c.services.solver_project;
    return s;
}

namespace {

/// The mark of the updater's children: its update store, as an absolute path.
std::string owner_tag(const fs::path& update_dir) {
    // Normalising the spelling gives `data/./x` and `data/x` the same tag.
    std::error_code ec;
    return fs::absolute(update_dir, ec).lexically_normal().string();
}

}  // namespace

Updater::Updater(UpdaterSettings settings, std::shared_ptr<HttpClient> http)
    : settings_(std::move(settings)),
      http_(http ? std::move(http) : std::make_shared<CurlHttpClient>()),
      children_(std::make_shared<ChildSet>(owner_tag(update_dir()))) {
    // Takes the same tag as the set built above; the two must stay equal. Without a data directory
    // the step is left out.
    if (!settings_.data_dir.empty()) ChildSet::end_leftovers(owner_tag(update_dir()));
}

// The background thread works on this object, so it must have ended before the members are
// destroyed.
Updater::~Updater() {
    stop();
}

// The built-in engine is set first, so the early returns and the failures below leave it in use.
// `load_path_` is written without a lock: this call must be over before another thread asks for
// `pythonpath`.
void Updater::activate() {
    std::optional<fs::path> engine = builtin_engine(settings_.base_dir);
    std::optional<std::string> bundled =
        bundled_version(settings_.base_dir, settings_.python, std::chrono::seconds(10), children_);
    status_.set_bundled(bundled);
    status_.set_active(bundled);

    // Cleared so that a second call does not add the same folders again.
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
            // Entries are relative to the store, as `run_check` writes them, for example
            // "1.2.3/engine.whl".
            files.push_back(fs::absolute(update_dir() / f.get<std::string>()));
        }

        // An empty list would name a version while the built-in engine still loads.
        bool complete = !files.empty();
        for (const fs::path& f : files) complete = complete && path_exists(f);
        // An equal or older stored version loses silently, as after a program upgrade: with "1.2"
        // stored and "1.3" built in, the built-in engine stays. An unknown built-in version counts
        // as "0".
        if (!complete || ver(version) <= ver(bundled.value_or("0"))) return;

        // A wheel's unpacked folder beside it loads faster and keeps its bytecode.
        for (fs::path& f : files) {
            // `stem` drops the ".whl", which gives the folder name that `run_check` unpacked to;
            // both places must form it alike.
            fs::path unpacked = f.parent_path() / f.stem();
            std::error_code ec;
            if (fs::is_directory(unpacked, ec)) f = unpacked;
        }
        // Python takes the first match on its path, so the downloaded files go in front and the
        // built-in engine stays behind them. The list is completed in `files` before it replaces
        // `load_path_`, so an exception on the way leaves the old one whole.
        files.insert(files.end(), load_path_.begin(), load_path_.end());
        load_path_ = std::move(files);
        status_.set_active(version);
    } catch (const std::exception& e) {
        status_.set_error(std::string("Update nicht aktivierbar: ") + e.what());
    }
}

// Joins with the path separator of Linux and puts none at the ends; the result is empty when there
// is no engine folder.
std::string Updater::pythonpath() const {
    std::string joined;
    for (const fs::path& p : load_path_) {
        if (!joined.empty()) joined += ':';
        joined += p.string();
    }
    return joined;
}

}  // namespace velunor::updater

namespace velunor::updater {

void Updater::check_once() {
    // One check at a time: two for the same version would share, and delete, one staging folder.
    std::lock_guard one(check_mutex_);
    // Set before the work, so a failed check also counts as the latest one.
    status_.set_checked(now_seconds());
    try {
        run_check();
    } catch (const std::exception& e) {
        // While stopping, an exception is most likely the cancellation itself and is not recorded
        // as a failure. Nothing may escape from here, since an exception leaving the background
        // thread would end the process.
        if (!stopping_) status_.set_error(e.what());
    } catch (...) {
        if (!stopping_) status_.set_error("Unbekannter Fehler bei der Update-Prüfung");
    }
}

void Updater::run_check() {
    std::string base = without_trailing_slash(settings_.package_index);
    ReleaseDocument engine = parse_release(
        fetch_document(base + "/" + settings_.engine_project + "/json"), Version::Required);
    const std::string latest = engine.version;
    // A pending version goes before the active one: with 1.0 active and 1.1 already downloaded, a
    // latest of 1.1 ends the check here instead of being fetched again before the restart.
    std::string current = status_.pending().value_or(status_.active().value_or("0"));
    if (ver(latest) <= ver(current)) {
        // Being up to date is a good result and clears the message of an earlier failure.
        status_.set_error("");
        return;
    }
    // The version names folders of the store: it must stay one plain segment.
    if (!safe_store_name(latest)) {
        throw std::runtime_error("Ungültige Version vom Paketindex: " + latest);
    }

    const fs::path store = update_dir();
    const fs::path target = store / latest;
    // Staging lies in the store itself, so the later rename stays within one folder. The leading
    // dot keeps it apart from version folders, whose names may not begin with one.
    const fs::path staging = store / ("." + latest + ".tmp");
    // A process killed during a check can have left this folder behind.
    remove_quietly(staging);
    fs::create_directories(staging);
    // Nothing of a failed attempt is kept: the next one starts clean anyway.
    struct StagingOwner {
        fs::path path;
        bool kept = false;
        ~StagingOwner() {
            if (!kept) remove_quietly(path);
        }
    } owner{staging};

    std::vector<std::string> files;
    std::vector<fs::path> unpacked;
    auto take_wheel = [&](const ReleaseDocument& doc, const std::string& project,
                          const std::string& version) {
        std::optional<ReleaseFile> wheel = pure_wheel(doc.urls);
        if (!wheel) {
            throw std::runtime_error(
                fmt::format("Kein plattformunabhängiges Archiv für {} {}", project, version));
        }
        // The name comes from the index and becomes part of a path, so it is checked before the
        // path is formed.
        if (!safe_store_name(wheel->filename)) {
            throw std::runtime_error("Ungültiger Dateiname vom Paketindex: " + wheel->filename);
        }
        fs::path archive = staging / wheel->filename;
        download_archive(*wheel, archive);
        // Recorded under the final folder name, although the file still lies in staging; the
        // rename makes the entry true. A solver archive goes into the engine version's folder too,
        // as in "1.2.3/solver.whl".
        files.push_back(latest + "/" + wheel->filename);
        fs::path folder = staging / archive.stem();
        unpack(archive, folder);
        // These are staging paths, good for compiling and the trial run, and no longer valid after
        // the rename.
        unpacked.push_back(folder);
    };

    // The engine goes first, which also fixes its place ahead of the solver in `files` and on the
    // trial's path.
    take_wheel(engine, settings_.engine_project, latest);
    // Without an exact pin the engine is installed alone. The pin consists of letters, digits,
    // underscores and dots, so it fits into the URL as one segment.
    if (std::optional<std::string> pin =
            solver_pin(engine.requires_dist, settings_.solver_project)) {
        ReleaseDocument solver = parse_release(
            fetch_document(base + "/" + settings_.solver_project + "/" + *pin + "/json"),
            Version::Optional);
        take_wheel(solver, settings_.solver_project, *pin);
    }

    // Bytecode now, so the first engine calls after the restart start as fast as the
    // built-in engine's; a failure here only costs speed.
    for (const fs::path& folder : unpacked) {
        // The exit code is ignored, and std::system_error, a Python that does not start, is
        // swallowed. The plain std::runtime_error that `run_python` throws on a stop is not caught
        // by this handler and still ends the check.
        try {
            run_python({"-m", "compileall", "-q", folder.string()}, {}, COMPILE_TIMEOUT);
        } catch (const std::system_error&) {
        }
    }
    // Runs before the store's current version is touched, so an engine that fails here leaves the
    // state file as it was.
    try_engine(unpacked, latest);

    // A folder of this name can remain from an attempt whose state file was not written, and a
    // directory cannot be renamed onto one that holds files.
    remove_quietly(target);
    fs::rename(staging, target);
    owner.kept = true;

    nlohmann::ordered_json state;
    state["version"] = latest;
    state["files"] = files;
    // Written after the rename, so the state file names files that are already in place. If the
    // write fails, the new folder stays unused and the next attempt replaces it.
    write_file_atomic(state_file(), write_json_line(state));

    // Set once the state file is on disk, because pending promises that a restart will find this
    // version.
    status_.set_pending(latest);
    status_.set_error("");
    clean_store(latest);
}

void Updater::download_archive(const ReleaseFile& wheel, const fs::path& file) {
    // Without a checksum the archive could not be verified, so it is refused before the request is
    // sent.
    if (wheel.sha256.empty()) throw std::runtime_error("Prüfsumme stimmt nicht");
    if (wheel.size.value_or(0) > MAX_ARCHIVE) {
        throw std::runtime_error(fmt::format("Archiv {} ist zu groß", wheel.filename));
    }
    // Without a size from the index, the cap stands in for it.
    const std::uint64_t allowed = wheel.size.value_or(MAX_ARCHIVE);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Archiv nicht speicherbar: " + file.filename().string());
    // A file that failed its check is never left where the next step could take it.
    struct Partial {
        const fs::path& path;
        bool kept = false;
        ~Partial() {
            if (!kept) remove_quietly(path);
        }
    } partial{file};

    Sha256 digest;
    std::uint64_t received = 0;
    bool too_long = false;
    HttpRequest request;
    request.url = wheel.url;
    request.timeout = ARCHIVE_TIMEOUT;
    request.user_agent = std::string(UPDATER_UA);
    request.cancelled = [this] { return stopping_.load(); };
    request.on_body = [&](const HttpResponse&, std::string_view piece) {
        if (stopping_) return false;
        // Counted before the piece is used: with 1000 bytes allowed and 900 received, a piece of
        // 200 makes 1100 and is neither hashed nor written. `too_long` later tells this abort from
        // a network error.
        received += piece.size();
        if (received > allowed) {
            too_long = true;
            return false;
        }
        digest.add(piece);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) throw std::runtime_error("Archiv nicht speicherbar: " + file.filename().string());
        return true;
    };
    HttpResponse response;
    try {
        response = http_->get(request);
    } catch (const HttpError& e) {
        if (too_long) throw std::runtime_error("Dateigröße stimmt nicht");
        throw std::runtime_error(std::string("Paketindex nicht erreichbar: ") + e.what());
    }
    // The body of an error answer has gone through the same callback into the file; throwing here
    // lets `Partial` remove it.
    if (!response.ok()) {
        throw std::runtime_error(
            fmt::format("Paketindex antwortet {} für {}", response.status, wheel.url));
    }
    // Closing writes out what is still buffered, so a full disk may show up just here; the stream
    // is therefore tested again before the checks.
    out.close();
    if (!out) throw std::runtime_error("Archiv nicht speicherbar: " + file.filename().string());
    // Catches a body that ended early. Without a size from the index, the checksum decides alone.
    if (wheel.size && received != *wheel.size) throw std::runtime_error("Dateigröße stimmt nicht");
    // The digest is in lower case, so the index's value is lowered to match. `hex` ends the digest
    // and is called once.
    if (digest.hex() != to_lower_ascii(wheel.sha256)) {
        throw std::runtime_error("Prüfsumme stimmt nicht");
    }
    partial.kept = true;
}

std::string Updater::download(const std::string& url, std::chrono::seconds timeout) {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.user_agent = std::string(UPDATER_UA);
    request.cancelled = [this] { return stopping_.load(); };
    std::string body;
    bool too_long = false;
    request.on_body = [this, &body, &too_long](const HttpResponse&, std::string_view piece) {
        if (stopping_) return false;
        // Tested before appending, so `body` stays within MAX_DOCUMENT. Returning false ends the
        // transfer, and the flag picks the right message in the handler below.
        if (body.size() + piece.size() > MAX_DOCUMENT) {
            too_long = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    HttpResponse response;
    try {
        response = http_->get(request);
    } catch (const HttpError& e) {
        if (too_long) throw std::runtime_error("Antwort des Paketindex ist zu groß");
        throw std::runtime_error(std::string("Paketindex nicht erreichbar: ") + e.what());
    }
    if (!response.ok()) {
        throw std::runtime_error(
            fmt::format("Paketindex antwortet {} für {}", response.status, url));
    }
    return body;
}

std::string Updater::fetch_document(const std::string& url) {
    return download(url, DOCUMENT_TIMEOUT);
}

// Runs the configured Python and gathers both outputs, watching `stopping_` as well as the
// deadline. A failed exit code is left for the caller to judge; a stop is thrown.
RunResult Updater::run_python(const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env,
                              std::chrono::seconds timeout) {
    SpawnOptions options;
    options.argv = {settings_.python};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env;
    options.children = children_;
    Process child = Process::spawn(options);
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool finished =
        child.read_lines([&result](std::string_view line) { result.out.append(line).append("\n"); },
                         [&result](std::string_view line) { result.err.append(line).append("\n"); },
                         deadline, [this] { return !stopping_.load(); });
    // False means the deadline passed or a stop was asked for. Both kill the child's whole group
    // and set `timed_out`; the check of `stopping_` after the wait separates them.
    if (!finished) {
        child.kill_group(SIGKILL);
        result.timed_out = true;
    }
    // Waited for after a kill as well, so the ended child is collected.
    result.exit_code = child.wait();
    if (stopping_) throw std::runtime_error("Update-Prüfung abgebrochen");
    return result;
}

void Updater::unpack(const fs::path& wheel, const fs::path& folder) {
    // Python's own zip reader drops absolute names and ".." parts, so an archive
    // cannot write outside its folder.
    RunResult r =
        run_python({"-m", "zipfile", "-e", wheel.string(), folder.string()}, {}, UNPACK_TIMEOUT);
    if (r.timed_out || r.exit_code != 0) {
        throw std::runtime_error(
            fmt::format("Archiv {} nicht entpackbar: {}", wheel.filename().string(), last_line(r)));
    }
}

void Updater::try_engine(const std::vector<fs::path>& staged, const std::string& version) {
    std::string pythonpath;
    // Staged folders stand before the built-in engine, as `activate` will order them: "/s/a" and
    // "/s/b" with "/e" give "/s/a:/s/b:/e". Without a built-in engine the last colon is taken off
    // below, because Python reads an empty entry as the working directory.
    for (const fs::path& p : staged) pythonpath += p.string() + ":";
    if (std::optional<fs::path> builtin = builtin_engine(settings_.base_dir)) {
        pythonpath += builtin->string();
    }
    if (!pythonpath.empty() && pythonpath.back() == ':') pythonpath.pop_back();
    RunResult r =
        run_python({"-m", "yt_dlp", "--version"},
                   {{"PYTHONPATH", pythonpath}, {"PYTHONUNBUFFERED", "1"}}, TRIAL_TIMEOUT);
    if (r.timed_out || r.exit_code != 0) {
        throw std::runtime_error("Neue Engine-Version startet nicht: " + last_line(r));
    }
    // The built-in engine would answer if the archive held no engine at all.
    std::string shown = trim(r.out);
    if (ver(shown) != ver(version)) {
        // The answer may be any text, so it is cut to 40 code points to leave room for the rest of
        // the message.
        throw std::runtime_error(fmt::format("Neue Engine meldet Version {} statt {}",
                                             cut_code_points(shown, 40), version));
    }
}

// Keeps the folder of the new version and that of the active one, from which this process may
// still load its engine. Other folders go, forgotten staging ones included; plain files such as
// the state file stay. Errors while listing end the loop without an exception, since the update
// has already taken effect.
void Updater::clean_store(const std::string& latest) {
    std::optional<std::string> active = status_.active();
    std::error_code ec;
    for (auto it = fs::directory_iterator(update_dir(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        std::string name = it->path().filename().string();
        if (name == latest || (active && name == *active)) continue;
        remove_quietly(it->path());
    }
}

void Updater::start_background(std::chrono::seconds interval, std::chrono::seconds first_delay) {
    if (!settings_.enabled) return;
    std::lock_guard held(thread_mutex_);
    // A second call finds the thread joinable and does nothing, and after `stop` no new thread is
    // started.
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this, interval, first_delay] {
        // Linux allows 15 characters for a thread name; this one has 12.
        pthread_setname_np(pthread_self(), "ytdlp-update");
        if (!wait_unless_stopped(first_delay)) return;
        // The interval counts from the end of one check to the start of the next.
        do {
            check_once();
        } while (wait_unless_stopped(interval));
    });
}

bool Updater::wait_unless_stopped(std::chrono::seconds delay) {
    std::unique_lock held(thread_mutex_);
    // The condition is tested before the first wait too, so a stop that came during a check is
    // seen at once, and a spurious wake-up does not shorten the delay.
    wake_.wait_for(held, delay, [this] { return stopping_.load(); });
    return !stopping_;
}

void Updater::stop() {
    {
        std::lock_guard held(thread_mutex_);
        // Set under the mutex the waiting thread holds while testing it, so the wake-up cannot
        // fall between its test and its sleep. It must also precede ending the children:
        // `run_python` then reports a stop, not a failed tool.
        stopping_ = true;
    }
    wake_.notify_all();
    // The thread sees its Python end at once and starts no other.
    children_->end_all();
    // The mutex is free again by now, as the thread needs it to leave its wait. A thread cannot
    // join itself, hence the id test; a repeated call finds nothing left to join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace velunor::updater
