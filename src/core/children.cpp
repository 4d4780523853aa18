/*
 * Tracks the child processes of one owner so that they can be killed together, and finds those
 * that a dead owner left running. Children are entered by number or by pidfd, and a closed flag
 * under the same mutex has a child that arrives during a stop killed instead of entered. The mark
 * meant for a child's environment holds the owner's pid and tag; the leftover search reads it back
 * from /proc and kills only where that pid is gone.
 */
#include "core/children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/logging.h"

namespace velunor {

namespace {

constexpr const char* MARK = "VELUNOR_CHILD_OF";

void kill_group_and_process(pid_t pid) noexcept {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

/// True when `pid` still runs: it exists and is no zombie waiting to be reaped.
bool running(pid_t pid) {
    std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The program name stands in parentheses and may itself hold spaces or ')', so the last ')'
    // counts: in "812 (a) b) Z 1" the state is the letter two places after it, Z, and the result
    // is false.
    std::size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

/// The owner pid and tag of a marked process, or nothing.
std::optional<std::pair<pid_t, std::string>> mark_of(pid_t pid) {
    std::optional<std::string> environment = read_file("/proc/" + std::to_string(pid) + "/environ");
    if (!environment) return std::nullopt;
    const std::string prefix = std::string(MARK) + "=";
    std::size_t start = 0;
    // Entries are separated by NUL bytes. "VELUNOR_CHILD_OF=4711:/srv/work" gives 4711 and
    // "/srv/work"; the split is at the first colon, so a tag may contain colons.
    while (start < environment->size()) {
        std::size_t end = environment->find('\0', start);
        if (end == std::string::npos) end = environment->size();
        std::string_view entry(environment->data() + start, end - start);
        if (entry.starts_with(prefix)) {
            entry.remove_prefix(prefix.size());
            std::size_t colon = entry.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            try {
                return std::make_pair(
                    static_cast<pid_t>(std::stol(std::string(entry.substr(0, colon)))),
                    std::string(entry.substr(colon + 1)));
            } catch (...) {
                return std::nullopt;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// glibc 2.36 declares the pidfd calls without C linkage for C++; the system calls
// themselves are plain.
FileDescriptor open_pidfd(pid_t pid) noexcept {
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool PidRef::signal_group(int signal) const noexcept {
    if (!*this) return false;
    // Signal 0 only asks; see the type's comment for why the number is safe after it.
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), 0, nullptr, 0) != 0) return false;
    return ::kill(-pid_, signal) == 0;
}

PidRef PidRef::duplicate() const {
    if (!*this) return {};
    int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return {};
    return PidRef(pid_, FileDescriptor(copy));
}

ChildSet::ChildSet(std::string tag) : tag_(std::move(tag)) {}

std::pair<std::string, std::string> ChildSet::mark() const {
    return {MARK, std::to_string(::getpid()) + ":" + tag_};
}

bool ChildSet::add(pid_t pid) {
    // Check and insertion share one lock with end_all: a pid is either in the set when the killing
    // starts or meets the closed flag here.
    std::lock_guard lock(mutex_);
    if (closed_) {
        kill_group_and_process(pid);
        return false;
    }
    pids_.insert(pid);
    return true;
}

bool ChildSet::add(const PidRef& process) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        process.signal_group(SIGKILL);
        return false;
    }
    // Without a descriptor of its own the set refuses the process but does not kill it; ending it
    // is left to the caller.
    PidRef kept = process.duplicate();
    if (!kept) return false;
    others_.insert_or_assign(process.pid(), std::move(kept));
    return true;
}

void ChildSet::remove(pid_t pid) noexcept {
    // Waits for a running end_all, so a caller that removes before reaping cannot free the number
    // while it is being signalled.
    std::lock_guard lock(mutex_);
    pids_.erase(pid);
    others_.erase(pid);
}

bool ChildSet::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t ChildSet::size() const {
    std::lock_guard lock(mutex_);
    return pids_.size() + others_.size();
}

void ChildSet::end_all() noexcept {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [pid, process] : others_) process.signal_group(SIGKILL);
    // Own children leave before they are reaped, so these numbers are still theirs.
    for (pid_t pid : pids_) kill_group_and_process(pid);
}

std::size_t ChildSet::end_leftovers(const std::string& tag, std::chrono::milliseconds limit) {
    std::vector<pid_t> found;
    std::error_code ec;
    const pid_t self = ::getpid();
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        auto mark = mark_of(pid);
        if (!mark || mark->second != tag || mark->first == self) continue;
        // A living owner still looks after its children.
        if (::kill(mark->first, 0) == 0 || errno != ESRCH) continue;
        // Only ESRCH proves the owner gone; a refusal such as EPERM means that the pid exists, and
        // its children are spared.
        found.push_back(pid);
    }
    if (found.empty()) return 0;
    // A leftover may share this process's group; killing that group would end the caller too, so
    // such a process is killed singly.
    const pid_t own_group = ::getpgrp();
    for (pid_t pid : found) {
        pid_t group = ::getpgid(pid);
        if (group > 0 && group != own_group) ::kill(-group, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    // One deadline covers the whole list, and a zombie counts as gone; processes still there at
    // the deadline are counted in the result too.
    auto until = std::chrono::steady_clock::now() + limit;
    for (pid_t pid : found) {
        while (running(pid) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    log().warn("{} Kindprozess(e) eines beendeten Servers für {} beendet", found.size(), tag);
    return found.size();
}

}  // namespace velunor
