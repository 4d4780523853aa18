#include "core/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view content) {
    fs::path tmp = path;
    tmp += ".tmp-" + new_id(8);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno("open " + tmp.string());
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
