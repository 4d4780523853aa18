#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_catalogue.h"

namespace velunor::testing {

/// A wheel made at test time with Python's zip module.
struct Wheel {
    std::filesystem::path path;
    std::string filename;
    std::string sha256;  ///< lower-case hexadecimal
};

/// An engine wheel built from the `yt_dlp` package in `engine_dir` (the built-in
/// engine), reporting `version`. `version_code` is appended to its version module, so
/// it runs whenever that engine loads; with `broken`, `python -m yt_dlp` fails at once.
Wheel make_engine_wheel(const std::filesystem::path& engine_dir,
                        const std::filesystem::path& out_dir, const std::string& version,
                        const std::string& version_code = "", bool broken = false);

/// A small solver scripts wheel (`yt_dlp_ejs`) of `version`.
Wheel make_solver_wheel(const std::filesystem::path& out_dir, const std::string& version);

/// The package index's JSON API on 127.0.0.1: release documents of the engine and
/// the solver scripts package, and their files under /files/. Each release also
/// lists a source archive first, which the updater must pass over.
class FakeIndex {
  public:
    /// The base address to configure as `package_index`.
    std::string base_url() const { return server_.base_url() + "/pypi"; }

    /// The engine's latest release document. `digest` and `size` replace the wheel's
    /// true SHA-256 and byte count in the document when given.
    void engine_release(const std::string& project, const std::string& version,
                        const std::vector<std::string>& requires_dist, const Wheel& wheel,
                        std::optional<std::string> digest = std::nullopt,
                        std::optional<std::uint64_t> size = std::nullopt);
    /// The document of one release of the solver scripts package.
    void solver_release(const std::string& project, const std::string& version, const Wheel& wheel,
                        std::optional<std::string> digest = std::nullopt,
                        std::optional<std::uint64_t> size = std::nullopt);

    /// An engine release of `version` whose wheel is `wheel` with one more file,
    /// `padding.bin` of `padding` pseudo-random bytes, stored uncompressed: a valid
    /// archive of any size below 4 GiB, made while it is sent and never held or
    /// stored whole. The document lists its true size and SHA-256, worked out here
    /// beforehand from the same bytes.
    void streamed_engine_release(const std::string& project, const std::string& version,
                                 const Wheel& wheel, std::uint64_t padding);

    /// Requests for files so far.
    int downloads() const;
    /// Every request's User-Agent so far.
    std::vector<std::string> user_agents() const;

    FakeIndex();
    ~FakeIndex();
    FakeIndex(const FakeIndex&) = delete;
    FakeIndex& operator=(const FakeIndex&) = delete;

  private:
    std::string listing(const std::string& project, const std::string& version,
                        const std::vector<std::string>& requires_dist, const std::string& filename,
                        const std::string& url, const std::string& digest, std::uint64_t size);
    std::string document(const std::string& project, const std::string& version,
                         const std::vector<std::string>& requires_dist, const Wheel& wheel,
                         const std::optional<std::string>& digest,
                         const std::optional<std::uint64_t>& size);
    FakeCatalogue server_;
    /// Serves the streamed wheels; FakeCatalogue only answers bodies it holds.
    struct Streams;
    std::unique_ptr<Streams> streams_;
};

}  // namespace velunor::testing
