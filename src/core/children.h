#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace velunor {

/// The child processes that one owner (the download queue, the conversion manager)
/// has running, by process group. A child enters when it is spawned and leaves when
/// it is reaped; `end_all` kills every group still entered and refuses new children,
/// so a stop of the server leaves nothing running. Every child carries the owner's
/// mark in its environment, which the programs it starts in turn (the engine's
/// ffmpeg) inherit: the next start finds and ends what a killed server left behind.
class ChildSet {
  public:
    /// `tag` names the owner's data across restarts (its work folder).
    explicit ChildSet(std::string tag);
    ChildSet(const ChildSet&) = delete;
    ChildSet& operator=(const ChildSet&) = delete;

    /// The environment entry, name and value, that every child of this set carries.
    std::pair<std::string, std::string> mark() const;

    /// Enters a started child. When the set is closed already the child's group is
    /// killed at once and false is returned.
    bool add(pid_t pid);
    void remove(pid_t pid) noexcept;
    bool closed() const;
    std::size_t size() const;

    /// Kills every entered group with SIGKILL and refuses children from now on.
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
    bool closed_ = false;
};

}  // namespace velunor
