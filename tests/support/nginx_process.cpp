/*
 * Adapts the shipped nginx site to loopback ports and runs nginx as a child process in a folder of
 * its own. site_for_loopback reads the site and lets site_with swap the deployment texts.
 * NginxProcess wraps an http-block text in a main configuration when constructed; check and start
 * then build their command lines from the same helper, so both use that file. The destructor calls
 * stop, which does nothing when no process is held.
 */
#include "support/nginx_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/files.h"

namespace velunor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// True as soon as anything listens on the port; it does not tell whether that is nginx. Each probe
// uses a new socket.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

fs::path source_dir() {
    // A variable that is set but empty counts as unset.
    if (const char* dir = std::getenv("VELUNOR_SOURCE_DIR"); dir && *dir) return dir;
    return VELUNOR_SOURCE_ROOT;
}

std::string site_with(std::string site,
                      const std::vector<std::pair<std::string, std::string>>& values) {
    // Pairs are applied in order, each to the result of the ones before it, and each replaces all
    // occurrences of its text.
    for (const auto& [from, to] : values) {
        std::size_t at = site.find(from);
        if (at == std::string::npos) throw std::runtime_error("not in the site: " + from);
        while (at != std::string::npos) {
            site.replace(at, from.size(), to);
            // Continues behind the inserted text, so a replacement that contains its own search
            // text is not found again, which would loop forever.
            at = site.find(from, at + to.size());
        }
    }
    return site;
}

fs::path shipped_site() {
    return source_dir() / "deploy" / "nginx.conf";
}

std::string site_for_loopback(int port, int redirect_port, const std::vector<int>& instance_ports) {
    // An unreadable site becomes empty text, and site_with then throws on the first pair.
    std::string site = read_file(shipped_site()).value_or("");
    std::string listen = "listen 127.0.0.1:" + std::to_string(port) + " backlog=4096;";
    // The search texts must match the site exactly, spaces included. The space after 8765 keeps a
    // longer port number from matching. The new listen line has no ssl, so the certificate lines
    // are dropped and no key files are needed. at() throws when fewer than two instance ports are
    // given.
    return site_with(
        site,
        {
            {"server 127.0.0.1:8765 ",
             "server 127.0.0.1:" + std::to_string(instance_ports.at(0)) + " "},
            {"server 127.0.0.1:8766 ",
             "server 127.0.0.1:" + std::to_string(instance_ports.at(1)) + " "},
            {"listen 443 ssl http2 backlog=4096;", listen},
            {"listen [::]:443 ssl http2 backlog=4096;", ""},
            {"listen 80;", "listen 127.0.0.1:" + std::to_string(redirect_port) + ";"},
            {"listen [::]:80;", ""},
            {"    ssl_certificate     /etc/letsencrypt/live/velunor.example/fullchain.pem;\n", ""},
            {"    ssl_certificate_key /etc/letsencrypt/live/velunor.example/privkey.pem;\n", ""},
            {"root /opt/velunor/share/velunor/web;",
             "root " + (source_dir() / "web").string() + ";"},
        });
}

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
// back. Nothing reserves the number after the close, so use it soon.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string nginx_binary() {
    // The first executable candidate wins; PATH is not searched.
    for (const char* candidate :
         {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/local/nginx/sbin/nginx"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return "";
}

NginxProcess::NginxProcess(const std::string& http_block) {
    const fs::path& p = dir_.path();
    // These match the five temp paths in the configuration, which replace nginx's built-in ones,
    // often not writable for an ordinary user.
    for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"})
        fs::create_directories(p / "temp" / sub);
    std::ostringstream conf;
    // As root the workers would switch to nobody, who cannot read the test's folders.
    if (::geteuid() == 0) conf << "user root root;\n";
    // With "daemon off" nginx stays in the foreground, so the spawned process is the master itself
    // and can be waited for and signalled.
    conf << "daemon off;\n"
         << "worker_processes 2;\n"
         << "worker_rlimit_nofile 16384;\n"
         << "pid " << (p / "nginx.pid").string() << ";\n"
         << "error_log " << (p / "error.log").string() << " warn;\n"
         << "events { worker_connections 8192; }\n"
         << "http {\n"
         << "    include /etc/nginx/mime.types;\n"
         << "    default_type application/octet-stream;\n"
         << "    client_body_temp_path " << (p / "temp/body").string() << ";\n"
         << "    proxy_temp_path " << (p / "temp/proxy").string() << ";\n"
         << "    fastcgi_temp_path " << (p / "temp/fastcgi").string() << ";\n"
         << "    uwsgi_temp_path " << (p / "temp/uwsgi").string() << ";\n"
         << "    scgi_temp_path " << (p / "temp/scgi").string() << ";\n"
         << "    log_format velunor_test '$http_x_client_id $arg_c $upstream_addr $status';\n"
         << "    access_log " << access_log().string() << " velunor_test;\n"
         << http_block << "\n}\n";
    write_text(p / "nginx.conf", conf.str());
}

NginxProcess::~NginxProcess() {
    stop();
}

std::vector<std::string> NginxProcess::command(std::vector<std::string> extra) const {
    // -e names the log for messages from before the configuration is read; it is the same file
    // that error_log() returns.
    std::vector<std::string> argv = {nginx_binary(),
                                     "-p",
                                     dir_.path().string() + "/",
                                     "-e",
                                     (dir_.path() / "error.log").string(),
                                     "-c",
                                     (dir_.path() / "nginx.conf").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

RunResult NginxProcess::check() const {
    return run_process({.argv = command({"-t"})}, 30s);
}

// port must be one the configuration listens on, or the wait runs out and this throws.
void NginxProcess::start(int port) {
    SpawnOptions options;
    options.argv = command({});
    options.capture_output = false;
    process_ = Process::spawn(options);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (accepts(port)) return;
        // Serves as the pause between probes and also notices an early exit, for example on a bad
        // configuration, without using up the 10 seconds.
        if (process_->wait_for(20ms)) break;
    }
    // Dropping the handle first leaves the object as it was before start, so a later stop() has
    // nothing to do.
    process_.reset();
    throw std::runtime_error("nginx did not start: " + error_log());
}

void NginxProcess::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (!process_) return;
    // A graceful quit lets the workers finish; the handle kills the group if it hangs.
    process_->kill_group(SIGQUIT);
    process_->wait_for(10s);
    process_.reset();
}

std::string NginxProcess::error_log() const {
    // A log that cannot be read, for instance before the first run, gives empty text.
    return read_file(dir_.path() / "error.log").value_or("");
}

}  // namespace velunor::testing
