// Uploads that the browser breaks off half-way („Abbrechen“, a closed tab, a lost
// connection), against the real velunor-server over a raw socket: once the server
// is seen writing the file, the connection closes, and then nothing of the upload
// may stay under the work folder, and no task may come of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_socket.h"
#include "support/server_process.h"

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* CLIENT = "abort-client-1";
const std::string BOUNDARY = "velunorAbortBoundary";
constexpr std::size_t MIB = 1048576;

/// One part of a form: a file of `size` patterned bytes, or a plain field.
struct Part {
    std::string name, filename, value;
    std::size_t size = 0;
};
Part field(std::string name, std::string value) {
    return {std::move(name), "", std::move(value), 0};
}
Part file(std::string name, std::string filename, std::size_t size) {
    return {std::move(name), std::move(filename), "", size};
}

std::string body_of(const std::vector<Part>& parts) {
    std::string body;
    for (const Part& p : parts) {
        body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename.empty()) {
            body += "\r\n\r\n" + p.value + "\r\n";
            continue;
        }
        body +=
            "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        std::string bytes(p.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
        body += bytes + "\r\n";
    }
    return body + "--" + BOUNDARY + "--\r\n";
}

struct Entries {
    std::size_t files = 0, folders = 0;
    std::uintmax_t bytes = 0;
};
Entries entries_below(const fs::path& area) {
    Entries e;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(area, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (it->is_directory(ignored)) {
            ++e.folders;
        } else {
            ++e.files;
            e.bytes += it->file_size(ignored);
        }
    }
    return e;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit = 60s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

struct Case {
    const char* what;
    const char* path;
    const char* area;  ///< below DATA_DIR/work
    std::vector<Part> parts;
    /// Bytes stored before the break that show the server was writing the last file.
    std::uintmax_t seen;
};

TEST(UploadAbort, BrokenOffUploadsLeaveNothingBehind) {
    const std::vector<Case> cases = {
        {"one file to convert, half sent",
         "/api/convert",
         "conv",
         {field("target", "mp3"), file("files", "gross.wav", 24 * MIB)},
         2 * MIB},
        // The first file came whole and waits for the form's end: it must go as well.
        {"the second of two files to convert, half sent",
         "/api/convert",
         "conv",
         {field("target", "mp3"), file("files", "eins.wav", 3 * MIB),
          file("files", "zwei.wav", 24 * MIB)},
         5 * MIB},
        {"an audio file for the tag editor, half sent",
         "/api/meta/upload",
         "meta",
         {file("file", "lied.mp3", 24 * MIB)},
         2 * MIB},
    };
    ServerProcess server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path area = server.data_dir() / "work" / c.area;
        std::string body = body_of(c.parts);
        std::string head = std::string("POST ") + c.path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Client-Id: " + CLIENT +
                           "\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        {
            RawSocket socket(server.port());
            ASSERT_TRUE(socket.connected());
            ASSERT_TRUE(socket.send(head));
            std::string_view half(body.data(), body.size() / 2 + MIB);
            for (std::size_t at = 0; at < half.size(); at += MIB) {
                ASSERT_TRUE(socket.send(half.substr(at, MIB))) << "the server stopped reading";
            }
            // The break must come while the server holds part of the upload on disk.
            ASSERT_TRUE(wait_until([&] { return entries_below(area).bytes >= c.seen; }))
                << entries_below(area).bytes << " bytes stored";
            EXPECT_TRUE(socket.silent()) << "the server answered a half upload";
        }
        ASSERT_TRUE(wait_until([&] {
            Entries e = entries_below(area);
            return e.files == 0 && e.folders == 0;
        })) << entries_below(area).files
            << " files and " << entries_below(area).folders << " folders left";
    }
    // No conversion task came of the broken uploads.
    auto r = server.client().Get("/api/convert", {{"X-Client-Id", CLIENT}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), json::array());
    // Nor anything that would still wait to be written out.
    EXPECT_EQ(entries_below(server.output_dir()).files, 0u);
}

}  // namespace
}  // namespace velunor::testing
