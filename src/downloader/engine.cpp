/*
 * Runs yt-dlp as a child process and turns its output into progress events, a final JSON record
 * and an error text. Options become command-line arguments, a prepared or a fresh process takes
 * them, and one reader follows either kind to its end. A layer above repeats a failed call with
 * browser cookies when the error points to a missing login. The progress templates and the line
 * parsers depend on each other, so a change to one needs the other. The probe starts the engine
 * with the same environment and arguments but only asks it about itself.
 */
#include "downloader/engine.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cmath>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "downloader/warm_engine.h"
#include "security/limits.h"

namespace velunor::downloader {

namespace {

using namespace std::chrono_literals;

// 2^53: above it a double skips whole numbers, and far above it lies the end of
// the integer types the values are stored in.
constexpr double LARGEST_ENGINE_NUMBER = 9007199254740992.0;

// A missing key, a null and a value of another type all count as no text, so callers need no check
// of their own.
std::optional<std::string> text(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Prints two JSON objects on one line behind "[dl] ", with a single blank between them;
// `parse_progress_line` relies on the prefix and on that "} {" seam.
constexpr const char* PROGRESS_TEMPLATE =
    "download:[dl] %(progress.{status,downloaded_bytes,total_bytes,total_bytes_estimate,"
    "fragment_index,fragment_count,speed,eta,filename})j %(info.{vcodec,acodec})j";
// `follow` looks for these lines on standard error, while the "[dl]" lines are expected on
// standard output.
constexpr const char* POSTPROCESS_TEMPLATE = "postprocess:[pp] %(progress.{status,postprocessor})j";

/// The text of a failed call: the engine's ERROR lines, else its last words.
std::string failure_text(const std::vector<std::string>& stderr_lines, int exit_code) {
    std::string errors;
    for (const auto& line : stderr_lines) {
        if (line.find("ERROR:") != std::string::npos) {
            if (!errors.empty()) errors += "\n";
            errors += line;
        }
    }
    if (!errors.empty()) return errors;
    // Without an ERROR line the last line that says something has to do; a blank line or a
    // post-processing report would tell the user nothing.
    for (auto it = stderr_lines.rbegin(); it != stderr_lines.rend(); ++it) {
        if (!trim(*it).empty() && it->rfind("[pp]", 0) != 0) return *it;
    }
    return fmt::format("Die Download-Engine hat mit Code {} aufgehört", exit_code);
}

}  // namespace

// Unreadable text gives a discarded value instead of an exception, so callers have to test the
// result before use. For example {"eta":NaN,"title":"NaN"} is read as {"eta":null,"title":"NaN"},
// because the words are replaced outside strings only.
nlohmann::json parse_engine_json(std::string_view text) {
    // Python writes a number that is none as the bare words NaN, Infinity and
    // -Infinity, which JSON does not know and which would sink the whole record.
    std::string clean;
    clean.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            clean += c;
            // The character after a backslash is copied along with it, so an escaped quote does
            // not end the string early.
            if (c == '\\' && i + 1 < text.size())
                clean += text[++i];
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        std::string_view rest = text.substr(i);
        std::size_t word = rest.starts_with("NaN")         ? 3
                           : rest.starts_with("Infinity")  ? 8
                           : rest.starts_with("-Infinity") ? 9
                                                           : 0;
        if (word) {
            clean += "null";
            // The loop's own increment takes the last letter: "-Infinity" found at 5 sets i to 13,
            // and the next round starts at 14.
            i += word - 1;
        } else {
            clean += c;
        }
    }
    return nlohmann::json::parse(clean, nullptr, false);
}

// Negative, non-finite and overly large values count as unknown, just like a missing key or null;
// 0 is a valid number and is kept.
std::optional<double> engine_number(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    double value = it->get<double>();
    if (!std::isfinite(value) || value < 0 || value > LARGEST_ENGINE_NUMBER) return std::nullopt;
    return value;
}

// Builds the environment that a fresh call and the probe share, so the probe sees the engine as a
// download does. The command line is left to the caller.
SpawnOptions engine_spawn_options(const EngineSetup& setup) {
    SpawnOptions spawn;
    // Python buffers its output when it writes to a pipe; without this, progress lines would
    // arrive late and in lumps.
    spawn.env = {{"PYTHONUNBUFFERED", "1"}};
    if (!setup.pycache.empty())
        spawn.env.emplace_back("PYTHONPYCACHEPREFIX", setup.pycache.string());
    if (!setup.pythonpath.empty()) spawn.env.emplace_back("PYTHONPATH", setup.pythonpath);
    if (setup.deno_dir) spawn.env.emplace_back("DENO_DIR", setup.deno_dir->string());
    spawn.children = setup.children;
    return spawn;
}

namespace {

// Keeps empty lines but adds none after a final line break: "a\n\nb\n" gives "a", "" and "b", and
// an empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Sets the engine up with the call's options (its own option parser turns them into
// its parameters) and reports on itself as one JSON line.
constexpr const char* PROBE = R"PY(import json, os, sys
import yt_dlp
from yt_dlp.version import __version__
opts = yt_dlp.parse_options(json.loads(sys.argv[1])).ydl_opts
opts['quiet'] = True
runtimes = {}
with yt_dlp.YoutubeDL(opts) as ydl:
    for name, runtime in ydl._js_runtimes.items():
        info = runtime.info if runtime else None
        runtimes[name] = info.version if info and info.supported else ''
try:
    import yt_dlp_ejs.yt.solver
    solver = {'version': yt_dlp_ejs.version, 'source': 'package', 'core': len(yt_dlp_ejs.yt.solver.core() or '')}
except ImportError:
    from yt_dlp.extractor.youtube.jsc._builtin import vendor
    solver = {'version': vendor.VERSION, 'source': 'builtin', 'core': len(vendor.load_script('yt.solver.core.js') or '')}
print(json.dumps({'version': __version__, 'location': os.path.dirname(yt_dlp.__file__),
                  'runtimes': runtimes, 'solver': solver}))
)PY";

}  // namespace

// Collects what holds for every call under this configuration; format, file name and playlist
// choices are left at their defaults for the caller to set. The extractor list and the size,
// playlist and duration limits apply in server mode only.
EngineOptions base_options(const Config& config) {
    EngineOptions o;
    o.ffmpeg_location = config.ffmpeg;
    o.deno = config.deno;
    // Node is looked for only when no Deno is configured, matching the order in
    // `engine_arguments`, where Deno wins.
    o.node = !config.deno && which("node").has_value();
    if (config.mode == Mode::Server) {
        o.allowed_extractors = config.services.allowed_extractors;
        o.max_filesize = MAX_FILESIZE;
        o.playlistend = MAX_PLAYLIST;
        o.max_duration_s = MAX_DURATION_S;
    }
    // A missing key, a value that is not a string and an empty string all mean "not set", so no
    // empty cookie argument reaches the engine.
    auto setting = [&](const char* key) -> std::optional<std::string> {
        auto it = config.settings.find(key);
        if (it == config.settings.end() || !it->is_string() || it->get<std::string>().empty()) {
            return std::nullopt;
        }
        return it->get<std::string>();
    };
    o.cookies_from_browser = setting("cookies_from_browser");
    o.cookie_file = setting("cookies_file");
    return o;
}

// Translates the options into yt-dlp's command line, without the address, which `run_engine`
// appends last. "--ignore-config" keeps a configuration file on the machine from changing the
// call, and "-J" asks for the record that `follow` picks up as the result.
std::vector<std::string> engine_arguments(const EngineOptions& o, EngineCall call) {
    std::vector<std::string> a = {"--ignore-config",
                                  "--color",
                                  "never",
                                  "--socket-timeout",
                                  "30",
                                  "--no-playlist",
                                  "--windows-filenames",
                                  "--continue",
                                  "-R",
                                  "10",
                                  "--fragment-retries",
                                  "10",
                                  "-J"};
    if (o.ffmpeg_location) a.insert(a.end(), {"--ffmpeg-location", o.ffmpeg_location->string()});
    if (o.deno)
        a.insert(a.end(), {"--js-runtimes", "deno:" + o.deno->string()});
    else if (o.node)
        a.insert(a.end(), {"--js-runtimes", "node"});
    if (!o.allowed_extractors.empty()) {
        std::string joined;
        for (const auto& e : o.allowed_extractors) joined += (joined.empty() ? "" : ",") + e;
        a.insert(a.end(), {"--use-extractors", joined});
    }
    if (o.max_filesize) a.insert(a.end(), {"--max-filesize", std::to_string(*o.max_filesize)});
    if (o.playlistend) a.insert(a.end(), {"--playlist-end", std::to_string(*o.playlistend)});
    // The question mark lets a video of unknown duration through; without it yt-dlp would reject
    // every entry that states none.
    if (o.max_duration_s)
        a.insert(a.end(), {"--match-filters", fmt::format("duration<=?{}", *o.max_duration_s)});
    if (o.cookies_from_browser)
        a.insert(a.end(), {"--cookies-from-browser", *o.cookies_from_browser});
    if (o.cookie_file) a.insert(a.end(), {"--cookies", *o.cookie_file});

    // A resolve call ends here, so format, audio and thumbnail options have no effect on it even
    // when they are set.
    if (call == EngineCall::Resolve) {
        a.push_back("--skip-download");
        if (o.flat_playlist) a.push_back("--flat-playlist");
        // After "--no-playlist": the later of the two wins.
        if (o.whole_playlist) a.push_back("--yes-playlist");
        return a;
    }
    // "-J" alone only simulates and silences the output: "--no-simulate" makes the engine download
    // all the same, and "--progress" brings the progress lines back. "--newline" puts each report
    // on a line of its own, which the line reader needs.
    a.insert(a.end(), {"--no-simulate", "--progress", "--newline", "--progress-template",
                       PROGRESS_TEMPLATE, "--progress-template", POSTPROCESS_TEMPLATE});
    if (!o.outtmpl.empty()) a.insert(a.end(), {"-o", o.outtmpl});
    if (!o.format.empty()) a.insert(a.end(), {"-f", o.format});
    if (!o.format_sort.empty()) {
        std::string joined;
        for (const auto& s : o.format_sort) joined += (joined.empty() ? "" : ",") + s;
        a.insert(a.end(), {"-S", joined});
    }
    if (o.merge_output_format) a.insert(a.end(), {"--merge-output-format", *o.merge_output_format});
    if (o.extract_audio_codec) {
        // On yt-dlp's quality scale 0 is the best, so a caller that names no quality gets the
        // highest.
        a.insert(a.end(), {"-x", "--audio-format", *o.extract_audio_codec, "--audio-quality",
                           o.extract_audio_quality.value_or("0")});
    }
    if (o.write_thumbnail) a.push_back("--write-thumbnail");
    if (o.add_metadata) a.push_back("--embed-metadata");
    if (o.embed_thumbnail) a.push_back("--embed-thumbnail");
    return a;
}

// Returns nothing for a line that is no progress report or whose first object cannot be read;
// single fields that are missing or unusable just stay empty.
std::optional<Progress> parse_progress_line(std::string_view line) {
    if (line.rfind("[dl] ", 0) != 0) return std::nullopt;
    line.remove_prefix(5);
    // In {"eta":3} {"vcodec":"none"} the seam is at 8: the first object is the 9 characters up to
    // and including the brace, and the second begins at 10.
    std::size_t split = line.find("} {");
    std::string_view first = split == std::string_view::npos ? line : line.substr(0, split + 1);
    auto progress = parse_engine_json(first);
    if (!progress.is_object()) return std::nullopt;
    Progress p;
    const std::string state = text(progress, "status").value_or("");
    p.status = state == "downloading" ? ProgressState::Downloading
               : state == "finished"  ? ProgressState::Finished
                                      : ProgressState::Other;
    p.downloaded_bytes = engine_number(progress, "downloaded_bytes");
    p.total_bytes = engine_number(progress, "total_bytes");
    p.total_bytes_estimate = engine_number(progress, "total_bytes_estimate");
    p.fragment_index = engine_number(progress, "fragment_index");
    p.fragment_count = engine_number(progress, "fragment_count");
    p.speed = engine_number(progress, "speed");
    p.eta = engine_number(progress, "eta");
    p.filename = text(progress, "filename").value_or("");
    if (split != std::string_view::npos) {
        // The codecs are an extra: when the second object cannot be read, the progress itself
        // still counts.
        auto info = parse_engine_json(line.substr(split + 2));
        if (info.is_object()) {
            p.vcodec = text(info, "vcodec");
            p.acodec = text(info, "acodec");
        }
    }
    return p;
}

std::optional<PostProcess> parse_postprocess_line(std::string_view line) {
    if (line.rfind("[pp] ", 0) != 0) return std::nullopt;
    auto j = parse_engine_json(line.substr(5));
    if (!j.is_object()) return std::nullopt;
    // Only the start of a step is told apart; every other status, a missing one included, becomes
    // Other.
    return PostProcess{text(j, "status") == "started" ? StepState::Started : StepState::Other,
                       text(j, "postprocessor").value_or("")};
}

namespace {

/// Follows one call to its end; `Child` is a `Process` or a `WarmCall`.
template <class Child>
EngineOutcome follow(Child& child, const EngineEvents& events) {
    EngineOutcome out;
    std::string last_record;
    std::vector<std::string> stderr_lines;
    bool stop_seen = false;
    // Remembers the first yes: after that `events.stop` is not asked again, so a stop cannot be
    // taken back halfway, and the line handlers pass on no more events.
    auto want_stop = [&] {
        if (!stop_seen && events.stop && events.stop()) stop_seen = true;
        return stop_seen;
    };
    auto on_stdout = [&](std::string_view line) {
        if (auto p = parse_progress_line(line)) {
            // Noted even after a stop was asked for, so the outcome still names the files that
            // were completed. Video and audio fetched separately each report a file of their own.
            if (p->status == ProgressState::Finished && !p->filename.empty())
                out.finished_files.push_back(p->filename);
            if (!want_stop() && events.progress) events.progress(*p);
        } else if (!line.empty() && (line.front() == '{' || line == "null")) {
            // A later record replaces an earlier one. "null" is taken too, as it is what the
            // engine prints when it has no information to give.
            last_record = std::string(line);
        }
    };
    auto on_stderr = [&](std::string_view line) {
        if (auto pp = parse_postprocess_line(line)) {
            if (pp->status == StepState::Started) out.postprocessing_started = true;
            if (!want_stop() && events.postprocess) events.postprocess(*pp);
            return;
        }
        // Bounds the memory a talkative engine can use: the oldest line goes first, and at most
        // 201 are held. The newest matter most, since `failure_text` falls back on the last words.
        if (stderr_lines.size() > 200) stderr_lines.erase(stderr_lines.begin());
        stderr_lines.emplace_back(line);
    };

    bool finished =
        child.read_lines(on_stdout, on_stderr, std::nullopt, [&] { return !want_stop(); });
    if (!finished) {
        // The interrupt gives the engine up to 3 seconds to end in order before the kill. Both
        // signals go to the group, not just to the engine's own process, and the final wait
        // collects the child in either case.
        child.kill_group(SIGINT);
        if (!child.wait_for(3s)) child.kill_group(SIGKILL);
        child.wait();
        out.stopped = true;
        return out;
    }
    int code = child.wait();
    if (!last_record.empty()) out.info = parse_engine_json(last_record);
    // An unreadable record is treated like none at all, which makes the call fail below even with
    // exit code 0.
    if (out.info.is_discarded()) out.info = nullptr;
    // Asked once more because a stop may come after the last line of output; the call then counts
    // as stopped, neither as done nor as failed.
    if (want_stop()) {
        out.stopped = true;
        return out;
    }
    // The exit code alone is not enough: a run that ends with 0 but prints "null" has nothing to
    // hand on.
    out.ok = code == 0 && !out.info.is_null();
    if (!out.ok) out.error = failure_text(stderr_lines, code);
    return out;
}

}  // namespace

// A call that fails after its start is reported in the outcome's `error`; a fresh process that
// cannot be started throws a runtime_error instead.
EngineOutcome run_engine(const EngineSetup& setup, const EngineOptions& options,
                         const std::string& url, EngineCall call, const EngineEvents& events) {
    std::vector<std::string> args = engine_arguments(options, call);
    // After "--" yt-dlp reads no more options, so an address that begins with a dash is still
    // taken as an address.
    args.insert(args.end(), {"--", url});

    // The prepared engine is only a shortcut: when it throws or has no call to offer, the same
    // arguments go to a fresh process below.
    if (setup.warm) {
        std::optional<WarmCall> warm = [&]() -> std::optional<WarmCall> {
            try {
                return setup.warm->start(setup, args, call, events.stop);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }();
        if (warm) return follow(*warm, events);
    }
    Process child = [&] {
        try {
            SpawnOptions spawn = engine_spawn_options(setup);
            spawn.argv = {setup.python, "-m", "yt_dlp"};
            spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
            return Process::spawn(spawn);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("Die Download-Engine lässt sich nicht starten: ") +
                                     e.what());
        }
    }();
    return follow(child, events);
}

// Searches for the hints as plain parts of the text, whatever its case. New hints have to be in
// lower case, since the message is lowered before the comparison.
bool needs_login(std::string_view raw) {
    static const char* hints[] = {
        "sign in",    "login",      "log in",  "cookies",        "empty media response",
        "rate-limit", "rate limit", "private", "age-restricted", "confirm your age"};
    std::string lower = to_lower_ascii(raw);
    for (const char* h : hints) {
        if (lower.find(h) != std::string::npos) return true;
    }
    return false;
}

ProcessEngine::ProcessEngine(EngineSetup setup, LoginFallback fallback)
    : setup_(std::move(setup)), fallback_(fallback) {
    // Uses the member, not the parameter, which has been moved from by now.
    if (setup_.warm) setup_.warm->expect(setup_);
}

// Runs the call once as asked and, only if it failed for want of a login, once more per browser
// with that browser's cookies, until one succeeds or is stopped. Each try is a complete run, so
// `events` can see progress start over.
EngineOutcome extract(const EngineSetup& setup, const EngineOptions& options,
                      const std::string& url, EngineCall call, LoginFallback fallback,
                      const EngineEvents& events) {
    EngineOutcome first = run_engine(setup, options, url, call, events);
    // A cookie source that is already set rules out the retries, so the user's own choice is not
    // overridden by another browser.
    if (first.ok || first.stopped || fallback == LoginFallback::Off ||
        options.has_cookie_source() || !needs_login(first.error)) {
        return first;
    }
    for (const auto& browser : BROWSERS) {
        EngineOptions with = options;
        with.cookies_from_browser = browser;
        EngineOutcome again = run_engine(setup, with, url, call, events);
        if (again.ok || again.stopped) return again;
    }
    // The first error describes the actual problem; a later one may only say that the cookies of
    // some browser could not be found.
    return first;
}

// Turns the engine's raw error into the text for the user. The cases are tried in order: a login
// hint beats a missing audio track, and the advice to restart for an update is added only when
// neither applies.
std::string clean_error(std::string_view raw, EngineUpdate update) {
    std::string t;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Drops terminal colour codes, an escape character followed by "[", digits or semicolons
        // and "m", such as "[0;31m". A sequence that ends in any other way is copied unchanged.
        if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < raw.size() &&
                   (std::isdigit(static_cast<unsigned char>(raw[j])) || raw[j] == ';'))
                ++j;
            if (j < raw.size() && raw[j] == 'm') {
                i = j;
                continue;
            }
        }
        t += raw[i];
    }
    // Removes every occurrence, not just a leading one, because `failure_text` may have joined
    // several ERROR lines.
    for (std::size_t at; (at = t.find("ERROR: ")) != std::string::npos;) t.erase(at, 7);
    t = trim(t);

    if (needs_login(raw)) {
        t = "Beitrag ist privat oder die Plattform verlangt eine Anmeldung. Im Browser (Firefox, "
            "Chrome, "
            "Brave, Edge oder Safari) bei der Plattform einloggen und erneut versuchen.";
    } else if (t.find("audio codec") != std::string::npos ||
               t.find("does not contain any audio") != std::string::npos ||
               to_lower_ascii(t).find("no audio") != std::string::npos) {
        t = "Dieses Video hat keine Tonspur – bitte als „Video“ herunterladen.";
    } else if (update == EngineUpdate::Pending) {
        // Cutting to 300 first leaves room for the 77 characters of the hint, so the final limit
        // of 400 cannot cut it off.
        t = cut_code_points(t, 300) +
            " – Ein Update ist bereits geladen: Programm neu starten und erneut versuchen.";
    }
    return cut_code_points(t, 400);
}

// Gives the message for a video that is too long, or nothing when it may pass. An unknown duration
// and one exactly at the limit pass, as they do in the engine's own "duration<=?" filter.
std::optional<std::string> duration_filter(std::optional<double> duration) {
    if (duration && *duration != 0 && *duration > MAX_DURATION_S) {
        return fmt::format(
            "Auf der Website gehen höchstens {} Stunden Länge – dafür das Programm nutzen.",
            MAX_DURATION_S / 3600);
    }
    return std::nullopt;
}

// Starts Python with the probe script, handing it the resolve arguments as one JSON text, and
// reads its report. Throws when the script fails, runs out of time or prints no JSON object.
EngineReport probe_engine(const EngineSetup& setup, const EngineOptions& options,
                          std::chrono::milliseconds timeout) {
    SpawnOptions spawn = engine_spawn_options(setup);
    spawn.argv = {setup.python, "-c", PROBE,
                  nlohmann::json(engine_arguments(options, EngineCall::Resolve)).dump()};
    RunResult run = run_process(spawn, timeout);
    nlohmann::json doc;
    for (const std::string& line : split_lines(run.out)) {
        // Other output may surround the report, so only lines that begin with a brace are tried,
        // and the last of them counts.
        if (!line.empty() && line.front() == '{') doc = nlohmann::json::parse(line, nullptr, false);
    }
    if (run.exit_code != 0 || !doc.is_object()) {
        std::vector<std::string> err = split_lines(run.err);
        throw std::runtime_error(run.timed_out ? std::string("Die Download-Engine antwortet nicht")
                                               : failure_text(err, run.exit_code));
    }
    EngineReport r;
    r.version = doc.value("version", "");
    r.location = doc.value("location", "");
    if (doc.contains("runtimes") && doc["runtimes"].is_object()) {
        for (auto& [name, version] : doc["runtimes"].items()) {
            // An empty version marks a runtime the engine knows by name but cannot use, because it
            // was not found or is not supported.
            r.runtimes.emplace_back(name, version.is_string() ? version.get<std::string>() : "");
        }
    }
    // Without a "solver" entry an empty object stands in, so the reads below fall back to their
    // defaults. The const reference keeps the temporary alive until the function ends.
    const nlohmann::json& solver =
        doc.contains("solver") ? doc["solver"] : nlohmann::json::object();
    r.solver_version = solver.value("version", "");
    r.solver_source = solver.value("source", "");
    // The script reports the length of the solver's core text, so 0 means that no core script was
    // loaded.
    r.solver_core_size = solver.value("core", std::size_t{0});
    return r;
}

}  // namespace velunor::downloader
