/*
 * Streams several files as one ZIP, built piece by piece without holding the whole archive. The
 * constructor opens the files, fixes their sizes and names, and sets up the libarchive writer.
 * Each call to next then lends its string to the writer's callback and moves through begin_entry,
 * copy_step and the end of the entry, file after file, until the string holds a full step. Closing
 * the writer adds the ZIP directory at the end.
 */
#include "converter/result_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/files.h"
#include "core/text.h"
#include "core/user_error.h"

namespace velunor::converter {

namespace {

// libarchive calls this with finished archive bytes. Returning the full size says that all were
// taken; -1 makes the write fail.
la_ssize_t write_to_target(archive*, void* data, const void* bytes, std::size_t size) {
    auto* target = static_cast<ArchiveTarget*>(data);
    // Without a reader (the archive is dropped half-way) nothing more is made.
    if (!target->out) return -1;
    target->out->append(static_cast<const char*>(bytes), size);
    return static_cast<la_ssize_t>(size);
}

struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

std::vector<std::string> archive_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::set<std::string> taken;
    out.reserve(names.size());
    for (const std::string& given : names) {
        std::string name = safe_filename(given);
        std::size_t dot = name.rfind('.');
        // A leading dot belongs to the name and starts no suffix: .profile has the stem .profile
        // and an empty extension.
        if (dot == 0 || dot == std::string::npos) dot = name.size();
        std::string stem = name.substr(0, dot), extension = name.substr(dot);
        // Names are compared in lower case, as some systems would unpack a.txt and A.txt into one
        // file: those two become a.txt and A (2).txt.
        for (int n = 2; taken.contains(to_lower_ascii(name)); ++n) {
            name = fmt::format("{} ({}){}", stem, n, extension);
        }
        taken.insert(to_lower_ascii(name));
        out.push_back(std::move(name));
    }
    return out;
}

void ResultArchive::ArchiveFree::operator()(archive* a) const {
    archive_write_free(a);
}

ResultArchive::ResultArchive(const std::vector<ArchiveMember>& members) : block_(STEP) {
    std::vector<std::string> given;
    for (const ArchiveMember& m : members) {
        // Files stay open from here on, so one deleted or renamed later can still be packed.
        FileDescriptor fd(::open(m.path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            throw UserError(ErrorKind::NotFound, "Datei nicht mehr vorhanden");
        }
        files_.push_back(
            {std::move(fd), static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec});
        given.push_back(m.name);
    }
    names_ = archive_names(given);

    writer_.reset(archive_write_new());
    if (!writer_) throw std::bad_alloc();
    check(archive_write_set_format_zip(writer_.get()), "format");
    // Stored, not deflated: media files do not shrink, and the archive comes as fast
    // as the disk reads. Names are UTF-8 and flagged so, whatever the server's locale.
    check(archive_write_set_options(writer_.get(), "zip:compression=store,zip:hdrcharset=UTF-8"),
          "options");
    // No blocking and no padding: each piece goes to the reader as it is made.
    check(archive_write_set_bytes_per_block(writer_.get(), 0), "block size");
    check(archive_write_open2(writer_.get(), &target_, nullptr, write_to_target, nullptr, nullptr),
          "open");
}

ResultArchive::~ResultArchive() {
    // Freeing a writer that is still open also closes it, which can call write_to_target; with no
    // target the callback refuses the bytes.
    target_.out = nullptr;
}

void ResultArchive::check(int status, std::string_view doing) {
    if (status >= ARCHIVE_WARN) return;
    const char* why = archive_error_string(writer_.get());
    throw std::runtime_error(fmt::format("ZIP {}: {}", doing, why ? why : "unbekannter Fehler"));
}

// Fills out with the next piece. The call that first returns false can still carry bytes, the end
// of the archive, so the caller must use out then too; a later call leaves it empty.
bool ResultArchive::next(std::string& out) {
    out.clear();
    if (done_) return false;
    struct Detach {
        ArchiveTarget& target;
        ~Detach() { target.out = nullptr; }
    } detach{target_};
    target_.out = &out;
    // A piece can exceed STEP: a header followed by one full copy step does.
    while (out.size() < STEP) {
        if (current_ == files_.size()) {
            check(archive_write_close(writer_.get()), "close");
            done_ = true;
            return false;
        }
        Open& file = files_[current_];
        if (!in_entry_) {
            begin_entry();
        } else if (copied_ < file.size) {
            copy_step();
        } else {
            // An empty file comes here straight after begin_entry, as copied_ and its size are
            // both 0.
            check(archive_write_finish_entry(writer_.get()), "entry end");
            file.fd.close();
            ++current_;
            in_entry_ = false;
        }
    }
    return true;
}

void ResultArchive::begin_entry() {
    const Open& file = files_[current_];
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    if (!entry) throw std::bad_alloc();
    archive_entry_set_pathname_utf8(entry.get(), names_[current_].c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // The size up front lets the writer choose ZIP64 for this entry only when needed.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(file.size));
    archive_entry_set_mtime(entry.get(), static_cast<time_t>(file.mtime), 0);
    check(archive_write_header(writer_.get(), entry.get()), "header");
    in_entry_ = true;
    copied_ = 0;
}

void ResultArchive::copy_step() {
    Open& file = files_[current_];
    // The size taken in the constructor is the limit: bytes appended to the file since then are
    // left out.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(STEP, file.size - copied_));
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(file.fd.get(), block_.data() + got, want - got,
                            static_cast<off_t>(copied_ + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        // The entry's size is already written: a file that shrank cannot be kept.
        if (n == 0) throw std::runtime_error("ZIP: eine Datei wurde während des Packens kürzer");
        got += static_cast<std::size_t>(n);
    }
    std::size_t written = 0;
    while (written < got) {
        la_ssize_t n = archive_write_data(writer_.get(), block_.data() + written, got - written);
        // Zero counts as an error too, or the loop would never end; passing ARCHIVE_FATAL makes
        // check throw.
        if (n <= 0) check(ARCHIVE_FATAL, "data");
        written += static_cast<std::size_t>(n);
    }
    copied_ += got;
}

}  // namespace velunor::converter
