#include "tags/replacement_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/user_error.h"

namespace velunor::tags {

std::string save_failure(int error) {
    std::string reason;
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            reason = "kein Speicherplatz mehr frei";
            break;
        case EFBIG:
            reason = "die Datei würde zu groß";
            break;
        case EACCES:
        case EPERM:
            reason = "keine Schreibberechtigung für den Ordner der Datei";
            break;
        case EROFS:
            reason = "das Dateisystem ist schreibgeschützt";
            break;
        case ENOENT:
            reason = "der Ordner der Datei ist nicht mehr vorhanden";
            break;
        case EIO:
            reason = "Ein-/Ausgabefehler des Datenträgers";
            break;
        default:
            reason = std::strerror(error);
            break;
    }
    return "Die Datei kann nicht gespeichert werden: " + reason;
}

ReplacementFile::ReplacementFile(const std::filesystem::path& target, const struct stat& status)
    : target_(target) {
    // A short fixed name: the target's own name may already be as long as allowed.
    std::string name = (target.parent_path() / ".tags-XXXXXX").string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw UserError(400, save_failure(errno));
    path_ = name;
    fd_ = FileDescriptor(fd);
    ::fchmod(fd, status.st_mode & 07777);
    if (::geteuid() == 0) {
        // Keeps a user's file theirs when the server runs as root; nobody else
        // may give files away.
        [[maybe_unused]] int ignored = ::fchown(fd, status.st_uid, status.st_gid);
    }
}

ReplacementFile::~ReplacementFile() {
    fd_.close();
    if (!committed_) ::unlink(path_.c_str());
}

void ReplacementFile::commit() {
    // The data must be on disk before the name points at it, or a crash right
    // after the rename could leave an empty file under the old name.
    if (::fsync(fd_.get()) != 0) throw UserError(400, save_failure(errno));
    if (int error = fd_.close()) throw UserError(400, save_failure(error));
    if (::rename(path_.c_str(), target_.c_str()) != 0) throw UserError(400, save_failure(errno));
    committed_ = true;
}

}  // namespace velunor::tags
