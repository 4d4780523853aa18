#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/user_error.h"
#include "tags/tags.h"

namespace velunor {
class ChildSet;
}

// TagLib on files from outside, in a child process with bounds: a file whose
// counts and sizes make TagLib loop or allocate without end costs that child its
// time and memory, never the server's, and all it took goes back when it ends.
namespace velunor::tags {

/// The hidden first argument with which a program of ours serves one tag job.
inline constexpr char WORKER_ARGUMENT[] = "--tag-worker";

/// The sentence for a file whose reading or writing went past its bounds or ended
/// the child in another way.
inline constexpr char TOO_COSTLY[] = "Die Datei ist beschädigt oder zu aufwendig zu lesen";

/// A tag job stopped at its bounds (or one whose child died): the file cannot be
/// read, which is the visitor's file's doing, never a failure of the server.
class OverBound : public UserError {
  public:
    explicit OverBound(std::string log_text)
        : UserError(ErrorKind::FileProblem, TOO_COSTLY, std::move(log_text)) {}
};

/// What one job may cost. The processor time and the address space are bounds the
/// child sets on itself (RLIMIT_CPU, RLIMIT_AS on top of what it has mapped at its
/// start); the wall time is the parent's, for a child that waits instead of working.
struct WorkerLimits {
    std::chrono::seconds cpu{5};
    std::chrono::seconds wall{15};
    std::size_t memory = std::size_t{384} << 20;
};

/// Runs `read` and `write` of this module in a child: `program` started with
/// WORKER_ARGUMENT, one job a child, the request on its standard input and the
/// answer on its standard output. A UserError comes back as it would in-process,
/// with its kind and sentence; a child stopped at a bound, killed or crashed, and
/// any other exception inside it, is OverBound. A child that cannot be started is
/// std::system_error. Safe for any number of threads at once; each call costs one
/// process start.
class TagWorker {
  public:
    /// `children`: the owner's set the children run in (none in tests).
    explicit TagWorker(std::filesystem::path program, std::shared_ptr<ChildSet> children = {},
                       WorkerLimits limits = {});

    /// The lightest of our programs at hand that serves WORKER_ARGUMENT (each calls
    /// `serve_worker` first in main): `velunor-server` when it lies beside the running
    /// program, since the desktop program loads GTK and WebKit at every start (a
    /// quarter of a second and 60 MB), else the running program itself.
    static std::filesystem::path this_program();

    ReadResult read(const std::filesystem::path& path) const;
    void write(const std::filesystem::path& path, const TagValues& values,
               const std::optional<std::string>& cover, RemoveCover remove_cover) const;

  private:
    std::string run(const std::string& request) const;

    std::filesystem::path program_;
    std::shared_ptr<ChildSet> children_;
    WorkerLimits limits_;
};

/// Called first in main: when the arguments name the worker, serves the one job on
/// standard input and output and returns the exit code; nullopt otherwise.
std::optional<int> serve_worker(int argc, char** argv);

}  // namespace velunor::tags
