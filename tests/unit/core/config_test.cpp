/*
 * Loads configurations from made-up environments in a temporary folder and checks both the
 * returned fields and the folders that loading creates. The tests go through load(), which turns a
 * map into the variable lookup and gives dir_/base as the application's folder. HOME, PATH and the
 * current folder are not part of that map: they belong to the whole process, so the fixture
 * redirects the home and current folders for each test and puts them back, and a test that changes
 * PATH restores it itself. The program searches also expect ffmpeg, ffprobe and LibreOffice in
 * /usr/bin.
 */
#include "core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/files.h"
#include "support/temp_dir.h"

namespace velunor {
namespace {

using testing::TempDir;
using testing::write_text;

/// An environment given as a map; everything else is absent.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The lambda keeps its own copy of the map, because it outlives the parameter. An absent name
    // gives nullopt while a variable set to "" gives an empty string, a difference the tests below
    // depend on.
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null.
        home_ = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", (dir_ / "home").c_str(), 1);
        // Both folders have to exist first: current_path throws when it is told to enter a missing
        // folder.
        fs::create_directories(dir_ / "base");
        fs::create_directories(dir_ / "cwd");
        old_cwd_ = fs::current_path();
        fs::current_path(dir_ / "cwd");
    }
    void TearDown() override {
        // Leaves the temporary folder while it still exists; dir_ is destroyed after TearDown has
        // run.
        fs::current_path(old_cwd_);
        setenv("HOME", home_.c_str(), 1);
    }
    Config load(std::map<std::string, std::string> vars) {
        return load_config(env_of(std::move(vars)), {dir_ / "base", false});
    }

    TempDir dir_;
    std::string home_;
    fs::path old_cwd_;
};

TEST_F(ConfigTest, DefaultsFollowTheMode) {
    Config local = load({});
    EXPECT_EQ(local.mode, Mode::Local);
    EXPECT_EQ(local.mode_text, "local");
    EXPECT_EQ(local.data_dir, dir_ / "home" / ".korvant");
    EXPECT_EQ(local.work_dir, dir_ / "home" / ".korvant" / "work");
    EXPECT_EQ(local.output_dir, dir_ / "home" / "Downloads" / "Velunor");
    EXPECT_EQ(local.max_parallel_downloads, 3);
    EXPECT_EQ(local.max_parallel_conversions, 2);
    EXPECT_EQ(local.max_upload_mb, 2048);
    EXPECT_DOUBLE_EQ(local.file_ttl_hours, 6);
    EXPECT_TRUE(fs::is_directory(local.work_dir));
    EXPECT_TRUE(fs::is_directory(local.output_dir));

    // Server mode keeps its output under the data folder whatever KORVANT_OUTPUT says, and the
    // ignored folder must not even be created.
    Config server =
        load({{"KORVANT_MODE", "server"}, {"KORVANT_OUTPUT", (dir_ / "ignored").string()}});
    EXPECT_EQ(server.mode, Mode::Server);
    EXPECT_EQ(server.data_dir, dir_ / "base" / "data");
    EXPECT_EQ(server.output_dir, dir_ / "base" / "data" / "out");
    EXPECT_FALSE(fs::exists(dir_ / "ignored"));
    EXPECT_EQ(server.max_parallel_downloads, 12);
    EXPECT_EQ(server.max_parallel_conversions, 1);
    EXPECT_EQ(server.max_upload_mb, 500);

    // Another mode is taken over as it is and gets the non-server defaults but the
    // smaller upload limit.
    Config other = load({{"KORVANT_MODE", "kiosk"}});
    EXPECT_EQ(other.mode, Mode::Other);
    EXPECT_EQ(other.mode_text, "kiosk");
    EXPECT_EQ(other.max_parallel_downloads, 3);
    EXPECT_EQ(other.max_upload_mb, 500);
}

TEST_F(ConfigTest, VariablesWinAndAreTakenLiterally) {
    // "1" switches the desktop on, while "true" is read as off and not as an error.
    EXPECT_FALSE(load({{"KORVANT_DESKTOP", "true"}}).desktop);
    EXPECT_TRUE(load({{"KORVANT_DESKTOP", "1"}}).desktop);
    EXPECT_DOUBLE_EQ(load({{"KORVANT_FILE_TTL_HOURS", "0.5"}}).file_ttl_hours, 0.5);
    EXPECT_EQ(load({{"KORVANT_PARALLEL", " 7 "}}).max_parallel_downloads, 7);

    // An empty value counts as set and does not bring back the default. The data folder becomes
    // the empty path, so its "work" is relative and lands in the current folder, which is why
    // SetUp moves that into the temporary one.
    Config empty_data = load({{"KORVANT_DATA", ""}});
    EXPECT_EQ(empty_data.data_dir, fs::path(""));
    EXPECT_TRUE(fs::is_directory(dir_ / "cwd" / "work"));

    // The tilde is not expanded as a shell would do it: a folder really named "~" appears below
    // the current one.
    Config tilde = load({{"KORVANT_DATA", "~/d"}});
    EXPECT_TRUE(fs::is_directory(dir_ / "cwd" / "~" / "d"));
    EXPECT_EQ(tilde.data_dir, fs::path("~/d"));

    // Trailing slashes are cut, all three here, while a path such as "/app" stays.
    EXPECT_EQ(load({{"KORVANT_PUBLIC_URL", "https://example.org///"}}).public_url,
              "https://example.org");
    EXPECT_EQ(load({{"KORVANT_PUBLIC_URL", "http://127.0.0.1:8080/app"}}).public_url,
              "http://127.0.0.1:8080/app");
    EXPECT_EQ(load({{"KORVANT_PARALLEL_CONVERT", "1"}}).max_parallel_conversions, 1);
}

TEST_F(ConfigTest, BadNumbersStopTheStartNamingTheValue) {
    // Numbers must be valid as a whole, so "3.0" fails for a count and "6h" for the hours. "nan"
    // needs its own check because comparisons such as nan <= 0 are false. The addresses fail for a
    // missing or foreign scheme, a missing host or a space.
    struct Case {
        std::string var, value;
    } cases[] = {{"KORVANT_PARALLEL", ""},
                 {"KORVANT_PARALLEL", "3.0"},
                 {"KORVANT_PARALLEL_CONVERT", "x"},
                 {"KORVANT_MAX_UPLOAD_MB", "1e3"},
                 {"KORVANT_FILE_TTL_HOURS", ""},
                 {"KORVANT_FILE_TTL_HOURS", "6h"},
                 // Values that parse but cannot work.
                 {"KORVANT_PARALLEL", "0"},
                 {"KORVANT_PARALLEL_CONVERT", "0"},
                 {"KORVANT_MAX_UPLOAD_MB", "-5"},
                 {"KORVANT_FILE_TTL_HOURS", "0"},
                 {"KORVANT_FILE_TTL_HOURS", "-1"},
                 {"KORVANT_FILE_TTL_HOURS", "nan"},
                 {"KORVANT_FILE_TTL_HOURS", "inf"},
                 {"KORVANT_PUBLIC_URL", ""},
                 {"KORVANT_PUBLIC_URL", "/etc"},
                 {"KORVANT_PUBLIC_URL", "//host/x"},
                 {"KORVANT_PUBLIC_URL", "file:///etc/passwd"},
                 {"KORVANT_PUBLIC_URL", "https://"},
                 {"KORVANT_PUBLIC_URL", "https:///x"},
                 {"KORVANT_PUBLIC_URL", "https://a b"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.var + "=" + k.value);
        // Caught by hand because the message matters: it must name the variable and show the value
        // in quotes, so an empty one appears as ''. An exception of another type escapes the
        // handler and fails the test.
        try {
            load({{k.var, k.value}});
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(k.var));
            EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + k.value + "'"));
        }
    }
}

TEST_F(ConfigTest, AFolderThatCannotBeMadeStopsTheStart) {
    // A plain file stands where a parent folder is needed, so creating the data folder fails, and
    // that must arrive as a ConfigError.
    write_text(dir_ / "file", "x");
    EXPECT_THROW(load({{"KORVANT_DATA", (dir_ / "file" / "d").string()}}), ConfigError);
}

TEST_F(ConfigTest, SettingsFileRules) {
    fs::path data = dir_ / "data";
    auto with = [&](std::optional<std::string> in_data, std::optional<std::string> in_base) {
        // The helper runs several times in one test, so both files are removed first; nullopt then
        // really means that there is no file, which is not the same as a broken one.
        remove_quietly(data / "settings.json");
        remove_quietly(dir_ / "base" / "settings.json");
        if (in_data) write_text(data / "settings.json", *in_data);
        if (in_base) write_text(dir_ / "base" / "settings.json", *in_base);
        return load({{"KORVANT_DATA", data.string()}});
    };
    // Defaults.
    Config c = with(std::nullopt, std::nullopt);
    // Compares the serialized text, so the names, the values and the order of the keys are all
    // pinned.
    EXPECT_EQ(
        c.settings.dump(),
        R"({"ads":{"enabled":false,"slots":{}},"cookies_from_browser":null,"cookies_file":null})");
    // The data folder's file wins, also when it is broken; nothing is merged below the top.
    EXPECT_EQ(
        with(R"({"ads": {"enabled": true}})", R"({"cookies_file": "x"})").settings["ads"].dump(),
        R"({"enabled":true})");
    // A broken file in the data folder still hides the one in the base folder: the result is the
    // default null and not "x". Valid JSON that is no object, like the list below, gives the
    // defaults too.
    EXPECT_TRUE(with("{broken", R"({"cookies_file": "x"})").settings["cookies_file"].is_null());
    EXPECT_TRUE(with("[1, 2]", std::nullopt).settings["cookies_file"].is_null());
    // With no file in the data folder the one in the base folder is read, and a key the program
    // has no default for is kept.
    EXPECT_EQ(with(std::nullopt, R"({"cookies_file": "x", "extra": 1})").settings["extra"], 1);
    // Outside-service addresses come from the same file.
    Config s = with(
        R"({"itunes_api": "http://127.0.0.1:1", "allowed_hosts": ["a.test"], "python": "/x/python"})",
        std::nullopt);
    EXPECT_EQ(s.services.itunes_api, "http://127.0.0.1:1");
    EXPECT_EQ(s.services.allowed_hosts, std::vector<std::string>{"a.test"});
    EXPECT_EQ(s.services.python, "/x/python");
    // An address the file does not name keeps its default.
    EXPECT_EQ(s.services.deezer_api, "https://api.deezer.com");
}

TEST_F(ConfigTest, TheChosenOutputFolderYieldsToTheVariableAndToAnUnusableFolder) {
    fs::path data = dir_ / "data", chosen = dir_ / "chosen", blocker = dir_ / "a-file";
    write_text(blocker, "x");
    auto start = [&](const fs::path& folder, std::map<std::string, std::string> vars) {
        // Written anew at each start, so every call sees just the folder it was given.
        write_text(data / "settings.json", R"({"output_dir": ")" + folder.string() + R"("})");
        vars["KORVANT_DATA"] = data.string();
        return load(std::move(vars));
    };
    const fs::path fallback = dir_ / "home" / "Downloads" / "Velunor";
    Config c = start(chosen, {});
    EXPECT_EQ(c.output_dir, chosen);
    EXPECT_TRUE(fs::is_directory(chosen));
    // output_fixed is false when the folder comes from the settings file, and true when the
    // variable or server mode decides it.
    EXPECT_FALSE(c.output_fixed);
    c = start(chosen, {{"KORVANT_OUTPUT", (dir_ / "env").string()}});
    EXPECT_EQ(c.output_dir, dir_ / "env");
    EXPECT_TRUE(c.output_fixed);
    // The folder would lie below a plain file and can't be made. A bad choice in the settings file
    // falls back to the default folder, unlike a bad KORVANT_DATA, which stops the start.
    EXPECT_EQ(start(blocker / "below", {}).output_dir, fallback);
    c = start(chosen, {{"KORVANT_MODE", "server"}});
    EXPECT_EQ(c.output_dir, data / "out");
    EXPECT_TRUE(c.output_fixed);
}

TEST_F(ConfigTest, ProgramsBesideTheApplicationAreFoundFirst) {
    auto executable = [](const fs::path& p) {
        write_text(p, "#!/bin/sh\n");
        fs::permissions(p, fs::perms::owner_all);
    };
    Config plain = load({});
    // Fatal, since the next line dereferences the optional.
    ASSERT_TRUE(plain.ffmpeg);
    EXPECT_EQ(*plain.ffmpeg, fs::path("/usr/bin/ffmpeg"));
    EXPECT_EQ(*plain.ffprobe, fs::path("/usr/bin/ffprobe"));

    executable(dir_ / "base" / "bin" / "ffmpeg");
    executable(dir_ / "base" / "bin" / "deno");
    Config beside = load({});
    EXPECT_EQ(*beside.ffmpeg, dir_ / "base" / "bin" / "ffmpeg");
    EXPECT_EQ(*beside.ffprobe, fs::path("/usr/bin/ffprobe"));  // none beside it: the search path
    EXPECT_EQ(*beside.deno, dir_ / "base" / "bin" / "deno");

    // Each program is searched for by itself: before this line ffmpeg came from the application's
    // bin folder and ffprobe from the system.
    executable(dir_ / "base" / "bin" / "ffprobe");
    EXPECT_EQ(*load({}).ffprobe, dir_ / "base" / "bin" / "ffprobe");
}

TEST_F(ConfigTest, LibreOfficeIsSearchedAtEveryCall) {
    Config c = load({{"KORVANT_DATA", (dir_ / "data").string()}});
    // TearDown restores HOME but not PATH, so the test does it below. The checks in between are
    // EXPECTs, which do not leave the function before that.
    std::string old_path = getenv("PATH");
    setenv("PATH", (dir_ / "nowhere").c_str(), 1);
    EXPECT_FALSE(c.soffice());
    fs::path installed =
        dir_ / "data" / "addons" / "libreoffice" / "LO 7" / "program" / "soffice.exe";
    write_text(installed, "");
    // The same Config object finds a program that was installed after loading, so an add-on works
    // without a new start. The folder "LO 7" shows that a version level with a space in its name
    // is searched.
    EXPECT_EQ(c.soffice(), installed);
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(c.soffice(), fs::path("/usr/bin/soffice"));  // the system's comes first
}

}  // namespace
}  // namespace velunor
