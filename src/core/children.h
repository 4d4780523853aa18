#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/file_descriptor.h"

namespace velunor {

/// A process that another process reaps (a child of the warm engine host), held by
/// its number and a pidfd that its parent opened before it could reap it, so the
/// reference can never reach a process that later got the same number. Move-only.
///
/// The process leads a process group of its own (ffmpeg below it must end with it),
/// and a group is signalled by number, so the number must be proven to be still this
/// group's: the kernel keeps a number allocated while any process has it as process,
/// group or session id, and a leader that has not been reaped (a zombie too) keeps it.
/// A signal through the pidfd succeeds exactly until the leader is reaped, so right
/// after it succeeds the number is still the group's. The reaper (the host) reaps a
/// child only once the server has let go of it (closed the child's channel), which
/// the holder of a `PidRef` does only after its last signal; so while the host lives
/// the check and the group signal cannot be split by a reap. Only when the host dies
/// at that very moment can init reap the leader in between, and the number would then
/// still have to run through the whole pid range to come back: accepted.
class PidRef {
  public:
    PidRef() = default;
    PidRef(pid_t pid, FileDescriptor pidfd) : pid_(pid), fd_(std::move(pidfd)) {}
    PidRef(PidRef&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), fd_(std::move(other.fd_)) {}
    PidRef& operator=(PidRef&& other) noexcept {
        pid_ = std::exchange(other.pid_, -1);
        fd_ = std::move(other.fd_);
        return *this;
    }

    pid_t pid() const { return pid_; }
    int pidfd() const { return fd_.get(); }
    explicit operator bool() const { return pid_ > 0 && fd_; }

    /// Sends `signal` to the process's group while the process has not been reaped;
    /// false (and nothing sent) once it has.
    bool signal_group(int signal) const noexcept;
    /// Another reference to the same process (a second pidfd); empty on failure.
    PidRef duplicate() const;

  private:
    pid_t pid_ = -1;
    FileDescriptor fd_;
};

/// A pidfd of `pid`; empty when the system has none to give. Only right for a process
/// that cannot have been reaped yet: a child of the caller that it has not waited for.
FileDescriptor open_pidfd(pid_t pid) noexcept;

/// The child processes that one owner (the download queue, the conversion manager)
/// has running, by process group. `end_all` kills every group still entered and
/// refuses new children, so a stop of the server leaves nothing running. A pid in the
/// set is never one the system may have given to another process: a child of this
/// process leaves the set before it is reaped (`Process` looks at the end without
/// reaping, takes the child out, then reaps), and a process another process reaps
/// enters only with a pidfd (`PidRef`), through which it is signalled. Every child
/// carries the owner's mark in its environment, which the programs it starts in
/// turn (the engine's ffmpeg) inherit: the next start finds and ends what a killed
/// server left behind.
class ChildSet {
  public:
    /// `tag` names the owner's data across restarts (its work folder).
    explicit ChildSet(std::string tag);
    ChildSet(const ChildSet&) = delete;
    ChildSet& operator=(const ChildSet&) = delete;

    /// The environment entry, name and value, that every child of this set carries.
    std::pair<std::string, std::string> mark() const;

    /// Enters a started child of this process, which leaves with `remove` before it
    /// is reaped. When the set is closed already the child's group is killed at once
    /// and false is returned.
    bool add(pid_t pid);
    /// Enters a process that another process reaps; the set keeps a pidfd of its own.
    /// Like `add(pid_t)` when the set is closed; false also when no pidfd is left.
    bool add(const PidRef& process);
    void remove(pid_t pid) noexcept;
    bool closed() const;
    std::size_t size() const;

    /// Kills every entered group with SIGKILL and refuses children from now on. The
    /// processes reaped elsewhere go first, while their reaper (a child of this
    /// process, also in the set) still holds them.
    void end_all() noexcept;

    /// Ends every process of this machine that carries the mark of `tag` from an owner
    /// that is no longer alive, with its process group, and waits until they are gone
    /// (at most `limit`). Returns how many processes were found.
    static std::size_t end_leftovers(const std::string& tag,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    std::string tag_;
    mutable std::mutex mutex_;
    std::set<pid_t> pids_;
    std::map<pid_t, PidRef> others_;
    bool closed_ = false;
};

}  // namespace velunor
