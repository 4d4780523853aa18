#include "converter/libreoffice_runner.h"

#include <signal.h>

#include <algorithm>
#include <array>

#include "converter/catalogue.h"
#include "core/percent.h"
#include "core/process.h"
#include "core/text.h"

namespace velunor::converter {

namespace fs = std::filesystem;

namespace {

/// Holds the office turn for one run and gives it back on every way out.
class OfficeTurn {
  public:
    explicit OfficeTurn(OfficeLock& lock) : lock_(lock) {}
    ~OfficeTurn() { lock_.release(); }
    OfficeTurn(const OfficeTurn&) = delete;
    OfficeTurn& operator=(const OfficeTurn&) = delete;

  private:
    OfficeLock& lock_;
};

void move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    // The output folder may lie on another file system than the work folder.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::remove(from, ec);
}

struct OfficeRun {
    bool ended = false;
    std::string errors;
};

}  // namespace

bool OfficeLock::acquire(const std::function<bool()>& cancelled) {
    std::unique_lock lock(mutex_);
    while (true) {
        if (cancelled && cancelled()) return false;
        if (!held_) {
            held_ = true;
            return true;
        }
        // A wake is not needed for correctness: the cancel test is asked again soon.
        turn_.wait_for(lock, std::chrono::milliseconds(200));
    }
}

void OfficeLock::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    turn_.notify_all();
}

void OfficeLock::wake() {
    { std::lock_guard lock(mutex_); }
    turn_.notify_all();
}

std::string file_uri(const fs::path& path) {
    return "file://" + percent_encode(path.string(), "/");
}

std::vector<std::string> libreoffice_command(const fs::path& soffice, const fs::path& profile,
                                             std::string_view category, std::string_view target,
                                             const fs::path& result_folder,
                                             const fs::path& source) {
    std::vector<std::string> command = {soffice.string(),
                                        "-env:UserInstallation=" + file_uri(profile), "--headless",
                                        "--norestore"};
    static constexpr std::array<std::string_view, 6> text_targets = {"docx", "doc", "odt",
                                                                     "rtf",  "txt", "html"};
    // Without the import filter LibreOffice opens a PDF as a drawing.
    if (category == "pdf" &&
        std::find(text_targets.begin(), text_targets.end(), target) != text_targets.end()) {
        command.push_back("--infilter=writer_pdf_import");
    }
    command.insert(command.end(), {"--convert-to", lo_convert_to(category, target), "--outdir",
                                   result_folder.string(), source.string()});
    return command;
}

std::string office_failure(std::string_view error_output) {
    std::string text = trim(error_output);
    if (text.empty()) return "Konvertierung fehlgeschlagen";
    return "Konvertierung fehlgeschlagen: " + cut_code_points(text, 200);
}

void run_libreoffice(TaskRun& run, std::string_view category, const fs::path& out_path,
                     const OfficeSetup& setup) {
    std::optional<fs::path> soffice = setup.soffice ? setup.soffice() : std::nullopt;
    if (!soffice) {
        throw ConversionError(
            "LibreOffice ist nicht installiert (für Dokument-Konvertierung nötig)");
    }
    const fs::path result_folder = run.source().parent_path() / "out";
    fs::create_directories(result_folder);
    std::error_code ec;
    fs::path profile = fs::absolute(setup.profile, ec);
    if (ec) profile = setup.profile;

    SpawnOptions options;
    options.argv =
        libreoffice_command(*soffice, profile, category, run.target(), result_folder, run.source());
    options.children = setup.children;

    OfficeRun office;
    {
        if (!setup.lock->acquire([&run] { return run.cancelled(); })) return;
        OfficeTurn turn(*setup.lock);
        if (run.cancelled()) return;
        run.set_progress(30);

        Process process = Process::spawn(options);
        ProcessRegistration registration(run, process);
        if (!registration.attached()) {
            process.kill_group(SIGKILL);
            process.wait();
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + setup.time_limit;
        office.ended = process.read_lines(
            nullptr,
            [&office](std::string_view line) {
                // Only the head of the error output is ever shown.
                if (office.errors.size() < 65536) office.errors.append(line).append("\n");
            },
            deadline);
        registration.release();
        if (office.ended) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            office.ended =
                process.wait_for(std::max(left, std::chrono::milliseconds(0))).has_value();
        }
        if (!office.ended) {
            process.kill_group(SIGKILL);
            process.wait();
            if (run.cancelled()) return;
            throw ConversionError("LibreOffice hat zu lange gebraucht");
        }
    }
    if (run.cancelled()) return;

    // LibreOffice's exit status says nothing reliable: a result file is success.
    std::optional<fs::path> result;
    for (const auto& entry : fs::directory_iterator(result_folder, ec)) {
        std::error_code type_ec;
        if (entry.is_regular_file(type_ec)) {
            result = entry.path();
            break;
        }
    }
    if (!result) throw ConversionError(office_failure(office.errors));
    move_file(*result, out_path);
}

}  // namespace velunor::converter
