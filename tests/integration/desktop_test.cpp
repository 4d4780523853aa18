// The desktop program `velunor` as a user runs it: the self-check against fakes of
// every outside service, and the window under a virtual X server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/folder_lock.h"
#include "core/process.h"
#include "support/self_check_world.h"
#include "support/temp_dir.h"

// Last: Xlib defines names such as None and Bool as macros.
#include <X11/Xlib.h>

namespace velunor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The path is a macro fixed when the tests are built, unlike VELUNOR_BUILD_DIR, which is read from
// the environment at run time.
fs::path desktop_binary() {
    return VELUNOR_DESKTOP_BINARY;
}

// A file that cannot be opened gives an empty list rather than an error, so callers check the size
// before they index. The newline at the end adds no empty element: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// Data, output and home folders of one run of the desktop program.
struct DesktopRun {
    // The three folders and the result file hang below this one temporary folder, so two runs
    // share nothing unless a test hands the same DesktopRun to both.
    TempDir root;
    fs::path data() const { return root / "data"; }
    fs::path out() const { return root / "out"; }
    fs::path result() const { return root / "result.txt"; }

    // Only the data and home folders are created here. The output folder and the result file are
    // merely named, so their presence after a run is the program's own doing. With empty
    // `settings` no settings.json is written and the program starts with a bare data folder.
    explicit DesktopRun(const std::string& settings = "") {
        fs::create_directories(data());
        fs::create_directories(root / "home");
        if (!settings.empty()) write_text(data() / "settings.json", settings);
    }
    // Builds the options without starting anything, so one DesktopRun can start several programs
    // on the same folders, as the second-start test does.
    SpawnOptions spawn(const fs::path& program, std::map<std::string, std::string> extra) const {
        std::map<std::string, std::string> env = {
            {"KORVANT_DATA", data().string()},
            {"KORVANT_OUTPUT", out().string()},
            {"HOME", (root / "home").string()},
        };
        // Applied after the folder variables, so a caller can replace one of these too. Going
        // through a map leaves one entry per name, where appending to the list could leave two
        // with the same name.
        for (auto& [k, v] : extra) env[k] = v;
        SpawnOptions o;
        o.argv = {program.string()};
        for (auto& [k, v] : env) o.env.emplace_back(k, v);
        return o;
    }
};

/// Runs the self-check of `program` against `world` with `settings`; a display that
/// does not exist makes sure the check needs no window.
RunResult self_check(const fs::path& program, const SelfCheckWorld& world, const DesktopRun& run,
                     std::map<std::string, std::string> extra = {}) {
    // Three layers, later ones winning: the addresses of the fakes, then the two variables set
    // here, then `extra`. The result goes into spawn() as its `extra` and so also wins over the
    // folder variables there.
    std::map<std::string, std::string> env = world.env();
    env["KORVANT_SMOKETEST"] = run.result().string();
    env["DISPLAY"] = ":97";
    for (auto& [k, v] : extra) env[k] = v;
    // The limit covers the whole self-check, which downloads and converts several files in one
    // run.
    return run_process(run.spawn(program, env), 400s);
}

// The ASSERT lines leave only this function, not the test that called it, so statements after the
// call still run when the check has failed.
void expect_passed(const RunResult& r, const fs::path& result_file, const fs::path& out) {
    std::vector<std::string> lines = lines_of(result_file);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Guards front() and back() below, which are undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "config ok, ffmpeg=True");
    // The second line names the engine and where it was loaded from. MatchesRegex has to match the
    // whole line, not a part of it. The package test reads the same line again to see which folder
    // the engine came from.
    EXPECT_THAT(lines.at(1), ::testing::MatchesRegex("Engine .* aus .*yt_dlp, Deno [0-9.]+, "
                                                     "Solver-Skripte .*"));
    // Only the start of the line is fixed, because a JSON object with the tags that were found
    // follows the file name.
    EXPECT_THAT(lines, Contains(StartsWith("download done: Artist - Song.mp3 {")));
    EXPECT_THAT(lines, Contains(HasSubstr("\"cover\":\"iTunes\"")));
    EXPECT_THAT(lines, Contains("Paketindex erreichbar, neueste Engine-Version 2099.1.1"));
    // Contains with a plain string compares whole lines, so the blank at the end belongs to the
    // expected text. The same holds for the conversion lines below.
    EXPECT_THAT(lines, Contains("video done: clip.mp4 "));
    for (const char* target : {"avi", "wmv", "webm", "gif", "mp3"}) {
        EXPECT_THAT(lines, Contains(std::string("convert test.mp4 -> ") + target + ": done "));
    }
    // Being the last line, this also shows that the check ran through to its end and wrote nothing
    // after the final conversion.
    EXPECT_EQ(lines.back(), "convert Artist - Song.mp3 -> m4a: done ");
    // Looks at each line, since a failure could also be noted in the middle of the file.
    for (const auto& line : lines) EXPECT_THAT(line, Not(StartsWith("FEHLER")));
    // The report alone is not enough: the files it speaks of must exist. Downloads land directly
    // in the output folder, conversions in its subfolder "Konvertiert".
    EXPECT_TRUE(fs::exists(out / "Artist - Song.mp3"));
    EXPECT_TRUE(fs::exists(out / "clip.mp4"));
    EXPECT_TRUE(fs::exists(out / "Konvertiert" / "test.gif"));
    EXPECT_TRUE(fs::exists(out / "Konvertiert" / "Artist - Song.m4a"));
}

// `world` is declared first because the settings are made from it. It also outlives the run, so
// the fakes answer until the program has ended.
TEST(SelfCheck, PassesEndToEndAgainstTheFakes) {
    SelfCheckWorld world;
    DesktopRun run(world.settings_json());
    RunResult r = self_check(desktop_binary(), world, run);
    expect_passed(r, run.result(), run.out());
}

TEST(SelfCheck, AFailingStepEndsItWithFehlerAndExitCodeOne) {
    // The platform answers 404 for the track page.
    SelfCheckWorld world;
    DesktopRun run(world.settings_json("/no/such/track"));
    RunResult r = self_check(desktop_binary(), world, run);
    std::vector<std::string> lines = lines_of(run.result());
    EXPECT_EQ(r.exit_code, 1);
    // Three lines are the least that fit: something before the failure, the error itself and the
    // closing FEHLER line. The check also keeps size() - 2 below from wrapping around.
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_THAT(lines.at(lines.size() - 2), StartsWith("download error: "));
    EXPECT_EQ(lines.back(), "FEHLER: Download fehlgeschlagen");
}

TEST(SelfCheck, AStartThatStopsIsReportedInTheResultFile) {
    SelfCheckWorld world;
    DesktopRun run(world.settings_json());
    // An empty value is still a set variable, and the program refuses to start with it. `extra` is
    // the last layer in self_check(), so this value holds whatever the fakes' environment says.
    RunResult r = self_check(desktop_binary(), world, run, {{"KORVANT_PARALLEL", ""}});
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> lines = lines_of(run.result());
    // Exactly one line: the start ended before "config ok", which opens the report of a run that
    // gets going.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("FEHLER: Start abgebrochen: "));
    EXPECT_THAT(lines[0], HasSubstr("KORVANT_PARALLEL"));
}

// ---------------------------------------------------------------- the window

/// Xvfb on a display number it chooses itself.
class VirtualDisplay {
  public:
    VirtualDisplay() {
        // With -displayfd 1 the server picks a free display and writes its number to standard
        // output once it is ready. That avoids clashes between tests running side by side and
        // spares a wait for the start.
        process_.emplace(Process::spawn({.argv = {"Xvfb", "-displayfd", "1", "-screen", "0",
                                                  "1280x900x24", "-nolisten", "tcp"}}));
        std::string number;
        process_->read_lines(
            [&](std::string_view line) {
                // Keeps the first line only. The last argument of read_lines() lets it read on
                // while no number has come, and the deadline ends the wait after 20 seconds.
                if (number.empty()) number = std::string(line);
            },
            [](std::string_view) {}, std::chrono::steady_clock::now() + 20s,
            [&] { return number.empty(); });
        // Without a number the name is just ":", which the first window test checks for before it
        // goes on. A number 5 gives ":5", the form that DISPLAY takes.
        name_ = ":" + number;
    }
    const std::string& name() const { return name_; }

  private:
    std::optional<Process> process_;
    std::string name_;
};

/// Sends the window titled `title` the close request a window manager sends when
/// the user clicks its close button. False when there is no such window.
bool close_window(const std::string& display_name, const std::string& title) {
    // Opens a connection of its own to the X server, separate from the program's. The early return
    // needs no clean-up because nothing has been opened yet.
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    Window root_return, parent, *children = nullptr;
    unsigned int count = 0;
    bool sent = false;
    // Lists the direct children of the root window. That finds the program's window because no
    // window manager runs here that would wrap it in a frame of its own.
    XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count);
    for (unsigned int i = 0; i < count && !sent; ++i) {
        // GTK keeps an unmapped leader window of the same name beside the real one.
        XWindowAttributes attributes{};
        // A window can vanish between the listing and this call, so a failed query skips it just
        // like an unmapped one.
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable) {
            continue;
        }
        char* name = nullptr;
        // XFetchName leaves `name` null when the window has no title, and the null test has to
        // come before the comparison.
        if (XFetchName(display, children[i], &name) && name && title == name) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            // A close click is no kill but a WM_PROTOCOLS message that carries WM_DELETE_WINDOW.
            // The program can therefore run its normal shutdown, which is what the test wants to
            // see.
            event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] =
                static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, children[i], False, NoEventMask, &event);
            // XSendEvent only queues the request in this process, and the flush hands it to the
            // server.
            XFlush(display);
            sent = true;
        }
        // Xlib allocated the string, so XFree releases it, also when the title did not match.
        if (name) XFree(name);
    }
    if (children) XFree(children);
    XCloseDisplay(display);
    return sent;
}

/// Process ids whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        // Process folders in /proc have purely numeric names; others such as "self" or "meminfo"
        // are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read. Its stat then reads as "" and the
        // missing bracket below skips it.
        std::string stat = read_file(entry.path() / "stat").value_or("");
        // The program name stands in brackets and may itself hold brackets or blanks, so the last
        // ')' marks its end. For "42 (web (x)) S 7 ..." the rest starts at "S 7", which gives
        // state S and parent 7.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid) found.push_back(std::stoi(name));
    }
    return found;
}

// A zombie counts as gone: it keeps its /proc entry until its parent collects it, though it no
// longer runs. An entry that is missing altogether reads as "" and gives false too. The state
// letter stands two characters after the last ')'.
bool alive(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(Window, ShowsTheInterfaceAndClosingItEndsTheProgramAndItsChildren) {
    VirtualDisplay display;
    // A lone ":" means that Xvfb reported no number in time.
    ASSERT_NE(display.name(), ":");
    DesktopRun run;
    SpawnOptions options = run.spawn(desktop_binary(), {{"DISPLAY", display.name()}});
    Process program = Process::spawn(options);
    // However the test ends, the program and its reader go with it.
    struct Ender {
        Process& program;
        std::thread& reader;
        ~Ender() {
            // The kill comes before the join, because the reader sits in read_lines() while the
            // program still has its output open. Joining first could block for good.
            program.kill_group(SIGKILL);
            if (reader.joinable()) reader.join();
        }
    };

    // The program says which page the window shows once it has loaded.
    std::mutex mutex;
    std::string err;
    std::smatch shown;
    std::string shown_line;
    std::thread reader;
    // Declared after the program, the reader and the strings, so it is destroyed before them. A
    // failed ASSERT returns from the middle of the test, and destroying a std::thread that is
    // still joinable would end the whole test program.
    Ender ender{program, reader};
    reader = std::thread([&] {
        program.read_lines(
            [](std::string_view) {},
            [&](std::string_view line) {
                std::lock_guard lock(mutex);
                err.append(line).append("\n");
                // Only the first such line is kept, while the full log goes into `err` for the
                // failure messages.
                if (shown_line.empty() && line.find("Fenster zeigt") != std::string_view::npos)
                    shown_line = std::string(line);
            });
    });
    auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
        std::lock_guard lock(mutex);
        if (!shown_line.empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    std::string line;
    {
        std::lock_guard lock(mutex);
        line = shown_line;
    }
    ASSERT_FALSE(line.empty()) << err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        line, m, std::regex("Fenster zeigt „(.*)“ \\(http://127\\.0\\.0\\.1:(\\d+)/\\)")))
        << line;
    // This is the page's title, and close_window() below searches for a window with the same name.
    EXPECT_EQ(m[1], "Velunor");
    // The first free port of the preferred range: the same address next time.
    int port = std::stoi(m[2]);
    // The two bounds span 20 ports, both ends included.
    EXPECT_GE(port, 47815);
    EXPECT_LE(port, 47834);

    // Photograph the window until the interface has drawn its view (it waits for the
    // server's configuration first); the bare page head alone is a small picture.
    fs::path shot =
        fs::path(std::getenv("VELUNOR_BUILD_DIR") ? std::getenv("VELUNOR_BUILD_DIR") : ".") /
        "desktop-window.png";
    // A picture that does not exist counts as 0 bytes, so the loop below tries again instead of
    // failing on a missing file.
    auto picture_size = [&] {
        std::error_code ec;
        auto size = fs::file_size(shot, ec);
        return ec ? 0 : size;
    };
    auto drawn_by = std::chrono::steady_clock::now() + 90s;
    do {
        std::this_thread::sleep_for(2s);
        // Removing the old picture first keeps its size from being taken for that of a new one.
        fs::remove(shot);
        RunResult grab = run_process(
            {.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                      "1100x780", "-i", display.name() + "+0,0", "-frames:v", "1", shot.string()}},
            60s);
        ASSERT_EQ(grab.exit_code, 0) << grab.err;
    } while (picture_size() < 30000 && std::chrono::steady_clock::now() < drawn_by);
    EXPECT_GE(picture_size(), 30000u) << "the interface drew no view: " << shot;

    // Taken while the program still runs. Once it has ended, its children are handed to another
    // parent and could no longer be found by its id.
    std::vector<pid_t> children = children_of(program.pid());
    EXPECT_FALSE(children.empty());

    ASSERT_TRUE(close_window(display.name(), "Velunor"));
    std::optional<int> code = program.wait_for(30s);
    ASSERT_TRUE(code.has_value()) << "still running after the window was closed";
    EXPECT_EQ(*code, 0);
    // The program has ended, so the reader comes to the end of the output. After this join, Ender
    // finds the thread no longer joinable and leaves it alone.
    reader.join();
    // Every child (web view processes, engine interpreters) is gone with it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The ten seconds are shared by the children together, not granted to each one.
    for (pid_t child : children) {
        while (alive(child) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(alive(child)) << "child " << child << " outlived the program";
    }
    // The interface's web storage persisted in the data folder.
    EXPECT_TRUE(fs::exists(run.data() / "webview"));
    bool stored = false;
    for (auto it = fs::recursive_directory_iterator(run.data() / "webview");
         it != fs::recursive_directory_iterator(); ++it) {
        // Searches the whole path, so a folder of that name counts as well as a file.
        if (it->path().string().find("localstorage") != std::string::npos) stored = true;
    }
    EXPECT_TRUE(stored) << "no web storage below " << run.data() / "webview";
}

/// A private session bus, as a desktop session has one.
class SessionBus {
  public:
    SessionBus() {
        // --nofork keeps the bus as the direct child of this test, so the destructor's kill
        // reaches it, and --print-address=1 writes its address to standard output.
        process_.emplace(Process::spawn(
            {.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"}}));
        process_->read_lines(
            [&](std::string_view line) {
                // The first line is the address. If none comes within 20 seconds the address stays
                // empty, which the test checks before it starts the program.
                if (address_.empty()) address_ = std::string(line);
            },
            [](std::string_view) {}, std::chrono::steady_clock::now() + 20s,
            [&] { return address_.empty(); });
    }
    ~SessionBus() {
        if (process_) process_->kill_group(SIGKILL);
    }
    const std::string& address() const { return address_; }

  private:
    std::optional<Process> process_;
    std::string address_;
};

/// The desktop program with its window open on `display`: waits until the window
/// shows the interface, and reads what the program logs.
class OpenWindow {
  public:
    OpenWindow(const DesktopRun& run, std::map<std::string, std::string> env)
        : program_(Process::spawn(run.spawn(desktop_binary(), std::move(env)))) {
        // Started in the body, when the mutex and the log string already exist. As an initialiser
        // of `reader_` it would run before these two were constructed, since they are declared
        // after it.
        reader_ = std::thread([this] {
            program_.read_lines([](std::string_view) {},
                                [this](std::string_view line) {
                                    std::lock_guard lock(mutex_);
                                    err_.append(line).append("\n");
                                });
        });
        std::smatch m;
        // Blocks for up to 90 seconds. If the line does not come, the port stays 0, and tests
        // check for that because a constructor cannot use ASSERT.
        std::string line = wait_line("Fenster zeigt", 90s);
        if (std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")))
            port_ = std::stoi(m[1]);
    }
    ~OpenWindow() {
        // Kill first, then join, so that the reader's output ends and the join can return.
        program_.kill_group(SIGKILL);
        if (reader_.joinable()) reader_.join();
    }
    /// The first logged line that holds `text`, or "" after `limit`.
    std::string wait_line(std::string_view text, std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        // The log is searched at least once, and from its beginning, so a line written before the
        // call is found too.
        do {
            {
                std::lock_guard lock(mutex_);
                // Cuts the line out around the hit. In "a\nxFy\n" a search for "F" hits at 3; the
                // newline before it is at 1 and the next at 5, so the result is the three
                // characters from 2, "xFy". The reader adds a line and its newline under one lock,
                // so no half line is seen.
                std::size_t at = err_.find(text);
                if (at != std::string::npos) {
                    std::size_t begin = err_.rfind('\n', at);
                    begin = begin == std::string::npos ? 0 : begin + 1;
                    return err_.substr(begin, err_.find('\n', at) - begin);
                }
            }
            // Sleeps outside the locked block, so the reader can add lines meanwhile.
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < until);
        return "";
    }
    std::string log() {
        // Returns a copy made under the lock, as the reader may still be writing.
        std::lock_guard lock(mutex_);
        return err_;
    }
    int port() const { return port_; }
    Process& program() { return program_; }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        return c;
    }

  private:
    Process program_;
    std::thread reader_;
    std::mutex mutex_;
    std::string err_;
    int port_ = 0;
};

TEST(Window, ASecondStartBringsTheRunningWindowToTheFrontAndEnds) {
    if (!which("dbus-daemon")) GTEST_SKIP() << "dbus-daemon (Debian: dbus-daemon) is missing";
    VirtualDisplay display;
    // Declared before the window, so that the bus outlives the program that is registered on it.
    SessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    DesktopRun run;
    std::map<std::string, std::string> env = {{"DISPLAY", display.name()},
                                              {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    OpenWindow first(run, env);
    ASSERT_NE(first.port(), 0) << first.log();

    // The same data folder, display and bus as the first start, which is what makes this one a
    // second start. run_process() returns when it has ended by itself.
    RunResult second = run_process(run.spawn(desktop_binary(), env), 120s);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_THAT(second.err, HasSubstr("läuft bereits"));
    EXPECT_NE(first.wait_line("Fenster nach vorn geholt", 30s), "") << first.log();
    // The first one runs on, answering as before.
    EXPECT_FALSE(first.program().wait_for(0ms).has_value());
    auto health = first.client().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST(Window, AStopSignalClosesItAndTheQueueIsSaved) {
    VirtualDisplay display;
    DesktopRun run;
    OpenWindow window(run, {{"DISPLAY", display.name()}});
    ASSERT_NE(window.port(), 0) << window.log();
    // Noted before the signal, for the same reason as in the test above: afterwards the parent
    // that identifies them is gone.
    std::vector<pid_t> children = children_of(window.program().pid());

    // The link stays a held job in the queue, so the saved file must contain it word for word
    // after the signal.
    const std::string link = "http://127.0.0.1:9/before-the-signal.mp3";
    auto added =
        window.client().Post("/api/downloads", {{"X-Client-Id", "client-aaaa"}},
                             "{\"urls\": [\"" + link + "\"], \"hold\": true}", "application/json");
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 200) << added->body;

    ASSERT_EQ(::kill(window.program().pid(), SIGTERM), 0);
    std::optional<int> code = window.program().wait_for(60s);
    ASSERT_TRUE(code.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*code, 0) << window.log();
    EXPECT_THAT(read_file(run.data() / "jobs.json").value_or(""), HasSubstr(link));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (pid_t child : children) {
        while (alive(child) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(alive(child)) << "child " << child << " outlived the program";
    }
}

TEST(Window, WithoutASessionBusASecondStartStopsWithTheReason) {
    DesktopRun run;
    // The test itself holds the lock on the data folder and so plays the part of a running
    // program. `held` has to live to the end of the test, or the folder would be free again.
    std::optional<FolderLock> held = FolderLock::take(run.data());
    ASSERT_TRUE(held.has_value());
    // No bus to hand over on and no display for a dialog: the reason goes to
    // standard error.
    RunResult second = run_process(
        run.spawn(desktop_binary(),
                  {{"DISPLAY", ":97"},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (run.root / "no-bus").string()}}),
        120s);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_THAT(second.err,
                HasSubstr("Velunor läuft bereits mit dem Datenordner " + run.data().string()));
    // The refused start must not write a queue file into a folder that another process holds.
    EXPECT_FALSE(fs::exists(run.data() / "jobs.json"));
}

// ---------------------------------------------------------------- the package

TEST(Package, BuildsUnpacksAndChecksItselfAgainstTheFakes) {
    const char* build = std::getenv("VELUNOR_BUILD_DIR");
    // Here the variable is required, whereas the window test falls back to the current folder for
    // its picture: without the build folder there is no CPack configuration to work from.
    ASSERT_NE(build, nullptr);
    TempDir scratch;
    RunResult made = run_process(
        {.argv = {VELUNOR_CPACK, "--config", (fs::path(build) / "CPackConfig.cmake").string(), "-B",
                  (scratch / "package").string()}},
        500s);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(scratch / "package")) {
        std::string name = entry.path().filename().string();
        // rfind with position 0 tests for a prefix only. The underscore ends the package name in a
        // .deb file name, so a package called "velunor-something" would not match.
        if (name.rfind("velunor_", 0) == 0 && entry.path().extension() == ".deb")
            deb = entry.path();
    }
    ASSERT_FALSE(deb.empty()) << made.out;

    // Its dependencies are declared: the window's libraries and the programs it runs.
    RunResult depends = run_process({.argv = {"dpkg-deb", "-f", deb.string(), "Depends"}}, 30s);
    for (const char* needed : {"libwebkit2gtk-4.1-0", "libtag1v5", "libarchive13", "ffmpeg",
                               "python3-mutagen", "poppler-utils"}) {
        EXPECT_THAT(depends.out, HasSubstr(needed));
    }

    fs::path root = scratch / "root";
    // -x only unpacks the files: nothing is registered as installed and no package scripts run, so
    // the test needs no root rights.
    RunResult unpacked = run_process({.argv = {"dpkg", "-x", deb.string(), root.string()}}, 120s);
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    fs::path share = root / "usr/share/velunor";
    for (const fs::path& p :
         {root / "usr/bin/velunor", root / "usr/bin/velunor-server", share / ".installed",
          share / "web/index.html", share / "engine/yt_dlp/__init__.py", share / ".deps/deno",
          root / "usr/lib/velunor/deno", root / "usr/share/applications/velunor.desktop",
          root / "usr/share/icons/hicolor/scalable/apps/velunor.svg",
          root / "usr/share/doc/velunor/copyright", root / "usr/share/doc/velunor/changelog.gz",
          root / "usr/share/man/man1/velunor.1.gz",
          root / "usr/share/man/man1/velunor-server.1.gz"}) {
        EXPECT_TRUE(fs::exists(p)) << p;
    }
    // Nothing of one architecture below share/.
    EXPECT_FALSE(fs::exists(share / "bin"));
    // Presence is not enough for a program: the package must also carry its execute bit.
    EXPECT_NE(fs::status(root / "usr/lib/velunor/deno").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    std::string entry = read_file(root / "usr/share/applications/velunor.desktop").value_or("");
    // The newlines on both sides make this a match of the whole line, so "Exec=velunor-server" or
    // "TryExec=velunor" would not pass.
    EXPECT_THAT(entry, HasSubstr("\nExec=velunor\n"));
    EXPECT_THAT(entry, HasSubstr("\nIcon=velunor\n"));

    // The unpacked program finds its files beside itself and checks itself.
    SelfCheckWorld world;
    DesktopRun run(world.settings_json());
    RunResult r = self_check(root / "usr/bin/velunor", world, run);
    expect_passed(r, run.result(), run.out());
    // It ran as the package, not from the source tree.
    EXPECT_THAT(lines_of(run.result()).at(1), HasSubstr((share / "engine").string()));
}

}  // namespace
}  // namespace velunor::testing
