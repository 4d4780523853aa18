#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace velunor {
class Process;
}

namespace velunor::converter {

/// A run failure with the German sentence that becomes the task's error text.
class ConversionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// What a runner sees of the task it works on. Every call is safe against a cancel
/// that a request handler makes at the same moment: a program is registered and its
/// cancel test made in one step, so a cancelled task never keeps a program running.
class TaskRun {
  public:
    virtual ~TaskRun() = default;

    virtual const std::filesystem::path& source() const = 0;
    virtual const std::string& target() const = 0;
    virtual const std::string& quality() const = 0;

    /// Registers the program of the task so that a cancel can kill it. False when the
    /// task is cancelled already; the caller must then stop the program itself.
    virtual bool attach(Process& process) = 0;
    /// Unregisters the program; call before reaping it, so that a cancel never signals
    /// a process id that may have been given to someone else.
    virtual void detach() = 0;

    virtual bool cancelled() const = 0;
    virtual void set_progress(double percent) = 0;
};

/// Keeps a program registered with its task while it runs. Declared after the
/// process it registers, it unregisters first on every way out, so that the task
/// never points at a process object that is gone or at a reaped process id.
class ProcessRegistration {
  public:
    ProcessRegistration(TaskRun& run, Process& process)
        : run_(run), attached_(run.attach(process)) {}
    ~ProcessRegistration() { release(); }
    ProcessRegistration(const ProcessRegistration&) = delete;
    ProcessRegistration& operator=(const ProcessRegistration&) = delete;

    /// False when the task was cancelled before the program could be registered.
    bool attached() const { return attached_; }
    void release() {
        if (attached_) run_.detach();
        attached_ = false;
    }

  private:
    TaskRun& run_;
    bool attached_;
};

}  // namespace velunor::converter
