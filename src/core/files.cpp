#include "core/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/ids.h"
#include "core/text.h"

namespace velunor {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

/// The folder that holds `path`, "." for a bare name.
fs::path folder_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool all_of(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view HEX = "0123456789abcdef";
constexpr std::string_view MKSTEMP =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

/// True when `name` ends in `marker` followed by exactly `length` characters of
/// `allowed`, with something before the marker when `needs_stem`.
bool ends_in_marker(std::string_view name, std::string_view marker, std::size_t length,
                    std::string_view allowed, bool needs_stem) {
    if (name.size() < marker.size() + length) return false;
    std::size_t at = name.size() - length - marker.size();
    if (needs_stem && at == 0) return false;
    return name.substr(at, marker.size()) == marker &&
           all_of(name.substr(at + marker.size()), allowed);
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view content, FileAccess access) {
    fs::path tmp = path;
    tmp += ".tmp-" + new_id(8);
    const bool owner_only = access == FileAccess::OwnerOnly;
    int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (owner_only ? O_EXCL : 0),
               owner_only ? 0600 : 0644);
    if (fd < 0) throw_errno("open " + tmp.string());
    if (owner_only && ::fchmod(fd, 0600) != 0) {
        int saved = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = saved;
        throw_errno("chmod " + tmp.string());
    }
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = saved;
            throw_errno("write " + tmp.string());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        throw_errno("sync " + tmp.string());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        throw_errno("rename " + path.string());
    }
    // The rename is an entry of the folder: until the folder is on disk too, a power
    // loss can bring back the old file, or (for a first save) none.
    sync_folder(folder_of(path));
}

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno("open " + folder.string());
    int result = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    // Some file systems (and /proc-like ones) cannot sync a folder: nothing to lose there.
    if (result != 0 && saved != EINVAL && saved != EROFS) {
        errno = saved;
        throw_errno("sync " + folder.string());
    }
}

bool is_unfinished_save(std::string_view name) {
    if (ends_in_marker(name, ".tmp-", 8, HEX, true)) return true;
    if (name.starts_with('.') && ends_in_marker(name.substr(1), ".part-", 8, HEX, true))
        return true;
    if (name.size() == 12 && name.starts_with(".tags-") && all_of(name.substr(6), MKSTEMP))
        return true;
    return name.size() == 18 && name.starts_with(".copy-") && all_of(name.substr(6), HEX);
}

std::size_t sweep_unfinished_saves(const fs::path& folder, int depth) {
    std::size_t removed = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code kind;
        fs::file_status status = it->symlink_status(kind);
        if (kind) continue;
        std::string name = it->path().filename().string();
        if (fs::is_directory(status)) {
            if (depth > 0) removed += sweep_unfinished_saves(it->path(), depth - 1);
        } else if (fs::is_regular_file(status) && is_unfinished_save(name)) {
            std::error_code gone;
            if (fs::remove(it->path(), gone)) ++removed;
        }
    }
    return removed;
}

bool place_file(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EXDEV && errno != EPERM && errno != EMLINK) throw_errno("link " + to.string());
    // Another file system, or one without hard links: a whole copy first.
    fs::path copy = to.parent_path() / ("." + to.filename().string() + ".part-" + new_id(8));
    fs::copy_file(from, copy, fs::copy_options::none);
    if (::link(copy.c_str(), to.c_str()) != 0) {
        int saved = errno;
        ::unlink(copy.c_str());
        if (saved == EEXIST) return false;
        if (saved != EPERM && saved != EMLINK) {
            errno = saved;
            throw_errno("link " + to.string());
        }
        // No hard links at all: a rename that may replace, checked just before.
        if (fs::exists(fs::symlink_status(to))) return false;
        fs::copy_file(from, copy, fs::copy_options::none);
        fs::rename(copy, to);
    } else {
        ::unlink(copy.c_str());
    }
    ::unlink(from.c_str());
    return true;
}

// A hard link keeps the exact bytes without reading them and refuses to replace a kept
// copy; saves replace their file by renaming a new one over it, so the link keeps the
// old bytes.
void keep_broken_aside(const fs::path& file) noexcept {
    try {
        std::time_t now = std::time(nullptr);
        std::tm parts{};
        gmtime_r(&now, &parts);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
        std::string base = file.string() + ".broken-" + stamp;
        for (int n = 0; n < 1000; ++n) {
            fs::path kept = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
            if (::link(file.c_str(), kept.c_str()) == 0) return;
            if (errno == EEXIST) continue;
            // A file system without hard links: a copy, which never overwrites either.
            std::error_code ec;
            if (fs::copy_file(file, kept, fs::copy_options::none, ec)) return;
            if (!fs::exists(kept, ec)) return;
        }
    } catch (...) {
    }
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

void remove_quietly(const fs::path& path) noexcept {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::optional<fs::path> which(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        if (::access(std::string(name).c_str(), X_OK) == 0) return fs::path(name);
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing slash
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

namespace {

// Well below the 255 bytes that common file systems allow, leaving room for the
// suffixes the program adds to a stored name.
constexpr std::size_t MAX_NAME_BYTES = 200;
constexpr std::size_t MAX_EXTENSION_BYTES = 16;

}  // namespace

std::string safe_filename(std::string_view name) {
    std::size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::string out;
    for (char c : last) {
        bool reserved = std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
        auto u = static_cast<unsigned char>(c);
        out += (reserved || u < 0x20 || u == 0x7F) ? '_' : c;
    }
    // "." and ".." (any run of dots) name folders, never a file of their own.
    if (out.find_first_not_of('.') == std::string::npos) return "datei";
    if (out.size() > MAX_NAME_BYTES) {
        // Cut the stem, so a short extension (and with it the file's type) survives.
        std::size_t dot = out.rfind('.');
        std::string extension;
        if (dot != std::string::npos && dot > 0 && out.size() - dot <= MAX_EXTENSION_BYTES) {
            extension = out.substr(dot);
            out.erase(dot);
        }
        std::string stem = cut_bytes(out, MAX_NAME_BYTES - extension.size());
        // Bytes that are no UTF-8 can leave nothing to keep before the cut.
        out = (stem.empty() ? std::string("datei") : stem) + extension;
    }
    return out;
}

}  // namespace velunor
