/*
 * Tests the updater from reading index documents to loading a stored release. The first tests pass
 * plain values to the index helpers; the others run a real Updater against a fake index and a
 * temporary data folder. The wheels are built once for the suite, while the index and the data
 * folder are new for each test. A test prepares the store before it creates the updater, since
 * activation reads it, and publishes a release before the check meant to find it. Results show in
 * the status, current.json, the store's folders and the download count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "support/fake_index.h"
#include "support/temp_dir.h"
#include "updater/package_index.h"
#include "updater/updater.h"

namespace velunor::updater {
namespace {

namespace fs = std::filesystem;
using velunor::testing::FakeIndex;
using velunor::testing::TempDir;
using velunor::testing::Wheel;
using velunor::testing::write_text;

const fs::path SOURCE = VELUNOR_TEST_SOURCE_DIR;
// Must outrank both the built-in engine (2026.12.06) and the stored 2098.5.5, or the check would
// find nothing newer.
constexpr const char* NEW = "2099.1.1";
constexpr const char* SOLVER = "0.9.1";

TEST(PackageIndex, ChoosesThePureWheel) {
    auto file = [](std::string type, std::string name) {
        return ReleaseFile{std::move(type), std::move(name), "u/" + name, "ab"};
    };
    std::vector<ReleaseFile> urls = {
        file("sdist", "yt_dlp-1.0.tar.gz"),
        file("bdist_wheel", "yt_dlp-1.0-cp311-cp311-manylinux_x86_64.whl"),
        file("bdist_wheel", "yt_dlp-1.0-py3-none-win_amd64.whl"),
        file("bdist_wheel", "yt_dlp-1.0-py2.py3-none-any.whl"),
        file("bdist_wheel", "yt_dlp-1.0-py3-none-any.whl"),
    };
    ASSERT_TRUE(pure_wheel(urls));
    // Two of the wheels fit any platform; the first in list order wins, here the py2.py3 one.
    EXPECT_EQ(pure_wheel(urls)->filename, "yt_dlp-1.0-py2.py3-none-any.whl");
    // Erasing from index 3 on leaves the source archive and two wheels bound to a platform, none
    // of which may be chosen.
    urls.erase(urls.begin() + 3, urls.end());
    EXPECT_EQ(pure_wheel(urls), std::nullopt);
    // The package type counts as well: a fitting file name on an sdist is not enough.
    urls.push_back(file("sdist", "yt_dlp-1.0-py3-none-any.whl"));
    EXPECT_EQ(pure_wheel(urls), std::nullopt);
}

TEST(PackageIndex, SolverPin) {
    struct Case {
        std::vector<std::string> deps;
        std::optional<std::string> pin;
    };
    // Only an exact == pin gives a version. Spaces around it are accepted and the marker after the
    // semicolon is cut off, so "yt-dlp-ejs==0.3.1; extra == ..." gives 0.3.1.
    const Case cases[] = {
        {{"requests>=2", "yt-dlp-ejs==0.3.1; extra == \"default\""}, "0.3.1"},
        {{"yt-dlp-ejs == 0.3.2rc1"}, "0.3.2rc1"},
        {{"yt-dlp-ejs>=0.3.1", "yt-dlp-ejs==0.4.0"}, std::nullopt},  // only the first counts
        {{"yt-dlp-ejs"}, std::nullopt},
        {{"other==1.0; extra == 'yt-dlp-ejs==9'"}, std::nullopt},  // must begin with the name
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deps.empty() ? "none" : c.deps.front());
        EXPECT_EQ(solver_pin(c.deps, "yt-dlp-ejs"), c.pin);
    }
}

TEST(PackageIndex, ReleaseDocumentsAndNames) {
    ReleaseDocument d = parse_release(
        R"({"info": {"version": "2099.1.1", "requires_dist": null},
            "urls": [{"packagetype": "bdist_wheel", "filename": "a.whl", "url": "http://x/a.whl",
                      "digests": {"sha256": "AB12"}}]})",
        Version::Required);
    EXPECT_EQ(d.version, "2099.1.1");
    // A null requires_dist reads as an empty list, not as an error.
    EXPECT_TRUE(d.requires_dist.empty());
    ASSERT_EQ(d.urls.size(), 1u);
    EXPECT_EQ(d.urls[0].sha256, "AB12");
    // In turn: not an object, cut-off JSON, no version, a version that is a number, and urls that
    // are not a list.
    for (const char* bad : {"[]", "{", R"({"info": {}})", R"({"info": {"version": 3}})",
                            R"({"info": {"version": "1"}, "urls": {}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_release(bad, Version::Required), std::runtime_error);
    }
    for (const char* good : {"2099.1.1", "1.0rc1+local", "yt_dlp-1.0-py3-none-any.whl"}) {
        EXPECT_TRUE(safe_store_name(good)) << good;
    }
    // Accepted names serve as single folder or file names in the store, so separators, blanks and
    // a leading dot are refused. The dot also keeps them apart from staging folders such as
    // .2097.0.0.tmp.
    for (const char* bad : {"", ".", "..", ".1.tmp", "1/../../x", "a b", "a\\b"}) {
        EXPECT_FALSE(safe_store_name(bad)) << bad;
    }
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

/// A real built-in engine, a fake index serving wheels made from it, and a data
/// folder whose update store the checks fill.
class UpdaterCheck : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        // Without the built-in engine there is nothing to build wheels from; the pointers stay
        // null and SetUp skips each test.
        if (!fs::exists(SOURCE / "engine" / "yt_dlp" / "__init__.py")) return;
        // The folder comes first because both wheels are built inside it.
        wheels_ = new TempDir;
        engine_ =
            new Wheel(velunor::testing::make_engine_wheel(SOURCE / "engine", wheels_->path(), NEW));
        solver_ = new Wheel(velunor::testing::make_solver_wheel(wheels_->path(), SOLVER));
    }
    static void TearDownTestSuite() {
        delete engine_;
        delete solver_;
        delete wheels_;
    }

    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies may dereference engine_
        // and solver_ without a check.
        if (!engine_) GTEST_SKIP() << "no built-in engine; scripts/setup installs it";
    }

    // Each call acts as a program start on the same data folder: a second updater activates what
    // the first one left as pending.
    std::unique_ptr<Updater> updater() {
        UpdaterSettings s;
        s.base_dir = SOURCE;
        s.data_dir = dir_ / "data";
        s.enabled = true;
        s.package_index = index_.base_url();
        auto u = std::make_unique<Updater>(s);
        u->activate();
        return u;
    }

    fs::path store() const { return dir_ / "data" / "ytdlp"; }

    std::set<std::string> store_folders() const {
        std::set<std::string> names;
        std::error_code ec;
        // With the error code, a store that does not exist gives an empty set instead of an
        // exception.
        for (const auto& e : fs::directory_iterator(store(), ec)) {
            if (e.is_directory()) names.insert(e.path().filename().string());
        }
        return names;
    }

    /// A stored version that activates (its files exist; they are never loaded here).
    void store_active(const std::string& version) {
        write_text(store() / version / "yt_dlp-x-py3-none-any.whl", "zip");
        // File paths are relative to the store: for 2098.5.5 the entry is
        // 2098.5.5/yt_dlp-x-py3-none-any.whl.
        write_text(store() / "current.json", R"({"version": ")" + version + R"(", "files": [")" +
                                                 version + R"(/yt_dlp-x-py3-none-any.whl"]})");
    }

    // The pin in `deps` has to name SOLVER, the only solver release published here. A digest
    // argument lets a test make one of the two wheels fail its checksum.
    void publish(std::vector<std::string> deps, std::optional<std::string> engine_digest = {},
                 std::optional<std::string> solver_digest = {}) {
        index_.engine_release("yt-dlp", NEW, deps, *engine_, engine_digest);
        index_.solver_release("yt-dlp-ejs", SOLVER, *solver_, solver_digest);
    }

    static TempDir* wheels_;
    static Wheel* engine_;
    static Wheel* solver_;
    TempDir dir_;
    FakeIndex index_;
};

TempDir* UpdaterCheck::wheels_ = nullptr;
Wheel* UpdaterCheck::engine_ = nullptr;
Wheel* UpdaterCheck::solver_ = nullptr;

RunResult run_engine_version(const std::string& pythonpath, const std::string& code) {
    SpawnOptions options;
    options.argv = {"/usr/bin/python3", "-c", code};
    options.env = {{"PYTHONPATH", pythonpath}};
    return run_process(options, std::chrono::seconds(60));
}

TEST_F(UpdaterCheck, NewerReleaseIsStoredCheckedAndActivatedAtTheNextStart) {
    store_active("2098.5.5");
    // A staging folder left from an earlier run and an outdated version; the check has to clear
    // away both.
    write_text(store() / ".2097.0.0.tmp" / "left", "x");
    write_text(store() / "2097.0.0" / "old.whl", "x");
    publish({"requests>=2.32", "yt-dlp-ejs==0.9.1; extra == \"default\""});

    auto u = updater();
    ASSERT_EQ(u->status().active(), "2098.5.5");
    u->check_once();
    UpdateState s = u->status().snapshot();
    EXPECT_EQ(s.error, "");
    // The new version is only pending; 2098.5.5 remains active in this updater until another one
    // is created.
    EXPECT_EQ(s.pending, NEW);
    EXPECT_TRUE(s.checked.has_value());
    // Compared as exact text, so the engine must be listed before the solver.
    EXPECT_EQ(read_file(store() / "current.json"),
              R"({"version": "2099.1.1", "files": ["2099.1.1/yt_dlp-2099.1.1-py3-none-any.whl", )"
              R"("2099.1.1/yt_dlp_ejs-0.9.1-py3-none-any.whl"]})");
    // The active version's folder stays; staging and older folders go.
    EXPECT_EQ(store_folders(), (std::set<std::string>{"2098.5.5", NEW}));
    EXPECT_EQ(read_file(store() / NEW / engine_->filename), read_file(engine_->path));
    EXPECT_FALSE(fs::exists(store() / "current.json.tmp"));
    for (const std::string& agent : index_.user_agents()) EXPECT_EQ(agent, "Velunor-Updater");

    // Asking again finds nothing newer than the pending version and fetches nothing.
    int downloads = index_.downloads();
    // One download for the engine and one for the solver.
    EXPECT_EQ(downloads, 2);
    u->check_once();
    EXPECT_EQ(index_.downloads(), downloads);
    EXPECT_EQ(u->status().pending(), NEW);

    // The next start loads the unpacked archives, engine first, then the solver.
    auto next = updater();
    EXPECT_EQ(next->status().active(), NEW);
    // The built-in engine's version. NothingNewerChangesNothing relies on it too, so both tests
    // must change when another engine is built in.
    EXPECT_EQ(next->status().bundled(), "2026.12.06");
    EXPECT_EQ(next->status().pending(), std::nullopt);
    // ASSERT guards the indexing below. The first two entries are folders named after the wheels
    // without .whl.
    ASSERT_EQ(next->load_path().size(), 3u);
    EXPECT_EQ(next->load_path()[0], fs::absolute(store() / NEW / "yt_dlp-2099.1.1-py3-none-any"));
    EXPECT_EQ(next->load_path()[1], fs::absolute(store() / NEW / "yt_dlp_ejs-0.9.1-py3-none-any"));
    RunResult r = run_engine_version(
        next->pythonpath(),
        "import yt_dlp, yt_dlp.version, yt_dlp_ejs; print(yt_dlp.version.__version__, "
        "yt_dlp_ejs.version, yt_dlp.__file__)");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The printed module path shows that Python imported the engine from the store and not from
    // another place.
    EXPECT_TRUE(r.out.starts_with("2099.1.1 0.9.1 " + fs::absolute(store() / NEW).string()))
        << r.out;
}

TEST_F(UpdaterCheck, DigestMismatchStoresNothing) {
    // As long as a real SHA-256 in hex, so only its value is wrong.
    const std::string wrong(64, 'f');
    struct Case {
        const char* name;
        std::optional<std::string> engine, solver;
    };
    const Case cases[] = {{"engine", wrong, std::nullopt}, {"solver", std::nullopt, wrong}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so each has to begin with a fresh store.
        fs::remove_all(store());
        store_active("2098.5.5");
        std::string before = read_file(store() / "current.json").value();
        // In the second case the engine's digest is right, yet the engine must not be kept without
        // its solver.
        publish({"yt-dlp-ejs==0.9.1"}, c.engine, c.solver);
        auto u = updater();
        u->check_once();
        UpdateState s = u->status().snapshot();
        EXPECT_EQ(s.error, "Prüfsumme stimmt nicht");
        EXPECT_EQ(s.pending, std::nullopt);
        EXPECT_EQ(read_file(store() / "current.json"), before);
        EXPECT_EQ(store_folders(), std::set<std::string>{"2098.5.5"});
    }
}

TEST_F(UpdaterCheck, SizeFromTheIndexMustMatch) {
    std::uint64_t engine_size = fs::file_size(engine_->path);
    struct Case {
        const char* name;
        std::uint64_t size;
    };
    // Fewer bytes listed end the download where the list ends; more leave it short.
    const Case cases[] = {{"smaller", engine_size - 1}, {"larger", engine_size + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(store());
        store_active("2098.5.5");
        std::string before = read_file(store() / "current.json").value();
        // No digest is overridden and no solver is needed, so the listed size is the only thing
        // wrong.
        index_.engine_release("yt-dlp", NEW, {}, *engine_, std::nullopt, c.size);
        auto u = updater();
        u->check_once();
        UpdateState s = u->status().snapshot();
        EXPECT_EQ(s.error, "Dateigröße stimmt nicht");
        EXPECT_EQ(s.pending, std::nullopt);
        EXPECT_EQ(read_file(store() / "current.json"), before);
        // Neither the partial archive nor its staging folder is left.
        EXPECT_EQ(store_folders(), std::set<std::string>{"2098.5.5"});
    }
}

TEST_F(UpdaterCheck, LowerBoundStoresTheEngineAlone) {
    // A lower bound is no pin: the solver is on the index but is neither downloaded nor listed in
    // current.json.
    publish({"yt-dlp-ejs>=0.9.1; extra == \"default\""});
    auto u = updater();
    u->check_once();
    EXPECT_EQ(u->status().error(), "");
    EXPECT_EQ(u->status().pending(), NEW);
    EXPECT_EQ(read_file(store() / "current.json"),
              R"({"version": "2099.1.1", "files": ["2099.1.1/yt_dlp-2099.1.1-py3-none-any.whl"]})");
    EXPECT_EQ(index_.downloads(), 1);
}

TEST_F(UpdaterCheck, NothingNewerChangesNothing) {
    auto u = updater();
    u->check_once();  // no document yet: a failure
    EXPECT_TRUE(u->status().error().starts_with("Paketindex antwortet 404")) << u->status().error();
    // With an empty store the built-in 2026.12.06 is the measure. 2026.12.6 equals it, since
    // leading zeros do not count, and 2025.01.01 is older.
    for (const char* version : {"2026.12.6", "2025.01.01"}) {
        SCOPED_TRACE(version);
        index_.engine_release("yt-dlp", version, {}, *engine_);
        u->check_once();
        // A check that succeeds also clears the error left by the 404 before it.
        EXPECT_EQ(u->status().error(), "");
        EXPECT_EQ(u->status().pending(), std::nullopt);
    }
    EXPECT_EQ(index_.downloads(), 0);
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(UpdaterCheck, ReleaseThatDoesNotStartIsNotOffered) {
    TempDir out;
    Wheel broken =
        velunor::testing::make_engine_wheel(SOURCE / "engine", out.path(), "2099.2.0", "", true);
    index_.engine_release("yt-dlp", "2099.2.0", {}, broken);
    auto u = updater();
    u->check_once();
    UpdateState s = u->status().snapshot();
    EXPECT_TRUE(s.error.starts_with("Neue Engine-Version startet nicht: ")) << s.error;
    // The message has to carry the engine's own reason, not just the fact that it failed.
    EXPECT_NE(s.error.find("kaputt"), std::string::npos) << s.error;
    EXPECT_EQ(s.pending, std::nullopt);
    EXPECT_FALSE(fs::exists(store() / "current.json"));
    EXPECT_TRUE(store_folders().empty());
}

TEST_F(UpdaterCheck, VersionThatIsNoFolderNameIsRefused) {
    // The leading 9999 outranks every other version here, so the comparison lets it through and
    // the name check must refuse it. Joined to the store, the path would end at data/escaped.
    index_.engine_release("yt-dlp", "9999/../../escaped", {}, *engine_);
    auto u = updater();
    u->check_once();
    EXPECT_TRUE(u->status().error().starts_with("Ungültige Version vom Paketindex"))
        << u->status().error();
    EXPECT_EQ(index_.downloads(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
    EXPECT_FALSE(fs::exists(dir_ / "data" / "escaped"));
}

TEST_F(UpdaterCheck, BackgroundThreadChecksAndStops) {
    index_.engine_release("yt-dlp", "2025.01.01", {}, *engine_);
    auto u = updater();
    u->start_background(std::chrono::hours(6), std::chrono::seconds(0));
    // Waits at most 200 times 50 ms, ten seconds, and ends as soon as the first check is recorded.
    for (int i = 0; i < 200 && !u->status().checked(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(u->status().checked().has_value());
    u->stop();  // wakes the six-hour wait

    UpdaterSettings s;
    s.base_dir = SOURCE;
    s.data_dir = dir_ / "off";
    s.enabled = false;
    s.package_index = index_.base_url();
    Updater off(s);
    off.start_background(std::chrono::hours(6), std::chrono::seconds(0));
    // The start delay is zero, so an enabled updater would begin its check at once; a disabled one
    // must still show none after this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(off.status().checked(), std::nullopt);
}

}  // namespace
}  // namespace velunor::updater
