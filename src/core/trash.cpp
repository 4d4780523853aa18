/*
 * Puts a file into a freedesktop.org trash by renaming it, so its content is never copied here.
 * For one candidate folder the code prepares the directories, claims a name by creating its info
 * record, then renames the file to that name. Only a rename refused for crossing file systems
 * leads to a second try, in a trash at the top of the file's own file system. When no try
 * succeeds, a last look at the file decides between an exception and `NoTrash`.
 */
#include "core/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>

#include "core/percent.h"

namespace velunor {

namespace fs = std::filesystem;

namespace {

// Picks up errno at the moment of the call, so nothing that may change errno can come between the
// failed system call and this.
std::system_error failure(const char* what, const fs::path& path) {
    return std::system_error(errno, std::generic_category(),
                             std::string(what) + " " + path.string());
}

// files/ and info/ of one trash, made private to the user as the specification asks.
bool prepare(const fs::path& trash) {
    // The error is not looked at: if the parent is still missing, the mkdir of the trash below
    // fails and reports it.
    std::error_code ec;
    fs::create_directories(trash.parent_path(), ec);  // a fresh home has no ~/.local/share
    for (const fs::path& dir : {trash, trash / "files", trash / "info"}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        struct stat st {};
        // An existing folder passes mkdir, so it is examined here. lstat does not follow links: a
        // symbolic link in place of the folder is refused, as is a folder of another user.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            return false;
    }
    return true;
}

std::string deletion_date() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Claims a free name in the trash by creating its info record; the name's number
// grows until one is free ("song.mp3", "song 2.mp3", ...).
std::optional<std::string> claim(const fs::path& trash, const fs::path& file,
                                 const std::string& recorded_path) {
    // Only the last extension is split off: "a.tar.gz" becomes "a.tar 2.gz", and ".profile", which
    // has none, becomes ".profile 2".
    std::string stem = file.stem().string(), extension = file.extension().string();
    for (int n = 1; n < 10000; ++n) {
        std::string name =
            n == 1 ? file.filename().string() : stem + " " + std::to_string(n) + extension;
        fs::path info = trash / "info" / (name + ".trashinfo");
        int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        std::string record = "[Trash Info]\nPath=" + percent_encode(recorded_path, "/") +
                             "\nDeletionDate=" + deletion_date() + "\n";
        bool written =
            ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
        ::close(fd);
        std::error_code ec;
        // files/ can hold an entry without a record, and the later rename would replace such a
        // file. The name is then given up and the next number tried; a failed write ends the
        // search instead.
        if (!written || fs::exists(trash / "files" / name, ec)) {
            ::unlink(info.c_str());
            if (written) continue;
            return std::nullopt;
        }
        return name;
    }
    return std::nullopt;
}

enum class Move { Done, OtherDevice, Failed };

Move move_into(const fs::path& trash, const fs::path& file, const std::string& recorded_path) {
    if (!prepare(trash)) return Move::Failed;
    auto name = claim(trash, file, recorded_path);
    if (!name) return Move::Failed;
    fs::path target = trash / "files" / *name;
    if (::rename(file.c_str(), target.c_str()) == 0) return Move::Done;
    // unlink may overwrite errno, so the rename's code is kept for the EXDEV test.
    int error = errno;
    ::unlink((trash / "info" / (*name + ".trashinfo")).c_str());
    errno = error;
    return error == EXDEV ? Move::OtherDevice : Move::Failed;
}

// The top folder of the file system that holds `path`: the last parent on its device.
fs::path mount_top(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    fs::path top = path;
    for (fs::path up = path.parent_path(); !up.empty(); up = up.parent_path()) {
        struct stat parent {};
        if (::stat(up.c_str(), &parent) != 0 || parent.st_dev != st.st_dev) break;
        top = up;
        // The parent of the root is the root itself, so without this the loop would not end.
        if (up == up.root_path()) break;
    }
    return top;
}

}  // namespace

fs::path home_trash() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') return fs::path(data) / "Trash";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".local" / "share" / "Trash";
}

Trashed move_to_trash(const fs::path& given) {
    fs::path file = fs::absolute(given).lexically_normal();
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) throw failure("cannot trash", file);

    Move home = move_into(home_trash(), file, file.string());
    if (home == Move::Done) return Trashed::Moved;
    // Another file system: its own trash at its top, with a path relative to that top.
    fs::path top = home == Move::OtherDevice ? mount_top(file.parent_path()) : fs::path();
    if (!top.empty()) {
        fs::path trash = top / (".Trash-" + std::to_string(::getuid()));
        // With the top at /media/usb, /media/usb/music/a.mp3 is recorded as "music/a.mp3", which
        // stays right when the disk is mounted elsewhere.
        if (move_into(trash, file, file.lexically_relative(top).string()) == Move::Done)
            return Trashed::Moved;
    }
    if (::lstat(file.c_str(), &st) != 0) throw failure("cannot trash", file);
    return Trashed::NoTrash;
}

}  // namespace velunor
