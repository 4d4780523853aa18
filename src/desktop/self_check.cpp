/*
 * Tests a running server end to end: its configuration, the download engine, an audio download,
 * the package index, a video download and a set of conversions. The steps run in a fixed order on
 * one object that gathers the log lines, and the first failure ends the run by an exception. That
 * exception becomes the last line and exit code 1. The order matters, because the conversions need
 * the MP3 that the audio download left in the output folder. Lines are echoed as they arise, but
 * the result file is written only after the run.
 */
#include "desktop/self_check.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "app/application.h"
#include "converter/converter.h"
#include "core/config.h"
#include "core/process.h"
#include "http/local_client.h"

namespace velunor::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

/// A failed step: its message becomes the "FEHLER: " line.
struct StepFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ends the whole run, not just the step: nothing catches the exception before `run_self_check`.
// The message is built by the caller even when the condition holds, so its arguments must be valid
// in both cases.
void check(bool ok, const std::string& message) {
    if (!ok) throw StepFailure(message);
}

// One run of the check. It keeps a reference to the setup, which must therefore outlive it, and
// owns the temporary folder, which the destructor removes after a failed run too.
class SelfCheck {
  public:
    SelfCheck(const SelfCheckSetup& setup, const std::function<void(const std::string&)>& echo)
        : s_(setup), echo_(echo) {}

    void log(std::string line) {
        // The echo comes first, because the next statement moves the text out of `line`.
        if (echo_) echo_(line);
        lines_.push_back(std::move(line));
    }
    // Leaves the object without its lines, so it is called once, after the last `log`.
    std::vector<std::string> take_lines() { return std::move(lines_); }

    /// One call of the server as the interface makes it; the answer must be a success.
    ordered_json call(const std::string& path, const std::optional<json>& body = std::nullopt) {
        http::LocalAnswer a = http::call_local(
            s_.port, path,
            {{"X-Client-Id", SELF_CHECK_CLIENT}, {"Content-Type", "application/json"}},
            body ? body->dump() : "", std::chrono::seconds(60));
        // Parsed without exceptions, so that an error answer that is not JSON is still reported
        // with its status and the start of its body.
        ordered_json doc = ordered_json::parse(a.body, nullptr, false);
        if (a.status < 200 || a.status >= 300) {
            // An error answer {"error": "x"} with status 404 ends as "GET <path> antwortet 404:
            // x"; without such a text the first 200 bytes of the body stand in.
            std::string why = doc.is_object() && doc.contains("error") && doc["error"].is_string()
                                  ? doc["error"].get<std::string>()
                                  : a.body.substr(0, 200);
            throw std::runtime_error(
                fmt::format("{} {} antwortet {}: {}", body ? "POST" : "GET", path, a.status, why));
        }
        if (doc.is_discarded()) throw std::runtime_error(path + " antwortet kein JSON");
        return doc;
    }

    void run() {
        ordered_json cfg = call("/api/config");
        // A missing key counts as no ffmpeg. The value is logged before it is checked, so the
        // result shows it in either case.
        bool ffmpeg = cfg.value("ffmpeg", false);
        log(fmt::format("config ok, ffmpeg={}", ffmpeg ? "True" : "False"));
        check(ffmpeg, "ffmpeg fehlt");

        engine_step();

        // The JSON library reads a list of pairs that start with a string as an object, and the
        // inner braces around the single address as an array: {"urls": ["<address>"], "kind":
        // "audio", ...}.
        call("/api/downloads", json{{"urls", {s_.audio_url}},
                                    {"kind", "audio"},
                                    {"fmt", "mp3"},
                                    {"quality", "320"},
                                    {"auto_meta", true}});
        ordered_json audio = wait_for_job(Which::First);
        std::string meta = audio.contains("meta") ? audio["meta"].dump() : "null";
        // Logged before the check, so that the job's own error text stands in the result when the
        // download failed.
        log(fmt::format("download {}: {} {} {}", text(audio, "status"), text(audio, "filename"),
                        meta, text(audio, "error")));
        // This also catches a job that is still running after the last poll, and one that never
        // appeared: its empty object gives the status "".
        check(text(audio, "status") == "done", "Download fehlgeschlagen");
        std::string cover =
            audio.contains("meta") && audio["meta"].is_object() ? text(audio["meta"], "cover") : "";
        // The download alone is not enough: the cover must come from one of these two sources,
        // which shows that the search for song data worked.
        check(cover == "iTunes" || cover == "Deezer",
              "Songdaten/Cover-Suche fehlgeschlagen (HTTPS?)");

        index_step();

        call("/api/downloads",
             json{{"urls", {s_.video_url}}, {"kind", "video"}, {"fmt", "mp4"}, {"quality", "720"}});
        ordered_json video = wait_for_job(Which::Last);
        log(fmt::format("video {}: {} {}", text(video, "status"), text(video, "filename"),
                        text(video, "error")));
        check(text(video, "status") == "done", "Video-Download fehlgeschlagen");

        conversion_steps();
    }

    ~SelfCheck() {
        if (!scratch_.empty()) {
            // Removal errors are swallowed, since an exception must not leave a destructor.
            std::error_code ec;
            fs::remove_all(scratch_, ec);
        }
    }

  private:
    // Picks a job by its place in the list, not by an id: the audio job is read from the front,
    // the video job from the back. This holds only if the list follows the order of submission and
    // the client had no jobs before the run.
    enum class Which { First, Last };

    // Makes a field printable whatever its type: missing or null gives "", a string comes without
    // quotes, and the number 7 gives "7".
    static std::string text(const ordered_json& j, const char* key) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return "";
        return it->is_string() ? it->get<std::string>() : it->dump();
    }

    void engine_step() {
        downloader::EngineReport r = downloader::probe_engine(s_.engine, s_.base_options);
        std::string deno;
        for (const auto& [name, version] : r.runtimes) {
            // An entry with an empty version leaves `deno` empty and so counts as missing, like no
            // entry at all.
            if (name == "deno") deno = version;
        }
        check(!deno.empty(), "Deno fehlt");
        check(r.solver_core_size > 1000,
              "Solver-Skripte fehlen (das Kernskript der Solver-Skripte ist leer oder nicht da)");
        log(fmt::format("Engine {} aus {}, Deno {}, Solver-Skripte {} ({})", r.version, r.location,
                        deno, r.solver_version,
                        r.solver_source == "package" ? "Paket" : "in der Engine"));
    }

    // Waits at most `max_polls` rounds, sleeping before each look, and returns the job as last
    // seen. Running out of rounds is not reported here, so the caller must check the status.
    ordered_json wait_for_job(Which which) {
        ordered_json job = ordered_json::object();
        for (int i = 0; i < s_.max_polls; ++i) {
            std::this_thread::sleep_for(s_.download_poll);
            ordered_json list = call("/api/downloads");
            // An empty list is no failure, as the job may not be listed yet, but it uses up one
            // round.
            if (!list.is_array() || list.empty()) continue;
            job = which == Which::First ? list.front() : list.back();
            std::string status = text(job, "status");
            if (status == "done" || status == "error") break;
        }
        return job;
    }

    void index_step() {
        std::string base = s_.package_index;
        while (!base.empty() && base.back() == '/') base.pop_back();
        HttpRequest request;
        request.url = base + "/" + s_.engine_project + "/json";
        request.timeout = std::chrono::seconds(20);
        request.user_agent = "Velunor-Updater";
        // This request goes out through the setup's own client, not through the server under test.
        HttpResponse r = s_.http->get(request);
        if (!r.ok()) {
            throw std::runtime_error(
                fmt::format("Paketindex antwortet {} für {}", r.status, request.url));
        }
        json doc = json::parse(r.body, nullptr, false);
        std::string version;
        if (doc.is_object() && doc.contains("info") && doc["info"].is_object()) {
            // An answer that is not JSON, one without "info" and one without "version" all leave
            // the text empty and end in the same check below.
            version = doc["info"].value("version", "");
        }
        check(!version.empty(), "Paketindex liefert keine Version der Download-Engine");
        log(fmt::format("Paketindex erreichbar, neueste Engine-Version {}", version));
    }

    void conversion_steps() {
        // Must come before the command line below, which dereferences the optional.
        check(s_.ffmpeg.has_value(), "ffmpeg fehlt");
        std::string pattern = (fs::temp_directory_path() / "velunor-selfcheck-XXXXXX").string();
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and `pattern` holds
        // the real folder name afterwards.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("Temporärer Ordner nicht anlegbar");
        // Set only once the folder exists, so the destructor never acts on the unfilled pattern.
        scratch_ = pattern;
        fs::path test = scratch_ / "test.mp4";
        // ffmpeg generates both inputs itself, a test picture and a 440 Hz tone, so no sample file
        // has to be shipped. Neither source ends on its own; "-t 3" cuts the output at three
        // seconds.
        RunResult made = run_process({.argv = {s_.ffmpeg->string(),
                                               "-loglevel",
                                               "error",
                                               "-f",
                                               "lavfi",
                                               "-i",
                                               "testsrc=size=320x240:rate=25",
                                               "-f",
                                               "lavfi",
                                               "-i",
                                               "sine=frequency=440",
                                               "-t",
                                               "3",
                                               "-c:v",
                                               "libx264",
                                               "-pix_fmt",
                                               "yuv420p",
                                               "-c:a",
                                               "aac",
                                               test.string()}},
                                     std::chrono::seconds(120));
        if (made.timed_out) throw std::runtime_error("ffmpeg braucht für die Testdatei zu lange");
        if (made.exit_code != 0) {
            throw std::runtime_error(fmt::format("ffmpeg konnte die Testdatei nicht erzeugen: {}",
                                                 made.err.substr(0, 300)));
        }
        // Each source sits alone in its folder: a conversion removes that folder when
        // it ends.
        for (const char* target : {"avi", "wmv", "webm", "gif", "mp3"}) {
            fs::path dir = scratch_ / target;
            fs::create_directories(dir);
            fs::copy_file(test, dir / "test.mp4");
            s_.conv->add(SELF_CHECK_CLIENT, "test.mp4", dir / "test.mp4", target, "medium");
        }

        // The sixth conversion starts from the real MP3 of the audio download, so this step cannot
        // run before that one has succeeded.
        std::optional<fs::path> track = find_track();
        check(track.has_value(), fmt::format("Keine MP3-Datei mit „{}“ im Ausgabeordner {}",
                                             s_.track_title, s_.output_dir.string()));
        fs::path dir = scratch_ / "m4a";
        fs::create_directories(dir);
        fs::copy_file(*track, dir / track->filename());
        s_.conv->add(SELF_CHECK_CLIENT, track->filename().string(), dir / track->filename(), "m4a",
                     "high");

        std::vector<converter::Task> tasks;
        // All conversions are queued before this loop, which polls them together and ends early
        // once none is active.
        for (int i = 0; i < s_.max_polls; ++i) {
            std::this_thread::sleep_for(s_.convert_poll);
            tasks = s_.conv->list(SELF_CHECK_CLIENT);
            if (std::none_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.active(); }))
                break;
        }
        bool all_done = true;
        for (const converter::Task& t : tasks) {
            // Every task is logged before the verdict, so one failed conversion does not hide how
            // the others went. A task still active after the last poll is not `Done` and fails the
            // check as well.
            log(fmt::format("convert {} -> {}: {} {}", t.src_name, t.target,
                            converter::status_name(t.status), t.error));
            all_done = all_done && t.status == converter::TaskStatus::Done;
        }
        check(all_done, "Konvertierung fehlgeschlagen");
    }

    /// The downloaded track: the first MP3 (by name) in the output folder whose
    /// name contains the track's title.
    std::optional<fs::path> find_track() const {
        std::vector<fs::path> hits;
        std::error_code ec;
        // With an error code, a folder that cannot be opened gives an empty iteration instead of
        // an exception, and the caller then reports that no track was found.
        for (const auto& entry : fs::directory_iterator(s_.output_dir, ec)) {
            std::string name = entry.path().filename().string();
            // The length test comes before the comparison, because `size() - 4` would wrap around
            // for a shorter name. The match is case-sensitive: "a.MP3" is not taken.
            if (entry.is_regular_file(ec) && name.find(s_.track_title) != std::string::npos &&
                name.size() >= 4 && name.compare(name.size() - 4, 4, ".mp3") == 0) {
                hits.push_back(entry.path());
            }
        }
        if (hits.empty()) return std::nullopt;
        // Directory order is unspecified, so taking the smallest path makes the choice repeatable
        // when several files match.
        return *std::min_element(hits.begin(), hits.end());
    }

    const SelfCheckSetup& s_;
    std::function<void(const std::string&)> echo_;
    std::vector<std::string> lines_;
    fs::path scratch_;
};

}  // namespace

SelfCheckSetup SelfCheckSetup::from(const Config& config, app::Application& application, int port) {
    SelfCheckSetup s;
    s.port = port;
    s.audio_url = config.services.selfcheck_audio_url;
    s.video_url = config.services.selfcheck_video_url;
    s.track_title = config.services.selfcheck_title;
    s.package_index = config.services.package_index;
    s.engine_project = config.services.engine_project;
    s.output_dir = config.output_dir;
    s.ffmpeg = config.ffmpeg;
    s.engine = application.engine_setup();
    s.base_options = downloader::base_options(config);
    // A plain pointer into the application, which must outlive the setup and each run made with
    // it.
    s.conv = &application.conv();
    s.http = std::make_shared<CurlHttpClient>();
    return s;
}

SelfCheckResult run_self_check(const SelfCheckSetup& setup,
                               const std::function<void(const std::string&)>& echo) {
    SelfCheck check(setup, echo);
    SelfCheckResult result;
    try {
        check.run();
        result.exit_code = 0;
    } catch (const std::exception& e) {
        // Failed checks and unexpected exceptions of the steps end alike here. The lines logged
        // before the failure stay and show how far the run came.
        check.log(fmt::format("FEHLER: {}", e.what()));
        result.exit_code = 1;
    }
    result.lines = check.take_lines();
    return result;
}

bool write_result(const fs::path& file, const std::vector<std::string>& lines) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    // Output is buffered, so a write error such as a full disk may show only at the flush; the
    // state is read after it. A file that could not be opened gives false too.
    out.flush();
    return static_cast<bool>(out);
}

int smoke_test(const SelfCheckSetup& setup, const fs::path& result_file) {
    SelfCheckResult r =
        run_self_check(setup, [](const std::string& line) { std::cerr << line << std::endl; });
    // A result that cannot be written counts as a failure even when each step passed, since
    // whoever reads the file would find no valid outcome.
    if (!write_result(result_file, r.lines)) {
        std::cerr << "velunor: Ergebnisdatei " << result_file << " nicht schreibbar" << std::endl;
        return 1;
    }
    return r.exit_code;
}

}  // namespace velunor::desktop
