#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velunor {
class ChildSet;
}

namespace velunor::addons {

namespace fs = std::filesystem;

/// The systems the add-on knows; LibreOffice comes as an add-on only on macOS and
/// Windows.
enum class System { MacOS, Windows, Other };

/// The operating system and processor an installation is for.
struct PlatformInfo {
    System system = System::Other;
    std::string machine;  ///< the processor name as the system reports it ("arm64", "x86_64")

    /// The machine this program runs on.
    static PlatformInfo current();
    bool supported() const { return system != System::Other; }
};

/// The package of `version` for `platform`, relative to the mirror's stable-release
/// listing; nullopt on a system without add-on.
std::optional<std::string> package_path(const PlatformInfo& platform, const std::string& version);

/// What one run of an outside tool gave.
struct ToolResult {
    int exit_code = -1;
    bool timed_out = false;
    std::string output;  ///< standard output and error, captured
};

/// Runs the installers' outside tools (`hdiutil`, `ditto`, `msiexec`) with their output
/// captured and a time limit; tests put a fake in its place. Throws std::system_error
/// when the tool cannot be started, and after `stop`.
class ToolRunner {
  public:
    virtual ~ToolRunner() = default;
    virtual ToolResult run(const std::vector<std::string>& argv, std::chrono::seconds timeout) = 0;
    /// Ends a running tool, which then answers like a failed one, and refuses new
    /// ones. Safe to call more than once.
    virtual void stop() noexcept {}
};

/// Runs the tools as child processes of their own (never through a shell), all in one
/// set that `stop` and the destructor end. Windows would start them without a console
/// window; the process helper speaks POSIX only. A killed server's tools are not ended
/// at the next start: they run only on macOS and Windows, where the set finds no
/// leftovers, and the next attempt replaces the add-on folder whole.
class ProcessToolRunner final : public ToolRunner {
  public:
    ProcessToolRunner();
    ProcessToolRunner(const ProcessToolRunner&) = delete;
    ProcessToolRunner& operator=(const ProcessToolRunner&) = delete;
    ~ProcessToolRunner() override;

    ToolResult run(const std::vector<std::string>& argv, std::chrono::seconds timeout) override;
    void stop() noexcept override;

  private:
    std::shared_ptr<ChildSet> children_;
};

/// Copies LibreOffice out of a macOS disk image: mounts it read-only at `temp_dir/mnt`,
/// copies the first application found there to `addon_dir/LibreOffice.app` with
/// `ditto`, and detaches the image again whether the copy worked or not. Throws
/// std::runtime_error with the failure's text.
void install_disk_image(ToolRunner& tools, const fs::path& image, const fs::path& temp_dir,
                        const fs::path& addon_dir);

/// Unpacks a Windows MSI package into `addon_dir` by an administrative installation,
/// which needs no administrator rights. Throws std::runtime_error, "msiexec-Fehler
/// {code}" for a failing exit status.
void install_msi(ToolRunner& tools, const fs::path& package, const fs::path& addon_dir);

}  // namespace velunor::addons
