#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "converter/task_run.h"
#include "core/children.h"

namespace velunor::converter {

/// One conversion as a warm worker does it: what `soffice --convert-to` would be told.
struct OfficeRequest {
    std::filesystem::path source;
    std::filesystem::path result;  ///< in the result folder, named as soffice names it
    std::string filter;            ///< empty: the worker picks it as soffice's guess does
    std::string options;           ///< FilterOptions of the export, when given
};

/// The request for a task, from the same `--convert-to` argument as the cold command
/// line, so that both give the same document.
OfficeRequest office_request(std::string_view category, std::string_view target,
                             const std::filesystem::path& source,
                             const std::filesystem::path& result_folder);

/// The categories whose conversions run warm: office documents. PDF and image sources
/// stay on the cold path, whose import guess they rely on.
bool runs_warm(std::string_view category);

/// How a warm attempt ended.
enum class WarmOutcome {
    Converted,  ///< the result lies at the request's result path
    Cold,       ///< nothing done that counts: the caller converts cold
    Cancelled,  ///< the task was cancelled; the worker is gone
};

/// Warm LibreOffice processes kept for the converter: at most one per conversion slot,
/// each a Python host (`office_host.py`, carried inside the binary) with its own
/// soffice on its own profile folder below `root`, driven over UNO. A worker starts
/// with the first conversion that needs it and ends after `idle_limit` unused. Host
/// and soffice share one process group in the owner's child set, so a kill of the
/// group (a cancel, the time limit, a crash seen, the owner's stop) ends both. A
/// worker that does not come up makes the path of that soffice go cold for a while;
/// a document a worker cannot convert is handed to the cold path too, whose error text
/// the user knows. Thread-safe; `shutdown` (also run by the destructor) ends them all.
class OfficeWorkers {
  public:
    struct Setup {
        std::string python = "/usr/bin/python3";
        std::filesystem::path root;  ///< DATA_DIR/lo-workers: profile folders by slot
        std::size_t slots = 1;
        std::shared_ptr<ChildSet> children;
        std::chrono::seconds idle_limit{300};
        /// How long a worker whose start failed stays out of use.
        std::chrono::seconds refuse_after_failure{300};
    };

    explicit OfficeWorkers(Setup setup);
    ~OfficeWorkers();
    OfficeWorkers(const OfficeWorkers&) = delete;
    OfficeWorkers& operator=(const OfficeWorkers&) = delete;

    /// Converts with a warm worker of `soffice`, within `time_limit` from the request
    /// on. Throws ConversionError "LibreOffice hat zu lange gebraucht" on the limit and
    /// "Konvertierung fehlgeschlagen" when LibreOffice dies during the conversion; the
    /// worker is ended either way and a new one starts for the next task.
    WarmOutcome convert(TaskRun& run, const std::filesystem::path& soffice,
                        const OfficeRequest& request, std::chrono::seconds time_limit);

    /// Workers alive now, busy or idle.
    std::size_t size() const;
    /// Ends every worker and refuses new ones. Safe to call more than once.
    void shutdown();

  private:
    struct Worker;
    std::unique_ptr<Worker> take(TaskRun& run, const std::filesystem::path& soffice,
                                 WarmOutcome& why_not);
    std::unique_ptr<Worker> start(TaskRun& run, const std::filesystem::path& soffice,
                                  std::size_t slot, WarmOutcome& why_not);
    void give_back(std::unique_ptr<Worker> worker);
    void end(std::unique_ptr<Worker> worker);
    void janitor();

    Setup setup_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<Worker>> idle_;
    std::vector<bool> slot_taken_;
    std::map<std::filesystem::path, std::chrono::steady_clock::time_point> refused_until_;
    bool stopped_ = false;
    std::uint64_t next_pipe_ = 0;
    std::thread janitor_;
};

}  // namespace velunor::converter
