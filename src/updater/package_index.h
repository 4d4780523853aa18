#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::updater {

/// One downloadable file of a release, as the package index lists it.
struct ReleaseFile {
    std::string packagetype;
    std::string filename;
    std::string url;
    std::string sha256;                 ///< hexadecimal as the index gives it; empty when missing
    std::optional<std::uint64_t> size;  ///< bytes, when the index gives a whole number
};

/// What the updater reads of a release document of the index's JSON API.
struct ReleaseDocument {
    std::string version;                     ///< `info.version`; empty in a solver document
    std::vector<std::string> requires_dist;  ///< `info.requires_dist`, texts only
    std::vector<ReleaseFile> urls;
};

/// Parses a release document. Throws std::runtime_error (German, for the status
/// record) when the body is no JSON object or a member has the wrong shape;
/// `Version::Required` also demands `info.version`.
enum class Version { Required, Optional };
ReleaseDocument parse_release(std::string_view body, Version version);

/// The platform-independent wheel among `urls`: a built archive (`bdist_wheel`) for
/// any Python 3, without compiled parts, for any platform. nullopt when there is none.
std::optional<ReleaseFile> pure_wheel(const std::vector<ReleaseFile>& urls);

/// The exact version that the first dependency text beginning with `project` pins
/// with "==". nullopt when no text begins with the name or the first one does not
/// pin (a lower bound only, for example).
std::optional<std::string> solver_pin(const std::vector<std::string>& requires_dist,
                                      std::string_view project);

/// True when `text` can name a folder or file in the update store: one path segment
/// of letters, digits and `._+-`, not beginning with a dot (staging folders do).
bool safe_store_name(std::string_view text);

/// The SHA-256 digest of `data` as lower-case hexadecimal.
std::string sha256_hex(std::string_view data);

/// A SHA-256 digest taken piece by piece, so that a file being downloaded is checked
/// without being held whole.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(std::string_view piece);
    /// The digest of everything added, as lower-case hexadecimal; ends the digest.
    std::string hex();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace velunor::updater
