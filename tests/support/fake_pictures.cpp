/*
 * Makes black PNGs through a Python child and serves prepared answers over HTTPS from a background
 * thread. Tests fill a map from path to answer; the handler counts the request, copies the entry
 * under the mutex and answers from the copy. A path without an entry keeps the default status 404
 * and is counted as well.
 */
#include "support/fake_pictures.h"

#include <chrono>
#include <stdexcept>

#include "core/files.h"
#include "core/process.h"
#include "support/temp_dir.h"

namespace velunor::testing {

namespace fs = std::filesystem;

std::string black_png(std::uint32_t width, std::uint32_t height) {
    // Rows are fed to the compressor one at a time, so the raw picture is not held in memory:
    // 16000 rows of 16001 bytes would be 256,016,000 bytes.
    constexpr const char* MAKE_PNG = R"PY(
import struct, sys, zlib
width, height, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
packer = zlib.compressobj(9)
row = bytes(width + 1)  # filter byte and one grey byte a pixel, all zero
body = b''.join(packer.compress(row) for _ in range(height)) + packer.flush()
with open(path, 'wb') as out:
    out.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0))
              + chunk(b'IDAT', body) + chunk(b'IEND', b''))
)PY";
    TempDir dir;
    fs::path file = dir / "black.png";
    SpawnOptions options;
    // With -c, Python sets sys.argv[0] to "-c", so width, height and path arrive as argv[1] to
    // argv[3].
    options.argv = {"/usr/bin/python3",     "-c",         MAKE_PNG, std::to_string(width),
                    std::to_string(height), file.string()};
    RunResult r = run_process(options, std::chrono::seconds(120));
    if (r.exit_code != 0) throw std::runtime_error("PNG not made: " + r.err);
    return read_file(file).value_or("");
}

FakePictures::FakePictures(const TestCa& ca)
    : server_(ca.cert_file().c_str(), ca.key_file().c_str()) {
    // Must come before the wait at the end, which finishes only when the server runs.
    if (!server_.is_valid()) throw std::runtime_error("picture server: certificate not usable");
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            ++hits_[req.path];
            if (auto it = answers_.find(req.path); it != answers_.end()) answer = it->second;
        }
        res.status = answer.status;
        if (!answer.location.empty()) res.set_header("Location", answer.location);
        // set_content() would add a Content-Type header, so an answer without a type sets the body
        // directly.
        if (!answer.type.empty()) {
            res.set_content(answer.body, answer.type.c_str());
        } else {
            res.body = answer.body;
        }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FakePictures::~FakePictures() {
    server_.stop();
    thread_.join();
}

std::string FakePictures::url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

void FakePictures::serve(const std::string& path, std::string type, std::string body, int status) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier answer for the path, including a redirect, but leaves its hit count
    // alone.
    answers_[path] = {status, std::move(type), std::move(body), ""};
}

void FakePictures::redirect(const std::string& path, std::string location, int status) {
    std::lock_guard lock(mutex_);
    // The empty type makes the handler send no Content-Type.
    answers_[path] = {status, "", "", std::move(location)};
}

int FakePictures::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // find() rather than [], which would insert an entry and cannot be used in a const method.
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

}  // namespace velunor::testing
