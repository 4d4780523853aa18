#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "support/temp_dir.h"

namespace velunor::testing {

/// The shipped nginx site (deploy/nginx.conf) with its deployment values replaced:
/// each pair is (text in the site, text for the test). Throws when a text is not in
/// the site, so a changed site cannot silently escape the test.
std::string site_with(std::string site,
                      const std::vector<std::pair<std::string, std::string>>& values);

/// The source tree (VELUNOR_SOURCE_DIR when set, else the one this was built from).
std::filesystem::path source_dir();

/// deploy/nginx.conf of the source tree.
std::filesystem::path shipped_site();

/// The shipped site as the loopback tests run it: plain HTTP on `port`, the instances
/// on `instance_ports` (two), the interface from the source tree, the redirect server
/// on `redirect_port`.
std::string site_for_loopback(int port, int redirect_port, const std::vector<int>& instance_ports);

/// A free TCP port on 127.0.0.1 (bound once and released).
int free_port();

/// nginx run by whoever runs the test: its own prefix in a temporary folder, its own
/// main configuration around an http-block text, logs and temporary files inside the
/// prefix. The access log holds one line per request: client id header, `c`, the
/// upstream address, the status.
class NginxProcess {
  public:
    /// Writes the configuration; `start` runs it.
    explicit NginxProcess(const std::string& http_block);
    ~NginxProcess();
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    /// `nginx -t` on the configuration.
    RunResult check() const;
    /// Starts nginx and waits until `port` accepts connections; throws with the error
    /// log when it does not.
    void start(int port);
    void stop();

    const std::filesystem::path& prefix() const { return dir_.path(); }
    std::filesystem::path access_log() const { return dir_.path() / "access.log"; }
    std::string error_log() const;

  private:
    std::vector<std::string> command(std::vector<std::string> extra) const;

    TempDir dir_;
    std::optional<Process> process_;
};

/// The nginx program, or empty when it is not installed.
std::string nginx_binary();

}  // namespace velunor::testing
