/*
 * Checks the parts of the add-on that depend on the platform: the package path for a system and
 * machine, the command lines that install a disk image or an MSI, and the runner that starts real
 * processes. The install functions run against FakeTools, which records arguments and time limits
 * and returns scripted results, so neither macOS nor Windows is needed. Their failures arrive as
 * std::runtime_error, whose text is compared in full. Only the process runner's test starts
 * programs, from /bin.
 */
#include "addons/platform.h"

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "support/temp_dir.h"

namespace velunor::addons {
namespace {

using velunor::testing::TempDir;
using velunor::testing::write_text;
using Args = std::vector<std::string>;

TEST(AddonPlatform, PackagePathPerSystem) {
    struct Case {
        System system;
        const char* machine;
        std::optional<std::string> path;
    };
    // Machine names match in any case, so "AArch64" equals "arm64". On Windows an ARM64 machine
    // gets the x86_64 package too. The Intel name is written with an underscore in the folder but
    // with a hyphen in the file name.
    const Case cases[] = {
        {System::MacOS, "arm64", "24.8.10/mac/aarch64/LibreOffice_24.8.10_MacOS_aarch64.dmg"},
        {System::MacOS, "AArch64", "24.8.10/mac/aarch64/LibreOffice_24.8.10_MacOS_aarch64.dmg"},
        {System::MacOS, "x86_64", "24.8.10/mac/x86_64/LibreOffice_24.8.10_MacOS_x86-64.dmg"},
        {System::Windows, "ARM64", "24.8.10/win/x86_64/LibreOffice_24.8.10_Win_x86-64.msi"},
        {System::Windows, "AMD64", "24.8.10/win/x86_64/LibreOffice_24.8.10_Win_x86-64.msi"},
        {System::Other, "x86_64", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        EXPECT_EQ(package_path(PlatformInfo{c.system, c.machine}, "24.8.10"), c.path);
    }
    // This machine is neither macOS nor Windows.
    EXPECT_FALSE(PlatformInfo::current().supported());
    EXPECT_FALSE(PlatformInfo::current().machine.empty());
}

class DiskImage : public ::testing::Test {
  public:
    fs::path image() const { return dir_ / "LibreOffice.dmg"; }
    fs::path temp() const { return dir_ / "lo-temp"; }
    fs::path addon() const { return dir_ / "addons" / "libreoffice"; }
    fs::path mount() const { return temp() / "mnt"; }

    // The order matters beyond this file's comparisons: the installer test picks the mount point
    // and the image out of this command by position.
    Args attach() const {
        return {"hdiutil",     "attach",      "-nobrowse",      "-readonly",
                "-noautoopen", "-mountpoint", mount().string(), image().string()};
    }
    Args detach() const { return {"hdiutil", "detach", mount().string(), "-force"}; }

    TempDir dir_;
    FakeTools tools_;
};

TEST_F(DiskImage, MountsCopiesAndDetaches) {
    // Plays the mount by filling the mount point, so the application exists only after attach. The
    // text file beside it must not be taken for the program.
    tools_.behave = [this](const Args& argv) {
        if (argv[1] == "attach") {
            write_text(mount() / "Read Me.txt", "");
            write_text(mount() / "LibreOffice.app" / "Contents" / "Info.plist", "");
        }
        return ToolResult{0, false, ""};
    };
    install_disk_image(tools_, image(), temp(), addon());
    auto calls = tools_.calls();
    // Attach, copy, detach, in this order and nothing else; each has its own time limit.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv, attach());
    EXPECT_EQ(calls[0].timeout, std::chrono::seconds(300));
    EXPECT_EQ(calls[1].argv, (Args{"ditto", (mount() / "LibreOffice.app").string(),
                                   (addon() / "LibreOffice.app").string()}));
    EXPECT_EQ(calls[1].timeout, std::chrono::seconds(600));
    EXPECT_EQ(calls[2].argv, detach());
    EXPECT_EQ(calls[2].timeout, std::chrono::seconds(120));
}

TEST_F(DiskImage, FailuresStillDetachAMountedImage) {
    const ToolResult ok{0, false, ""};
    struct Case {
        const char* name;
        ToolResult attach, ditto;
        bool app;
        const char* error;
        std::size_t calls;
    };
    // The call count tells how far each case got: 1 means attach failed and nothing was mounted, 2
    // means attach and detach without a copy, 3 means the copy was tried and the image still
    // detached. A time-out is reported as such and not as code -9. Of a tool's output of several
    // lines only the last is quoted, so "copying" is missing from the expected text.
    const Case cases[] = {
        {"attach fails",
         {1, false, "hdiutil: attach failed - no mountable file systems"},
         ok,
         true,
         "hdiutil ist mit Code 1 gescheitert: hdiutil: attach failed - no mountable file systems",
         1},
        {"attach hangs", {-9, true, ""}, ok, true, "hdiutil: keine Antwort nach 300 Sekunden", 1},
        {"no application", ok, ok, false, "Kein Programm im Disk-Image gefunden", 2},
        {"copy fails",
         ok,
         {1, false, "copying\nditto: No space left on device"},
         true,
         "ditto ist mit Code 1 gescheitert: ditto: No space left on device",
         3},
        {"copy hangs", ok, {-9, true, ""}, true, "ditto: keine Antwort nach 600 Sekunden", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        // Clears the application left in the mount point by the cases before; otherwise "no
        // application" would find one.
        fs::remove_all(temp());
        tools.behave = [&](const Args& argv) {
            if (argv[0] == "ditto") return c.ditto;
            if (argv[1] == "attach") {
                // Written even when attach is to fail, so that the error must come from attach's
                // result and not from a missing application.
                if (c.app) write_text(mount() / "LibreOffice.app" / "x", "");
                return c.attach;
            }
            // The failed detach must not replace the error that the case is about.
            return ToolResult{1, false, "detach failed"};  // ignored
        };
        try {
            install_disk_image(tools, image(), temp(), addon());
            // Reached only if nothing was thrown. It records the failure without leaving the test,
            // so the calls are still checked.
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        auto calls = tools.calls();
        ASSERT_EQ(calls.size(), c.calls);
        if (c.calls > 1) {
            EXPECT_EQ(calls.back().argv, detach());
        }
    }
}

TEST(AddonMsi, AdministrativeInstallIntoTheAddonFolder) {
    FakeTools tools;
    install_msi(tools, "/d/lo-x/LibreOffice_24.8.10_Win_x86-64.msi", "/d/addons/libreoffice");
    ASSERT_EQ(tools.calls().size(), 1u);
    // TARGETDIR has to stay the last argument, since the fake msiexec of the installer test reads
    // it from there.
    EXPECT_EQ(tools.calls()[0].argv,
              (Args{"msiexec", "/a", "/d/lo-x/LibreOffice_24.8.10_Win_x86-64.msi", "/qn",
                    "TARGETDIR=/d/addons/libreoffice"}));
    EXPECT_EQ(tools.calls()[0].timeout, std::chrono::seconds(1800));

    // Only the exit code reaches the message, not the output "fatal error"; a time-out takes
    // precedence over the code.
    const std::pair<ToolResult, const char*> failures[] = {
        {{1603, false, "fatal error"}, "msiexec-Fehler 1603"},
        {{-9, true, ""}, "msiexec: keine Antwort nach 1800 Sekunden"},
    };
    for (const auto& [result, text] : failures) {
        FakeTools failing;
        failing.behave = [result](const Args&) { return result; };
        try {
            install_msi(failing, "a.msi", "b");
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

TEST(AddonTools, ProcessRunnerCapturesOutputAndStops) {
    ProcessToolRunner runner;
    ToolResult r =
        runner.run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.timed_out);
    // Both standard output and standard error end up in the one output text; their order is left
    // open.
    EXPECT_NE(r.output.find("out"), std::string::npos);
    EXPECT_NE(r.output.find("err"), std::string::npos);
    // The sleep is far longer than the limit of one second, so the runner has to give up on it.
    r = runner.run({"/bin/sleep", "30"}, std::chrono::seconds(1));
    EXPECT_TRUE(r.timed_out);
}

}  // namespace
}  // namespace velunor::addons
