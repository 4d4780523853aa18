#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_descriptor.h"
#include "core/files.h"
#include "core/mode.h"
#include "http/message.h"

namespace velunor::http {

namespace fs = std::filesystem;

/// The client id of a request, by the sources a route offers. Each fails with 400
/// "Client-ID fehlt" unless the id is 8 to 64 of A-Z, a-z, 0-9 and '-'.
std::string client_id(std::string_view header_value, std::string_view c_value);
std::string client_id_from_header(const Request& request);           ///< header alone
std::string client_id_from_header_or_query(const Request& request);  ///< header, else `c`
std::string client_id_from_query(const Request& request);            ///< `c` alone (422 if missing)

/// Fails with 403 "Nur in der lokalen Version verfügbar" unless the mode is local.
void local_only(Mode mode);

using velunor::safe_filename;

/// One uploaded file being stored in its own folder, 1 MiB at a time. Over the limit
/// it removes the folder and fails with 413; a full disk (no space, quota or file-size
/// limit) removes it too and fails with 507 and the sentence conversions give for a
/// full disk in `mode`. If it is dropped before `finish`, the folder goes too, so an
/// upload leaves nothing behind on any path out.
class UploadFile {
  public:
    static constexpr std::size_t CHUNK = 1048576;

    UploadFile(fs::path folder, std::string_view client_name, std::int64_t max_upload_mb,
               Mode mode = Mode::Local);
    ~UploadFile();
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    void write(const char* data, std::size_t size);
    /// Writes what is buffered and returns the stored file's path.
    fs::path finish();

    const fs::path& folder() const { return folder_; }

  private:
    void flush();
    void put(const char* data, std::size_t size);
    void fail_too_large();
    /// Removes the folder and throws: 507 for a full disk, else the system's failure.
    [[noreturn]] void fail_storage(int error, const char* doing);

    fs::path folder_, path_;
    Mode mode_;
    std::int64_t limit_, max_upload_mb_;
    std::int64_t total_ = 0;
    FileDescriptor fd_;
    std::vector<char> buffer_;
    bool finished_ = false;
};

/// Answers the file at `path` as a download named `name`; 404 "Datei nicht mehr
/// vorhanden" when there is none.
Response file_response(const fs::path& path, std::string_view name);

}  // namespace velunor::http
