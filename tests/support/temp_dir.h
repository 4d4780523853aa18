#pragma once

#include <filesystem>

namespace velunor::testing {

/// A fresh folder under the system's temporary folder, removed with everything
/// in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  private:
    std::filesystem::path path_;
};

/// Writes `content` to `path`, creating missing folders.
void write_text(const std::filesystem::path& path, const std::string& content);

}  // namespace velunor::testing
