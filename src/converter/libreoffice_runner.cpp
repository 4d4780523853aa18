#include "converter/libreoffice_runner.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>

#include "converter/catalogue.h"
#include "core/files.h"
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

/// Runs one program of a task to its end within `time_limit`, its error output
/// kept in `errors`. False when the task was cancelled; ConversionError naming
/// `tool` when it took too long.
bool run_program(TaskRun& run, SpawnOptions options, std::chrono::seconds time_limit,
                 std::string_view tool, std::string& errors) {
    Process process = Process::spawn(options);
    ProcessRegistration registration(run, process);
    if (!registration.attached()) {
        process.kill_group(SIGKILL);
        process.wait();
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + time_limit;
    bool ended = process.read_lines(
        nullptr,
        [&errors](std::string_view line) {
            // Only the head of the error output is ever shown.
            if (errors.size() < 65536) errors.append(line).append("\n");
        },
        deadline);
    registration.release();
    if (ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ended = process.wait_for(std::max(left, std::chrono::milliseconds(0))).has_value();
    }
    if (!ended) {
        process.kill_group(SIGKILL);
        process.wait();
        if (run.cancelled()) return false;
        throw ConversionError(std::string(tool) + " hat zu lange gebraucht");
    }
    return !run.cancelled();
}

bool has_text(const fs::path& file) {
    std::optional<std::string> text = read_file(file);
    return text && !trim(*text).empty();
}

/// PDF to text with poppler's tool, made for it: LibreOffice imports a PDF as a
/// drawing and its text export of that is empty.
void run_pdftotext(TaskRun& run, const fs::path& program, const fs::path& out_path,
                   const OfficeSetup& setup) {
    SpawnOptions options;
    options.argv = {program.string(),      "-enc",           "UTF-8", "-q",
                    run.source().string(), out_path.string()};
    options.children = setup.children;
    run.set_progress(30);
    std::string errors;
    if (!run_program(run, options, setup.time_limit, "pdftotext", errors)) return;
    std::error_code ec;
    if (!fs::is_regular_file(out_path, ec)) throw ConversionError(office_failure(errors));
    if (!has_text(out_path)) {
        throw ConversionError(
            "Die PDF-Datei enthält keinen lesbaren Text (etwa ein gescanntes Bild)");
    }
}

}  // namespace

void check_document(const fs::path& source) {
    std::error_code ec;
    auto size = fs::file_size(source, ec);
    if (ec || size == 0) throw ConversionError("Die Datei ist leer");
    std::string ext = to_lower_ascii(source.extension().string());
    // Formats with a fixed signature: a file without it would only be imported as
    // plain text, and its bytes would come out as a "document".
    static const std::pair<std::string_view, std::string_view> signatures[] = {
        {".docx", "PK\x03\x04"},
        {".xlsx", "PK\x03\x04"},
        {".pptx", "PK\x03\x04"},
        {".odt", "PK\x03\x04"},
        {".ods", "PK\x03\x04"},
        {".odp", "PK\x03\x04"},
        {".pages", "PK\x03\x04"},
        {".numbers", "PK\x03\x04"},
        {".key", "PK\x03\x04"},
        {".doc", "\xD0\xCF\x11\xE0"},
        {".xls", "\xD0\xCF\x11\xE0"},
        {".ppt", "\xD0\xCF\x11\xE0"},
        {".pdf", "%PDF-"},
        {".rtf", "{\\rtf"},
    };
    for (const auto& [suffix, signature] : signatures) {
        if (ext != suffix) continue;
        std::ifstream in(source, std::ios::binary);
        std::string head(signature.size(), '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        // A PDF may carry a few bytes of junk before its signature.
        if (suffix == ".pdf") {
            std::string start(1024, '\0');
            std::ifstream again(source, std::ios::binary);
            again.read(start.data(), static_cast<std::streamsize>(start.size()));
            start.resize(static_cast<std::size_t>(again.gcount()));
            if (start.find(signature) != std::string::npos) return;
        } else if (in.gcount() == static_cast<std::streamsize>(head.size()) && head == signature) {
            return;
        }
        std::string name = ext.substr(1);
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        throw ConversionError("Die Datei ist beschädigt oder kein gültiges " + name + "-Dokument");
    }
}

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
    check_document(run.source());
    if (category == "pdf" && run.target() == "txt") {
        if (std::optional<fs::path> pdftotext = which("pdftotext")) {
            run_pdftotext(run, *pdftotext, out_path, setup);
            return;
        }
    }
    std::optional<fs::path> soffice = setup.soffice ? setup.soffice() : std::nullopt;
    if (!soffice) {
        throw ConversionError(
            "LibreOffice ist nicht installiert (für Dokument-Konvertierung nötig)");
    }
    const fs::path result_folder = run.source().parent_path() / "out";
    // A retry runs in the failed run's folder: its leftovers must never pass for a result.
    remove_quietly(result_folder);
    fs::create_directories(result_folder);
    std::error_code ec;
    fs::path profile = fs::absolute(setup.profile, ec);
    if (ec) profile = setup.profile;

    std::string errors;
    bool warm = false;
    if (setup.workers && runs_warm(category)) {
        OfficeRequest request = office_request(category, run.target(), run.source(), result_folder);
        switch (setup.workers->convert(run, *soffice, request, setup.time_limit)) {
            case WarmOutcome::Cancelled:
                return;
            case WarmOutcome::Converted:
                warm = true;
                break;
            case WarmOutcome::Cold:
                // Whatever a worker left half-written must not pass for the cold result.
                remove_quietly(result_folder);
                fs::create_directories(result_folder);
                break;
        }
    }

    SpawnOptions options;
    options.argv =
        libreoffice_command(*soffice, profile, category, run.target(), result_folder, run.source());
    options.children = setup.children;

    if (!warm) {
        if (!setup.lock->acquire([&run] { return run.cancelled(); })) return;
        OfficeTurn turn(*setup.lock);
        if (run.cancelled()) return;
        run.set_progress(30);
        if (!run_program(run, options, setup.time_limit, "LibreOffice", errors)) return;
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
    if (!result) throw ConversionError(office_failure(errors));
    // An empty result (or a text without any) is a failure, never a finished task.
    if (fs::file_size(*result, ec) == 0 || ec) throw ConversionError(office_failure(errors));
    if (run.target() == "txt" && !has_text(*result)) {
        throw ConversionError("Das Dokument enthält keinen Text");
    }
    move_file(*result, out_path);
}

}  // namespace velunor::converter
