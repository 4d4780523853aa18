/*
 * Builds small wheels by running a Python script and publishes them as release documents of a
 * package index, each naming a file's address, size and SHA-256. Ordinary wheels are read whole
 * and handed to the catalogue server, which also serves all the documents. A padded wheel is kept
 * only as the bytes before and after its padding, and a second server produces the padding while
 * sending. Its CRC, its digest and the bytes sent all come from the same repeated block, so the
 * three must keep walking it in the same way.
 */
#include "support/fake_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"

namespace velunor::testing {

namespace fs = std::filesystem;

namespace {

// Writes one wheel and prints its file name and SHA-256.
constexpr const char* MAKE_WHEEL = R"PY(
import hashlib, os, re, sys, zipfile
kind, out_dir = sys.argv[1], sys.argv[2]
if kind == 'engine':
    src, version, code, broken = sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6] == '1'
    dist_name, package = 'yt_dlp', 'yt_dlp'
else:
    version = sys.argv[3]
    dist_name, package = 'yt_dlp_ejs', 'yt_dlp_ejs'
name = f'{dist_name}-{version}-py3-none-any.whl'
path = os.path.join(out_dir, name)
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    if kind == 'engine':
        for root, dirs, files in os.walk(os.path.join(src, package)):
            dirs[:] = sorted(d for d in dirs if d != '__pycache__')
            for f in sorted(files):
                if f.endswith('.pyc'):
                    continue
                full = os.path.join(root, f)
                arc = os.path.relpath(full, src)
                if arc == 'yt_dlp/version.py':
                    text = open(full, encoding='utf-8').read()
                    text = re.sub(r"^__version__ = .*$", f"__version__ = '{version}'", text, flags=re.M)
                    z.writestr(arc, text + '\n' + code + '\n')
                elif broken and arc == 'yt_dlp/__main__.py':
                    z.writestr(arc, "raise SystemExit('kaputt')\n")
                else:
                    z.write(full, arc)
    else:
        # The shape the engine imports at start; the scripts themselves are never
        # asked for by the tests, and a failing call falls back to the engine's own.
        z.writestr('yt_dlp_ejs/__init__.py', f"version = '{version}'\n")
        z.writestr('yt_dlp_ejs/yt/__init__.py', '')
        z.writestr('yt_dlp_ejs/yt/solver/__init__.py',
                   "def core():\n    raise RuntimeError('no scripts in this wheel')\n\nlib = core\n")
    info = f'{dist_name}-{version}.dist-info'
    z.writestr(info + '/METADATA', f'Metadata-Version: 2.1\nName: {dist_name}\nVersion: {version}\n')
    z.writestr(info + '/WHEEL', 'Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n')
    z.writestr(info + '/RECORD', '')
print(name)
print(hashlib.sha256(open(path, 'rb').read()).hexdigest())
)PY";

// The first two arguments must be the kind and the output folder, as the script reads them in that
// order and the wheel's path is put together from the second. The rest depends on the kind.
Wheel run_maker(const std::vector<std::string>& args) {
    SpawnOptions options;
    options.argv = {"/usr/bin/python3", "-c", MAKE_WHEEL};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    RunResult r = run_process(options, std::chrono::seconds(120));
    if (r.exit_code != 0) throw std::runtime_error("wheel not made: " + r.err);
    std::string out = trim(r.out);
    // The script prints the name and the digest on two lines. With the outer whitespace trimmed,
    // the first newline left is the one between them.
    std::size_t nl = out.find('\n');
    Wheel w;
    w.filename = out.substr(0, nl);
    w.sha256 = trim(out.substr(nl + 1));
    w.path = fs::path(args.at(1)) / w.filename;
    return w;
}

}  // namespace

Wheel make_engine_wheel(const fs::path& engine_dir, const fs::path& out_dir,
                        const std::string& version, const std::string& version_code, bool broken) {
    // The script opens the archive inside this folder and does not create it.
    fs::create_directories(out_dir);
    // The order must match the script's `sys.argv[1]` to `sys.argv[6]`; the broken flag counts as
    // set only when it is exactly "1".
    return run_maker({"engine", out_dir.string(), engine_dir.string(), version, version_code,
                      broken ? "1" : "0"});
}

Wheel make_solver_wheel(const fs::path& out_dir, const std::string& version) {
    fs::create_directories(out_dir);
    return run_maker({"solver", out_dir.string(), version});
}

namespace {

/// The bytes of a streamed wheel: one block of pseudo-random bytes over and over.
const std::string& stream_block() {
    // Built on first use and then shared. The fixed start value gives the same bytes in every run,
    // so digests of padded wheels are repeatable.
    static const std::string block = [] {
        std::string b(1048576, '\0');
        // This xorshift generator needs a state other than zero: from zero, each step would give
        // zero again.
        std::uint32_t x = 2463534242u;
        for (char& c : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return b;
    }();
    return block;
}

// Can be chained: start with 0 and pass each result back in. The inversion on leaving is undone by
// the one on entering, so feeding "ab" and then "cd" gives the same value as "abcd" at once.
std::uint32_t crc32_update(std::uint32_t crc, std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // Each table entry is the CRC remainder of one byte value, worked out bit by bit from
            // the lowest bit up, as zip's CRC-32 wants it.
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc ^= 0xFFFFFFFFu;
    for (unsigned char x : data) crc = table[(crc ^ x) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

/// Calls `take` with the padding's bytes piece by piece.
void each_padding_piece(std::uint64_t padding, const std::function<void(std::string_view)>& take) {
    // Every piece starts at the beginning of the block and only the last is cut short: 2,500,000
    // bytes come as 1,048,576, 1,048,576 and 402,848. With a padding of 0, `take` is not called.
    const std::string& block = stream_block();
    for (std::uint64_t at = 0; at < padding; at += block.size()) {
        take(
            std::string_view(block).substr(0, std::min<std::uint64_t>(block.size(), padding - at)));
    }
}

// Low byte first, as zip stores its numbers: 0x0102 becomes the bytes 02 01. Higher bits are
// dropped.
std::string le16(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
// Takes 64 bits but writes only the lower 32. `pad_wheel` therefore checks the total size before
// it returns anything built with this.
std::string le32(std::uint64_t v) {
    return le16(v & 0xFFFF) + le16((v >> 16) & 0xFFFF);
}
// Starts at the highest byte and shifts down to the lowest, so 50 4B 05 06 reads as 0x06054b50.
// The result holds at most four bytes, and the caller must make sure they lie within the string.
std::uint32_t read_le(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

/// A wheel with `padding.bin` added: the bytes before and after the padding.
struct PaddedWheel {
    // `head` runs up to and including the padding's local header; `tail` is the central directory
    // with the end record.
    std::string head, tail;
    std::uint64_t padding = 0;
    std::uint64_t size() const { return head.size() + padding + tail.size(); }
};

// Adds the entry without unpacking the archive: the new file goes where the central directory
// began, and the directory moves behind it with one more record.
PaddedWheel pad_wheel(const std::string& zip, std::uint64_t padding) {
    // The end record is 22 bytes long when no comment follows it, so it is looked for only at that
    // place, not searched for further up.
    if (zip.size() < 22 || read_le(zip, zip.size() - 22, 4) != 0x06054b50)
        throw std::runtime_error("wheel has a comment or is no zip");
    std::size_t end = zip.size() - 22;
    // In the end record the total number of entries is at offset 10, the directory's size at 12
    // and its start at 16.
    std::uint32_t entries = read_le(zip, end + 10, 2);
    std::uint32_t directory_size = read_le(zip, end + 12, 4);
    std::uint32_t directory = read_le(zip, end + 16, 4);
    std::uint32_t crc = 0;
    // The CRC stands in the local header, ahead of the data, so the whole padding is run through
    // once before anything can be sent.
    each_padding_piece(padding, [&crc](std::string_view piece) { crc = crc32_update(crc, piece); });

    const std::string name = "padding.bin";
    // Stored, dated 1980-01-01, no extra fields.
    std::string common = le16(0) + le16(0) + le16(0) + le16(0x21) + le32(crc) + le32(padding) +
                         le32(padding) + le16(static_cast<std::uint32_t>(name.size())) + le16(0);
    std::string local = le32(0x04034b50) + le16(10) + common + name;
    // `common` holds the run of fields, from the flags to the extra field's length, that both
    // kinds of header share in the same order. The central record also needs the position of the
    // local header, which is the old start of the directory.
    std::string central = le32(0x02014b50) + le16(20) + le16(10) + common + le16(0) + le16(0) +
                          le16(0) + le32(0) + le32(directory) + name;
    PaddedWheel w;
    w.padding = padding;
    // The existing entries stay at their offsets, so their central records can be copied
    // unchanged.
    w.head = zip.substr(0, directory) + local;
    std::string new_directory = zip.substr(directory, directory_size) + central;
    // The entry count appears twice, for this disk and for the whole archive. The directory now
    // starts after the padding: if it was at 5,000, the head grows by a 30-byte header and an
    // 11-byte name to 5,041, and 1,000,000 bytes of padding put the directory at 1,005,041.
    w.tail = new_directory + le32(0x06054b50) + le16(0) + le16(0) + le16(entries + 1) +
             le16(entries + 1) + le32(new_directory.size()) + le32(w.head.size() + padding) +
             le16(0);
    // All sizes and offsets written above are smaller than the total, so this one check shows that
    // none was cut to 32 bits. The value 0xFFFFFFFF itself is ruled out as well, since zip64 uses
    // it as a marker.
    if (w.size() >= 0xFFFFFFFFull) throw std::runtime_error("padding too large for a plain zip");
    return w;
}

// Hashes head, padding and tail in the order in which they are sent, so the digest matches the
// download without the archive ever being put together.
std::string padded_digest(const PaddedWheel& w) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, w.head.data(), w.head.size());
    each_padding_piece(w.padding, [context](std::string_view piece) {
        EVP_DigestUpdate(context, piece.data(), piece.size());
    });
    EVP_DigestUpdate(context, w.tail.data(), w.tail.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    std::string hex;
    // Two digits per byte with a leading zero, so that 0x0a gives "0a" and the digest is always 64
    // characters long.
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace

struct FakeIndex::Streams {
    Streams() {
        // The port is known before the thread starts, and the constructor returns only once the
        // server runs, so an address built from `port` can be used at once.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Streams() {
        // Stopping comes first, because the thread ends only when `listen_after_bind` returns.
        server.stop();
        thread.join();
    }
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

// Constructor and destructor are defined here, after `Streams`, because the `unique_ptr` to it
// needs the complete type; in the header it is only declared.
FakeIndex::FakeIndex() = default;
FakeIndex::~FakeIndex() = default;

void FakeIndex::streamed_engine_release(const std::string& project, const std::string& version,
                                        const Wheel& wheel, std::uint64_t padding) {
    // The second server starts with the first streamed release and is kept for later ones. It has
    // to exist before the address below is built, as that needs its port.
    if (!streams_) streams_ = std::make_unique<Streams>();
    std::optional<std::string> zip = read_file(wheel.path);
    if (!zip) throw std::runtime_error("wheel unreadable: " + wheel.path.string());
    // The handler outlives this call and may serve several requests at once. Shared ownership
    // keeps the two ends alive, and as they are const, no lock is needed.
    auto padded = std::make_shared<const PaddedWheel>(pad_wheel(*zip, padding));
    streams_->server.Get(
        "/files/" + wheel.filename, [padded](const httplib::Request&, httplib::Response& res) {
            // With the total length given, httplib calls the provider again with a higher offset
            // until everything is sent. Each call may therefore write less than `length` and stops
            // at the end of its section.
            res.set_content_provider(
                static_cast<std::size_t>(padded->size()), "application/octet-stream",
                [padded](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    const PaddedWheel& w = *padded;
                    if (offset < w.head.size()) {
                        return sink.write(w.head.data() + offset,
                                          std::min(length, w.head.size() - offset));
                    }
                    std::uint64_t in_padding = offset - w.head.size();
                    if (in_padding < w.padding) {
                        const std::string& block = stream_block();
                        // The offset within the padding is mapped onto the repeated block, and a
                        // write ends at the block's end at the latest. At 1,048,600 of 1,500,000
                        // bytes, `from` is 24 and at most 451,400 bytes are left to write, fewer
                        // if `length` is smaller.
                        std::size_t from = static_cast<std::size_t>(in_padding % block.size());
                        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
                            {length, block.size() - from, w.padding - in_padding}));
                        return sink.write(block.data() + from, n);
                    }
                    // Cannot go below zero, since offsets inside the padding have returned above.
                    std::size_t in_tail = static_cast<std::size_t>(in_padding - w.padding);
                    return sink.write(w.tail.data() + in_tail,
                                      std::min(length, w.tail.size() - in_tail));
                });
        });
    std::string url =
        "http://127.0.0.1:" + std::to_string(streams_->port) + "/files/" + wheel.filename;
    // The document comes from the catalogue server while its address points to the streaming one.
    // Size and digest are those of the padded archive, not of `wheel`.
    server_.answer("/pypi/" + project + "/json", listing(project, version, {}, wheel.filename, url,
                                                         padded_digest(*padded), padded->size()));
}

std::string FakeIndex::document(const std::string& project, const std::string& version,
                                const std::vector<std::string>& requires_dist, const Wheel& wheel,
                                const std::optional<std::string>& digest,
                                const std::optional<std::uint64_t>& size) {
    // The file is read now, so later changes to it on disk do not alter what is served.
    std::optional<std::string> bytes = read_file(wheel.path);
    if (!bytes) throw std::runtime_error("wheel unreadable: " + wheel.path.string());
    std::string file_path = "/files/" + wheel.filename;
    server_.answer(file_path, *bytes, 200, "application/octet-stream");
    // A given digest or size changes only what the document claims; the bytes served stay those of
    // the wheel. That is how a test gets a mismatch.
    return listing(project, version, requires_dist, wheel.filename, server_.base_url() + file_path,
                   digest.value_or(wheel.sha256), size.value_or(bytes->size()));
}

std::string FakeIndex::listing(const std::string& project, const std::string& version,
                               const std::vector<std::string>& requires_dist,
                               const std::string& filename, const std::string& url,
                               const std::string& digest, std::uint64_t size) {
    nlohmann::json doc;
    doc["info"] = {{"name", project}, {"version", version}};
    // An empty list is written as JSON null, not as an empty array.
    doc["info"]["requires_dist"] =
        requires_dist.empty() ? nlohmann::json(nullptr) : nlohmann::json(requires_dist);
    doc["urls"] = nlohmann::json::array();
    // Listed first, so a reader that simply takes the first entry gets the wrong file. No answer
    // is set for its path: fetching it gives 404, yet still counts in `downloads`.
    doc["urls"].push_back({{"packagetype", "sdist"},
                           {"filename", project + "-" + version + ".tar.gz"},
                           {"url", server_.base_url() + "/files/source.tar.gz"},
                           {"digests", {{"sha256", std::string(64, '0')}}}});
    doc["urls"].push_back({{"packagetype", "bdist_wheel"},
                           {"filename", filename},
                           {"url", url},
                           {"size", size},
                           {"digests", {{"sha256", digest}}}});
    return doc.dump();
}

void FakeIndex::engine_release(const std::string& project, const std::string& version,
                               const std::vector<std::string>& requires_dist, const Wheel& wheel,
                               std::optional<std::string> digest,
                               std::optional<std::uint64_t> size) {
    // The path has no version in it, so a later release of the same project replaces this one,
    // streamed or not.
    server_.answer("/pypi/" + project + "/json",
                   document(project, version, requires_dist, wheel, digest, size));
}

void FakeIndex::solver_release(const std::string& project, const std::string& version,
                               const Wheel& wheel, std::optional<std::string> digest,
                               std::optional<std::uint64_t> size) {
    // Here the version is part of the path, so documents of several versions can stand side by
    // side.
    server_.answer("/pypi/" + project + "/" + version + "/json",
                   document(project, version, {}, wheel, digest, size));
}

int FakeIndex::downloads() const {
    int n = 0;
    // Counts by path whatever the answer was, so repeated and failed fetches add up too. Only the
    // catalogue server's log is read; fetches from the streaming server are not in it.
    for (const auto& seen : server_.requests()) n += seen.path.starts_with("/files/");
    return n;
}

std::vector<std::string> FakeIndex::user_agents() const {
    std::vector<std::string> agents;
    // One entry per logged request, documents as well as files, in the order of the log and with
    // repeats kept.
    for (const auto& seen : server_.requests()) agents.push_back(seen.user_agent);
    return agents;
}

}  // namespace velunor::testing
