#include "tags/replacement_file.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/files.h"
#include "core/user_error.h"

namespace velunor::tags {

UserMessage save_failure(int error) {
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
    return UserMessage::format("Die Datei kann nicht gespeichert werden: {}", reason);
}

bool rename_keeps_data_order(std::string_view mountinfo, dev_t device) {
    // A line: "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext4 /dev/vda rw,data=ordered"
    std::string id = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    while (!mountinfo.empty()) {
        std::size_t cut = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, cut);
        mountinfo.remove_prefix(cut == std::string_view::npos ? mountinfo.size() : cut + 1);

        std::size_t first = line.find(' ');
        std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        std::size_t third = second == std::string_view::npos ? second : line.find(' ', second + 1);
        if (third == std::string_view::npos || line.substr(second + 1, third - second - 1) != id)
            continue;
        std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) return false;
        std::string_view rest = line.substr(dash + 3);
        std::size_t type_end = rest.find(' ');
        std::string_view type = rest.substr(0, type_end);
        std::size_t source_end =
            type_end == std::string_view::npos ? type_end : rest.find(' ', type_end + 1);
        std::string_view options =
            source_end == std::string_view::npos ? "" : rest.substr(source_end + 1);
        if (type == "btrfs") return true;
        if (type != "ext4") return false;
        std::string list = "," + std::string(options) + ",";
        return list.find(",noauto_da_alloc,") == std::string::npos &&
               list.find(",data=writeback,") == std::string::npos;
    }
    return false;
}

ReplacementFile::ReplacementFile(const std::filesystem::path& target, const struct stat& status)
    : device_(status.st_dev), target_(target) {
    // A short fixed name: the target's own name may already be as long as allowed.
    std::string name = (target.parent_path() / ".tags-XXXXXX").string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw UserError(ErrorKind::FileProblem, save_failure(errno));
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
    // after the rename could leave an empty file under the old name. ext4 and btrfs
    // see the rename replace a file and write the new file's data first themselves
    // (for ext4 documented with `auto_da_alloc`); a sync of our own would only make
    // the save wait for the whole file to reach the disk.
    std::optional<std::string> mounts = read_file("/proc/self/mountinfo");
    if (!mounts || !rename_keeps_data_order(*mounts, device_)) {
        if (::fsync(fd_.get()) != 0) throw UserError(ErrorKind::FileProblem, save_failure(errno));
    }
    if (int error = fd_.close()) throw UserError(ErrorKind::FileProblem, save_failure(error));
    if (::rename(path_.c_str(), target_.c_str()) != 0)
        throw UserError(ErrorKind::FileProblem, save_failure(errno));
    committed_ = true;
}

}  // namespace velunor::tags
