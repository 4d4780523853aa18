/*
 * Runs the LibreOffice add-on installer from start() to its final state, with a fake mirror
 * serving listing and package and scripted answers in place of msiexec, hdiutil and ditto. A test
 * prepares the mirror and the tools, builds the add-on with make(), starts it, and then checks its
 * state, the requested paths and the files on disk. The attempt runs in the background, so results
 * are read after wait(), and tests that act in the middle of an attempt poll first. Tools must be
 * in place before make(), which hands over the runner held at that moment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "addons/libreoffice_addon.h"
#include "core/files.h"
#include "core/text.h"
#include "fake_tools.h"
#include "support/fake_mirror.h"
#include "support/temp_dir.h"

namespace velunor::addons {
namespace {

using velunor::testing::FakeMirror;
using velunor::testing::TempDir;
using velunor::testing::write_text;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// The right answer is 24.8.10, which needs a numeric comparison: as text, "24.8.4" would sort
// after it. The two 99.x entries are higher but must not count, one for its missing trailing slash
// and the other for its single quotes, so a looser pattern would change the result.
constexpr const char* LISTING =
    "<html><body><a href=\"../\">Parent</a><a href=\"7.6.7/\">7.6.7/</a>"
    "<a href=\"24.8.4/\">24.8.4/</a> <a href=\"24.8.10/\">24.8.10/</a>"
    "<a href=\"99.0.0\">no folder</a><a href='99.1.1/'>other quotes</a></body></html>";
constexpr const char* LINUX = "Unter Linux bitte LibreOffice über die Paketverwaltung installieren";

TEST(AddonListing, HighestVersion) {
    struct Case {
        const char* listing;
        std::optional<std::string> version;
    };
    // The third case shows that a bare href without a tag is enough and that duplicates do no
    // harm. In the fourth, a two-part number, a four-part number and a word are all passed over,
    // since only three-part folders count as versions.
    const Case cases[] = {
        {LISTING, "24.8.10"},
        {R"(<a href="7.6.7/">x</a><a href="24.2.0/">)", "24.2.0"},
        {R"(href="24.8.4/" href="24.8.4/")", "24.8.4"},
        {R"(<a href="24.8/">x</a><a href="24.8.4.1/">y</a><a href="stable/">)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        EXPECT_EQ(highest_version(c.listing), c.version);
    }
}

/// An installer on a temporary data folder against the fake mirror, with the
/// platform and the outside tools in the test's hands. LibreOffice counts as found
/// only in the add-on folder, as an installation would leave it.
class Addon : public ::testing::Test {
  public:
    void SetUp() override { mirror_.listing(LISTING); }

    std::unique_ptr<LibreOfficeAddon> make(PlatformInfo platform, std::string mirror = "") {
        AddonSettings s;
        s.data_dir = dir_.path();
        // An empty argument selects the fake mirror; the failure tests pass an address of their
        // own.
        s.mirror = mirror.empty() ? mirror_.base_url() : mirror;
        s.platform = platform;
        fs::path addon = dir_ / "addons" / "libreoffice";
        // The folder is copied into the lambda but the flag is read through this at each call, so
        // a test can flip system_wide_ after make() and see the change at once.
        s.find_soffice = [addon, this]() -> std::optional<fs::path> {
            if (system_wide_) return fs::path("/usr/bin/soffice");
            fs::path mac = addon / "LibreOffice.app" / "Contents" / "MacOS" / "soffice";
            if (fs::exists(mac)) return mac;
            std::error_code ec;
            // The error_code forms keep a missing add-on folder from throwing: the loop then ends
            // at once and the answer is "not found".
            for (auto it = fs::recursive_directory_iterator(addon, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                // Depth does not matter, only the parent folder's name, so
                // "LibreOffice/program/soffice.exe" and "half/program/soffice.exe" would both
                // count as an installation.
                if (it->path().filename() == "soffice.exe" &&
                    it->path().parent_path().filename() == "program") {
                    return it->path();
                }
            }
            return std::nullopt;
        };
        // The runner is passed as it is now. Replacing tools_ later would leave this add-on with
        // the earlier one.
        return std::make_unique<LibreOfficeAddon>(s, std::make_shared<CurlHttpClient>(), tools_);
    }

    fs::path addon() const { return dir_ / "addons" / "libreoffice"; }

    /// Temporary folders of attempts left in the data folder.
    int temp_folders() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            // The bool counts as 0 or 1. Only direct children of the data folder are looked at.
            n += e.path().filename().string().starts_with("lo-");
        }
        return n;
    }

    /// The fake msiexec unpacks a program into TARGETDIR.
    void msiexec_installs() {
        // addon_ is looked up when the tool runs, not here, so this may be called before make().
        // The state taken at that moment is the only view a test gets of the installing phase.
        tools_->behave = [this](const Args& argv) {
            seen_at_install_ = addon_->state();
            // Relies on TARGETDIR being the last argument: "TARGETDIR=/x/y" loses its first 10
            // characters and leaves "/x/y".
            fs::path target = argv.back().substr(std::string("TARGETDIR=").size());
            write_text(target / "LibreOffice" / "program" / "soffice.exe", "exe");
            return ToolResult{0, false, ""};
        };
    }

    void wait_for_progress() {
        // Gives up after 400 rounds of 25 ms, about 10 seconds, so a download that never moves
        // fails the test instead of hanging it.
        for (int i = 0; i < 400 && addon_->state().progress <= 0; ++i)
            std::this_thread::sleep_for(25ms);
        ASSERT_GT(addon_->state().progress, 0);
    }

    TempDir dir_;
    FakeMirror mirror_;
    std::shared_ptr<FakeTools> tools_ = std::make_shared<FakeTools>();
    // Declared after the folder, the mirror and the tools, and therefore destroyed before them,
    // while what it works with still exists.
    std::unique_ptr<LibreOfficeAddon> addon_;
    // Written while the tool runs, so it is read only after wait().
    AddonState seen_at_install_;
    bool system_wide_ = false;
};

const PlatformInfo WINDOWS{System::Windows, "AMD64"};

TEST_F(Addon, OnLinuxTheAttemptEndsWithItsMessageAfterTheListing) {
    addon_ = make(PlatformInfo::current());
    // Compared as text, which also fixes the order of the keys and the progress being written as
    // 0.0 rather than 0.
    EXPECT_EQ(
        addon_->info().dump(),
        R"({"status":"idle","progress":0.0,"error":"","size":0,"installed":false,"supported":false})");
    addon_->start();
    addon_->wait();
    AddonState s = addon_->state();
    EXPECT_EQ(s.status, AddonStatus::Error);
    EXPECT_EQ(s.error, LINUX);
    // The listing is fetched even though the platform has no package; the attempt ends before a
    // package request, a temporary folder or the add-on folder comes about.
    EXPECT_EQ(mirror_.paths(), Args{"/libreoffice/stable/"});
    EXPECT_EQ(temp_folders(), 0);
    EXPECT_FALSE(fs::exists(addon()));

    // LibreOffice of the system counts as installed, also after a failed attempt.
    system_wide_ = true;
    // info() asks find_soffice anew, so the flag alone turns the status to "installed", while the
    // error of the failed attempt stays readable.
    EXPECT_EQ(addon_->info()["status"], "installed");
    EXPECT_EQ(addon_->info()["installed"], true);
    EXPECT_EQ(addon_->info()["error"], LINUX);
}

TEST_F(Addon, DiscoveryFailures) {
    mirror_.listing("<a href=\"stable/\">nothing here</a>");
    addon_ = make(WINDOWS);
    addon_->start();
    addon_->wait();
    EXPECT_EQ(addon_->state().error, "Keine LibreOffice-Version gefunden");

    // A mirror that cannot be reached is reported as such, even on Linux, in German
    // and without the network library's text; a long text is cut to 300 code points.
    addon_ = make(PlatformInfo::current(), "http://127.0.0.1:9/");
    addon_->start();
    addon_->wait();
    AddonState s = addon_->state();
    EXPECT_EQ(s.status, AddonStatus::Error);
    EXPECT_EQ(s.error,
              "LibreOffice-Server nicht erreichbar – bitte die Internetverbindung prüfen und "
              "erneut versuchen.");
    // The 400 letters push the message with its address past the limit, so the start must survive
    // and the rest be cut. Counting bytes would give another number, since the "ü" in "für" takes
    // two in UTF-8.
    addon_ = make(PlatformInfo::current(), mirror_.base_url() + "/" + std::string(400, 'x'));
    addon_->start();
    addon_->wait();
    s = addon_->state();
    EXPECT_TRUE(s.error.starts_with("LibreOffice-Server antwortet 404 für ")) << s.error;
    EXPECT_EQ(code_point_count(s.error), 300u);
    EXPECT_EQ(temp_folders(), 0);
}

TEST_F(Addon, ListingOverItsCapIsRefused) {
    mirror_.endless_listing(0);
    addon_ = make(WINDOWS);
    addon_->start();
    addon_->wait();
    AddonState s = addon_->state();
    EXPECT_EQ(s.status, AddonStatus::Error);
    EXPECT_EQ(s.error,
              "Die Versionsliste des LibreOffice-Servers ist zu groß – bitte später erneut "
              "versuchen.");
    EXPECT_EQ(temp_folders(), 0);
}

TEST_F(Addon, CancelDuringASlowListingEndsTheAttempt) {
    write_text(addon() / "LibreOffice" / "program" / "soffice.exe", "earlier");
    mirror_.endless_listing(40);  // far from done within the listing's 20 seconds
    addon_ = make(WINDOWS);
    addon_->start();
    // Waits until the mirror has seen the request, for about 10 seconds at most, so that the
    // cancel hits a running listing and not an attempt that has yet to connect.
    for (int i = 0; i < 400 && mirror_.paths().empty(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(mirror_.paths(), Args{"/libreoffice/stable/"});
    addon_->cancel();
    addon_->wait();
    // Ended by the cancel, not by the listing's time-out, which would be a failure.
    AddonState s = addon_->state();
    EXPECT_EQ(s.status, AddonStatus::Idle);
    EXPECT_EQ(s.progress, 0);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(read_file(addon() / "LibreOffice" / "program" / "soffice.exe"), "earlier");
    EXPECT_EQ(temp_folders(), 0);
    // Still just the listing: no package was asked for after the cancel.
    EXPECT_EQ(mirror_.paths().size(), 1u);
}

TEST_F(Addon, InstallsTheNewestPackageForThePlatform) {
    struct Case {
        PlatformInfo platform;
        std::string path;
        bool announce;
    };
    const Case cases[] = {
        {WINDOWS, "/libreoffice/stable/24.8.10/win/x86_64/LibreOffice_24.8.10_Win_x86-64.msi",
         true},
        {{System::MacOS, "arm64"},
         "/libreoffice/stable/24.8.10/mac/aarch64/LibreOffice_24.8.10_MacOS_aarch64.dmg",
         false},
    };
    // Three full chunks and 5 bytes more, so losing the short last chunk would show in
    // package_bytes.
    const std::size_t size = 3 * LibreOfficeAddon::CHUNK + 5;
    mirror_.package_size(size);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Without this, the installation of the first case could pass for that of the second.
        fs::remove_all(addon());
        tools_ = std::make_shared<FakeTools>();
        mirror_.announce_size(c.announce);
        std::uintmax_t package_bytes = 0;
        // Refers to locals of this loop round, so wait() has to return before the round ends. The
        // package is measured here because its temporary folder is gone once the attempt is over.
        tools_->behave = [&](const Args& argv) {
            seen_at_install_ = addon_->state();
            if (argv[0] == "msiexec") {
                package_bytes = fs::file_size(argv[2]);
                fs::path target = argv.back().substr(std::string("TARGETDIR=").size());
                write_text(target / "LibreOffice" / "program" / "soffice.exe", "exe");
            } else if (argv[1] == "attach") {
                // In the attach command the image comes last and the mount point is argument 6, as
                // the disk image tests spell out.
                package_bytes = fs::file_size(argv.back());
                write_text(fs::path(argv[6]) / "LibreOffice.app" / "Contents" / "Info.plist", "");
            } else if (argv[0] == "ditto") {
                // Argument 2 is the copy's destination, the application in the add-on folder.
                // Writing soffice there is what lets find_soffice succeed; attach alone fills only
                // the mount point.
                write_text(fs::path(argv[2]) / "Contents" / "MacOS" / "soffice", "");
            }
            return ToolResult{0, false, ""};
        };
        addon_ = make(c.platform);
        addon_->start();
        addon_->wait();
        AddonState s = addon_->state();
        EXPECT_EQ(s.status, AddonStatus::Installed) << s.error;
        EXPECT_EQ(s.error, "");
        // The mirror keeps the paths of both cases, so only the last one belongs to this attempt.
        EXPECT_EQ(mirror_.paths().back(), c.path);
        EXPECT_EQ(package_bytes, size);
        EXPECT_EQ(seen_at_install_.status, AddonStatus::Installing);
        // Progress reads 100 during the installation even where no size was announced; the size
        // itself then stays 0.
        EXPECT_EQ(seen_at_install_.progress, 100);
        EXPECT_EQ(seen_at_install_.size, c.announce ? static_cast<std::int64_t>(size) : 0);
        EXPECT_EQ(temp_folders(), 0);
        nlohmann::ordered_json info = addon_->info();
        EXPECT_EQ(info["status"], "installed");
        EXPECT_EQ(info["installed"], true);
        EXPECT_EQ(info["supported"], true);
    }
}

TEST_F(Addon, WithoutAnnouncedSizeProgressStaysZero) {
    mirror_.announce_size(false);
    mirror_.package_size(6 * LibreOfficeAddon::CHUNK);
    mirror_.throttle(2 * LibreOfficeAddon::CHUNK);
    msiexec_installs();
    addon_ = make(WINDOWS);
    addon_->start();
    while (addon_->state().status == AddonStatus::Downloading) {
        AddonState s = addon_->state();
        // The download may end between the loop's check and this snapshot, and progress then jumps
        // to 100. Testing the snapshot's own status keeps the two checks below from failing on
        // that.
        if (s.status != AddonStatus::Downloading) break;
        EXPECT_EQ(s.progress, 0);
        EXPECT_EQ(s.size, 0);
        std::this_thread::sleep_for(50ms);
    }
    addon_->wait();
    EXPECT_EQ(seen_at_install_.progress, 100);
    EXPECT_EQ(addon_->state().status, AddonStatus::Installed);
}

TEST_F(Addon, CancelDuringTheDownloadKeepsTheEarlierInstallation) {
    write_text(addon() / "LibreOffice" / "program" / "soffice.exe", "earlier");
    const std::size_t size = 40 * LibreOfficeAddon::CHUNK;
    mirror_.package_size(size);
    mirror_.throttle(2 * LibreOfficeAddon::CHUNK);
    addon_ = make(WINDOWS);
    addon_->start();
    // Progress above 0 proves that package bytes have arrived, so the cancel falls into the
    // download and not into the listing.
    wait_for_progress();
    addon_->start();  // a second request while one runs changes nothing
    EXPECT_EQ(addon_->state().status, AddonStatus::Downloading);
    addon_->cancel();
    addon_->wait();
    AddonState s = addon_->state();
    EXPECT_EQ(s.status, AddonStatus::Idle);
    EXPECT_EQ(s.progress, 0);
    EXPECT_EQ(s.error, "");
    // Cancelling resets status, progress and error but leaves the announced size.
    EXPECT_EQ(s.size, static_cast<std::int64_t>(size));
    EXPECT_EQ(read_file(addon() / "LibreOffice" / "program" / "soffice.exe"), "earlier");
    // The attempt itself is idle, yet info() reports the earlier soffice.exe it finds on disk.
    EXPECT_EQ(addon_->info()["status"], "installed");
    EXPECT_EQ(temp_folders(), 0);
    EXPECT_TRUE(tools_->calls().empty());
    EXPECT_EQ(mirror_.paths().size(), 2u);  // one listing, one package: one attempt
}

TEST_F(Addon, FailuresAndTheAddonFolder) {
    struct Case {
        const char* name;
        bool refuse;
        ToolResult msiexec;
        bool unpacks;
        const char* error;
        bool earlier_kept;
    };
    // A refused download must leave the earlier installation alone, while a failure from msiexec
    // onwards costs it. The second case unpacks a soffice.exe that find_soffice would accept, so
    // the exit code has to decide; the third exits with 0 but leaves no program, so the exit code
    // alone must not be enough.
    const Case cases[] = {
        {"package refused", true, {}, true, "Download fehlgeschlagen: ", true},
        {"msiexec fails", false, {1603, false, ""}, true, "msiexec-Fehler 1603", false},
        {"nothing installed", false, {0, false, ""}, false, "Installation unvollständig", false},
    };
    mirror_.package_size(LibreOfficeAddon::CHUNK + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(addon());
        write_text(addon() / "LibreOffice" / "program" / "soffice.exe", "earlier");
        mirror_.refuse_packages(c.refuse);
        tools_ = std::make_shared<FakeTools>();
        tools_->behave = [&c](const Args& argv) {
            fs::path target = argv.back().substr(std::string("TARGETDIR=").size());
            if (c.unpacks) write_text(target / "half" / "program" / "soffice.exe", "partial");
            return c.msiexec;
        };
        addon_ = make(WINDOWS);
        addon_->start();
        addon_->wait();
        AddonState s = addon_->state();
        EXPECT_EQ(s.status, AddonStatus::Error);
        EXPECT_TRUE(s.error.starts_with(c.error)) << s.error;
        EXPECT_EQ(fs::exists(addon() / "LibreOffice" / "program" / "soffice.exe"), c.earlier_kept);
        if (!c.earlier_kept) {
            // The whole folder has to go, including the partial "half" tree that the second case
            // unpacked.
            EXPECT_FALSE(fs::exists(addon()));
        }
        EXPECT_EQ(temp_folders(), 0);
    }
}

}  // namespace
}  // namespace velunor::addons
