#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "converter/office_worker.h"
#include "converter/task_run.h"
#include "core/children.h"

namespace velunor::converter {

/// Lets one LibreOffice run exist at a time in the whole process, whatever the pool
/// size. A task waiting for its turn gives up as soon as it is cancelled, so a
/// cancelled document never starts LibreOffice and frees its pool thread at once.
class OfficeLock {
  public:
    /// Waits for the turn; false (without the turn) when `cancelled` says yes first.
    /// `cancelled` is asked with the lock's own mutex held: it must not wait for
    /// anything that is held while `wake` is called.
    bool acquire(const std::function<bool()>& cancelled);
    void release();
    /// Makes waiters look at their cancel test again.
    void wake();

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    bool held_ = false;
};

/// `path` (absolute) as a file URI: three slashes, bytes outside the unreserved
/// set and '/' percent-encoded.
std::string file_uri(const std::filesystem::path& path);

/// The LibreOffice command line for a conversion of `source` into `result_folder`.
std::vector<std::string> libreoffice_command(const std::filesystem::path& soffice,
                                             const std::filesystem::path& profile,
                                             std::string_view category, std::string_view target,
                                             const std::filesystem::path& result_folder,
                                             const std::filesystem::path& source);

/// "Konvertierung fehlgeschlagen", with ": " and the first 200 characters of the
/// trimmed error output when there is any.
std::string office_failure(std::string_view error_output);

/// Refuses, with ConversionError and a German sentence, an empty upload and a file
/// whose suffix names a format with a fixed signature (Office, OpenDocument, PDF,
/// RTF) that its bytes do not carry.
void check_document(const std::filesystem::path& source);

/// What the LibreOffice runner needs of the configuration.
struct OfficeSetup {
    std::function<std::optional<std::filesystem::path>()> soffice;  ///< asked anew per task
    std::filesystem::path profile;                                  ///< DATA_DIR/lo-profile
    std::chrono::seconds time_limit{600};
    OfficeLock* lock = nullptr;
    /// The owner's set of children that LibreOffice enters while it runs.
    std::shared_ptr<ChildSet> children;
    /// Warm LibreOffice workers for office documents; without them every run is cold.
    OfficeWorkers* workers = nullptr;
};

/// Converts documents, spreadsheets, presentations, PDF files and images to PDF with
/// LibreOffice, writing into the subfolder `out` of the upload folder and moving the
/// result to `out_path`; PDF to text with poppler's pdftotext when it is installed.
/// An empty or broken input, an empty result and a text result without text are
/// ConversionErrors. Office documents go to a warm worker first when there is one; the
/// cold `soffice --convert-to` run takes over whenever the worker cannot do the task.
/// Throws ConversionError; returns normally when cancelled.
void run_libreoffice(TaskRun& run, std::string_view category, const std::filesystem::path& out_path,
                     const OfficeSetup& setup);

}  // namespace velunor::converter
