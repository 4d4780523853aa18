/*
 * Opens or creates the lock file, tries an exclusive `flock` without waiting, and moves the
 * descriptor into the returned object, so the claim lasts as long as that object.
 */
#include "core/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace velunor {

std::optional<FolderLock> FolderLock::take(const std::filesystem::path& folder) {
    std::filesystem::path file = folder / FILE_NAME;
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open " + file.string());
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // A signal is no answer about the lock, so the attempt is repeated.
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "flock " + file.string());
    }
    return FolderLock(std::move(fd));
}

}  // namespace velunor
