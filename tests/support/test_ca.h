#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velunor::testing {

/// A certificate authority made for one test, and a server certificate it signed
/// for the given names (host names, or IP addresses such as 127.0.0.1). Point
/// SSL_CERT_FILE at `ca_file()` so that a client trusts the server; the files go
/// with the object.
class TestCa {
  public:
    explicit TestCa(const std::vector<std::string>& names = {"localhost", "127.0.0.1"});

    const std::filesystem::path& ca_file() const { return ca_file_; }
    const std::filesystem::path& cert_file() const { return cert_file_; }
    const std::filesystem::path& key_file() const { return key_file_; }

  private:
    TempDir dir_;
    std::filesystem::path ca_file_, cert_file_, key_file_;
};

}  // namespace velunor::testing
