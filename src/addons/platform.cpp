/*
 * Picks the LibreOffice package for a system and installs it with that system's own tools. Both
 * installers take a ToolRunner, so they deal only in argument lists, time limits and ToolResult
 * values; a timeout or a nonzero exit code becomes a std::runtime_error with a German sentence.
 * ProcessToolRunner starts real child processes and puts them all in one ChildSet, through which
 * `stop` ends them.
 */
#include "addons/platform.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <stdexcept>

#include "core/children.h"
#include "core/process.h"
#include "core/text.h"

namespace velunor::addons {

namespace {

using namespace std::chrono_literals;

constexpr auto ATTACH_TIMEOUT = 300s;
constexpr auto COPY_TIMEOUT = 600s;
constexpr auto DETACH_TIMEOUT = 120s;
constexpr auto MSIEXEC_TIMEOUT = 1800s;

/// The failure of a tool, in German with the tool's last words.
std::string tool_failure(const std::string& tool, const ToolResult& r,
                         std::chrono::seconds timeout) {
    // A timeout comes first because the exit code and the output are not used for it.
    if (r.timed_out)
        return fmt::format("{}: keine Antwort nach {} Sekunden", tool, timeout.count());
    // Trimming before the search matters: "a\nb\n" becomes "a\nb", so the last newline stands
    // before "b" and "b" is quoted. Untrimmed, the final newline would be found and nothing would
    // be left.
    std::string said = trim(r.output);
    std::size_t end = said.rfind('\n');
    if (end != std::string::npos) said = trim(std::string_view(said).substr(end + 1));
    if (said.empty()) return fmt::format("{} ist mit Code {} gescheitert", tool, r.exit_code);
    return fmt::format("{} ist mit Code {} gescheitert: {}", tool, r.exit_code, said);
}

}  // namespace

PlatformInfo PlatformInfo::current() {
    PlatformInfo p;
#if defined(__APPLE__)
    p.system = System::MacOS;
#elif defined(_WIN32)
    p.system = System::Windows;
#endif
    // If uname fails, `machine` stays empty, which package_path treats like any name it does not
    // list.
    struct utsname name {};
    if (::uname(&name) == 0) p.machine = name.machine;
    return p;
}

std::optional<std::string> package_path(const PlatformInfo& platform, const std::string& v) {
    switch (platform.system) {
        case System::MacOS: {
            std::string machine = to_lower_ascii(platform.machine);
            // Both spellings of 64-bit ARM count, in upper or lower case. Every other name, the
            // empty one included, gets the x86_64 image.
            if (machine == "arm64" || machine == "aarch64") {
                return fmt::format("{0}/mac/aarch64/LibreOffice_{0}_MacOS_aarch64.dmg", v);
            }
            return fmt::format("{0}/mac/x86_64/LibreOffice_{0}_MacOS_x86-64.dmg", v);
        }
        case System::Windows:
            return fmt::format("{0}/win/x86_64/LibreOffice_{0}_Win_x86-64.msi", v);
        case System::Other:
            break;
    }
    return std::nullopt;
}

ProcessToolRunner::ProcessToolRunner() : children_(std::make_shared<ChildSet>("addon-tools")) {}

ProcessToolRunner::~ProcessToolRunner() {
    stop();
}

void ProcessToolRunner::stop() noexcept {
    children_->end_all();
}

ToolResult ProcessToolRunner::run(const std::vector<std::string>& argv,
                                  std::chrono::seconds timeout) {
    SpawnOptions options;
    options.argv = argv;
    options.children = children_;
    RunResult r = run_process(options, timeout);
    // Standard error goes last, so the last line quoted by tool_failure comes from there whenever
    // the tool wrote text to it.
    return ToolResult{r.exit_code, r.timed_out, r.out + r.err};
}

void install_disk_image(ToolRunner& tools, const fs::path& image, const fs::path& temp_dir,
                        const fs::path& addon_dir) {
    fs::path mount = temp_dir / "mnt";
    fs::create_directories(mount);
    ToolResult attached = tools.run({"hdiutil", "attach", "-nobrowse", "-readonly", "-noautoopen",
                                     "-mountpoint", mount.string(), image.string()},
                                    ATTACH_TIMEOUT);
    if (attached.timed_out || attached.exit_code != 0) {
        throw std::runtime_error(tool_failure("hdiutil", attached, ATTACH_TIMEOUT));
    }

    // A failed copy is kept as text instead of thrown, so the detach below still runs; the text is
    // thrown at the end.
    std::string failure;
    try {
        std::optional<fs::path> app;
        std::error_code ec;
        // With the error_code overloads an unreadable mount folder ends the loop without an
        // exception, and `app` stays empty as if no application were there.
        for (auto it = fs::directory_iterator(mount, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            if (it->path().filename().string().ends_with(".app")) {
                app = it->path();
                break;
            }
        }
        if (!app) {
            failure = "Kein Programm im Disk-Image gefunden";
        } else {
            ToolResult copied = tools.run(
                {"ditto", app->string(), (addon_dir / "LibreOffice.app").string()}, COPY_TIMEOUT);
            if (copied.timed_out || copied.exit_code != 0) {
                failure = tool_failure("ditto", copied, COPY_TIMEOUT);
            }
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The image is detached in any case; whether that works changes nothing.
    try {
        // Caught on its own, since an exception from here would take the place of the text in
        // `failure`.
        tools.run({"hdiutil", "detach", mount.string(), "-force"}, DETACH_TIMEOUT);
    } catch (const std::exception&) {
    }
    if (!failure.empty()) throw std::runtime_error(failure);
}

void install_msi(ToolRunner& tools, const fs::path& package, const fs::path& addon_dir) {
    ToolResult r =
        tools.run({"msiexec", "/a", package.string(), "/qn", "TARGETDIR=" + addon_dir.string()},
                  MSIEXEC_TIMEOUT);
    // Only a timeout goes through tool_failure; a failing exit is reported by its code alone, so
    // code 1603 reads "msiexec-Fehler 1603".
    if (r.timed_out) throw std::runtime_error(tool_failure("msiexec", r, MSIEXEC_TIMEOUT));
    if (r.exit_code != 0) throw std::runtime_error(fmt::format("msiexec-Fehler {}", r.exit_code));
}

}  // namespace velunor::addons
