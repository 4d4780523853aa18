/*
 * Helpers for request handlers: checks of the client id and the mode, storage of an uploaded file,
 * and the answer that sends a file. An upload passes through a buffer to the disk: write collects
 * pieces, flush empties the buffer, and put counts the bytes against the limit and writes them.
 * Only finish makes the file permanent; a failure in between or an early destruction removes the
 * whole folder.
 */
#include "http/shared.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/failure.h"
#include "core/files.h"
#include "core/text.h"
#include "core/user_error.h"

namespace velunor::http {

namespace {

bool valid_client_id(std::string_view id) {
    if (id.size() < 8 || id.size() > 64) return false;
    for (char c : id) {
        bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string client_id(std::string_view header_value, std::string_view c_value) {
    // A header that is present but malformed fails the request; the other value is used only when
    // the header is empty.
    std::string_view candidate = header_value.empty() ? c_value : header_value;
    if (!valid_client_id(candidate)) throw UserError(ErrorKind::BadInput, "Client-ID fehlt");
    return std::string(candidate);
}

std::string client_id_from_header(const Request& request) {
    return client_id(request.header("X-Client-Id"), "");
}

std::string client_id_from_header_or_query(const Request& request) {
    return client_id(request.header("X-Client-Id"), request.query("c").value_or(""));
}

std::string client_id_from_query(const Request& request) {
    return client_id("", required_query(request, "c"));
}

void local_only(Mode mode) {
    if (mode != Mode::Local)
        throw UserError(ErrorKind::LocalOnly, "Nur in der lokalen Version verfügbar");
}

UploadFile::UploadFile(fs::path folder, std::string_view client_name, std::int64_t max_upload_mb,
                       Mode mode)
    : folder_(std::move(folder)),
      mode_(mode),
      limit_(max_upload_mb * 1048576),
      max_upload_mb_(max_upload_mb) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    // A constructor that throws gets no destructor call, so fail_storage has to remove the folder
    // itself.
    if (ec) fail_storage(ec.value(), "cannot create ");
    path_ = folder_ / safe_filename(client_name.empty() ? "datei" : client_name);
    fd_ = FileDescriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd_) fail_storage(errno, "cannot create ");
    buffer_.reserve(CHUNK);
}

void UploadFile::fail_storage(int error, const char* doing) {
    fd_.close();
    remove_quietly(folder_);
    finished_ = true;  // nothing is left to remove
    // path_ is still empty when creating the folder failed, so the message names the folder then.
    std::string what = doing + (path_.empty() ? folder_ : path_).string();
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
        std::string sentence = hint_for(Cause::StorageFull, Work::Conversion, {mode_});
        throw UserError(ErrorKind::StorageFailed, UserMessage::format("{}", sentence),
                        fmt::format("{}: {}", what, std::strerror(error)));
    }
    throw std::system_error(error, std::generic_category(), what);
}

UploadFile::~UploadFile() {
    fd_.close();
    if (!finished_) remove_quietly(folder_);
}

void UploadFile::fail_too_large() {
    fd_.close();
    remove_quietly(folder_);
    finished_ = true;  // nothing is left to remove
    throw UserError(ErrorKind::TooLarge,
                    UserMessage::format("Datei größer als {} MB", max_upload_mb_));
}

void UploadFile::write(const char* data, std::size_t size) {
    // With 1000000 bytes buffered, a piece of 300000 would pass 1048576, so the buffer is flushed
    // first; the piece is over a quarter of CHUNK and goes straight to the file.
    if (buffer_.size() + size <= CHUNK) {
        buffer_.insert(buffer_.end(), data, data + size);
        if (buffer_.size() == CHUNK) flush();
        return;
    }
    // What is buffered came earlier and must reach the file before this piece.
    flush();
    // Large pieces go to the file as they are: copying them once more costs time.
    if (size >= CHUNK / 4)
        put(data, size);
    else
        buffer_.insert(buffer_.end(), data, data + size);
}

void UploadFile::flush() {
    if (buffer_.empty()) return;
    put(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void UploadFile::put(const char* data, std::size_t size) {
    // Counted before writing, so bytes over the limit never reach the disk; a file of exactly the
    // limit passes. Buffered bytes count only once they are flushed.
    total_ += static_cast<std::int64_t>(size);
    if (total_ > limit_) fail_too_large();
    while (size > 0) {
        ssize_t n = ::write(fd_.get(), data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write can take fewer bytes than asked, and the loop goes on with the rest. A result of
        // 0 sets no errno, so EIO stands in.
        if (n <= 0) fail_storage(n < 0 ? errno : EIO, "cannot write ");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

fs::path UploadFile::finish() {
    flush();
    // A failed close can be the report of a lost write.
    if (int error = fd_.close()) fail_storage(error, "cannot write ");
    // Set last: if the flush or the close fails, the folder is still removed.
    finished_ = true;
    return path_;
}

Response file_response(const fs::path& path, std::string_view name) {
    std::error_code ec;
    // With ec, an error while looking at the path does not throw but counts as a missing file.
    if (path.empty() || !fs::is_regular_file(path, ec)) {
        throw UserError(ErrorKind::NotFound, "Datei nicht mehr vorhanden");
    }
    Response r;
    r.content_type = "application/octet-stream";
    r.file = path;
    r.set_header("Content-Disposition", content_disposition(name));
    return r;
}

}  // namespace velunor::http
