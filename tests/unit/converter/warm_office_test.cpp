// Warm office workers with the real LibreOffice: results the same as the cold
// `soffice --convert-to` run gives, a LibreOffice killed mid-conversion, the time
// limit, a cancel, the idle end and nothing left after the manager stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "converter_fixture.h"
#include "core/files.h"
#include "core/process.h"

namespace velunor::converter::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velunor::testing::write_text;

// Tasks are added, waited for and cancelled under this one client id, since the converter looks a
// task up by client and id together.
const std::string CLIENT = "client-0001";

// Flat OpenDocument keeps a whole presentation in one XML text without a zip container, so
// write_text can create it and make() can turn it into a pptx. Two pages with different text give
// both the page count and the text comparison something to tell apart.
constexpr const char* SLIDES = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="Eins"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm"
   svg:height="3cm"><draw:text-box><text:p>Folie Eins Übersicht</text:p></draw:text-box>
  </draw:frame></draw:page>
  <draw:page draw:name="Zwei"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm"
   svg:height="3cm"><draw:text-box><text:p>Folie Zwei Ausblick</text:p></draw:text-box>
  </draw:frame></draw:page>
 </office:presentation></office:body>
</office:document>
)";

/// Process ids whose command line contains `text` and whose program is `program`.
std::vector<pid_t> pids_of(const std::string& program, const std::string& text) {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string pid = entry.path().filename().string();
        // Process folders have names of digits alone. Skipping names such as "self" or "meminfo"
        // here also keeps std::stoi below from throwing.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process can end between the listing and this open. The read then yields an empty
        // string, which does not contain the folder searched for, so the entry drops out without
        // an error.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        std::string cmdline = content.str();
        // The kernel separates the arguments with NUL bytes, so the text before the first one is
        // the program. With no NUL in it, find gives npos and substr takes the whole string.
        std::string first = cmdline.substr(0, cmdline.find('\0'));
        // The folder may stand in any argument, but the program must match at the end of the first
        // one: "/usr/lib/libreoffice/program/soffice.bin" counts for "soffice.bin", while a script
        // that merely has the same folder among its arguments does not.
        if (cmdline.find(text) != std::string::npos && first.ends_with(program)) {
            pids.push_back(static_cast<pid_t>(std::stoi(pid)));
        }
    }
    return pids;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    // The steady clock keeps the limit right even when the system time is changed during a wait.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // One last look after the limit, so a condition that came true during the final 100 ms sleep
    // still counts.
    return done();
}

std::string run_tool(std::vector<std::string> argv) {
    RunResult r = run_process({.argv = std::move(argv)}, 60s);
    // EXPECT and not ASSERT, because a fatal assertion can't stand in a function that returns a
    // value. The output is handed back even after a failed run.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

std::string pdf_pages(const fs::path& pdf) {
    std::string info = run_tool({"pdfinfo", pdf.string()});
    auto at = info.find("Pages:");
    // Returns the whole entry as text, for instance "Pages:" with its padding and a 2, because the
    // callers compare two such strings and need no number. If no line break follows, the length
    // becomes huge and substr cuts it to the end of the text.
    return at == std::string::npos ? "" : info.substr(at, info.find('\n', at) - at);
}

class WarmOfficeTest : public ConverterFixture {
  protected:
    // A skip in SetUp keeps the test body from running, so a machine without LibreOffice or its
    // Python bridge reports skipped tests instead of failures.
    void SetUp() override {
        if (!which("soffice")) GTEST_SKIP() << "LibreOffice is not installed";
        if (run_process({.argv = {"/usr/bin/python3", "-c", "import uno"}}, 30s).exit_code != 0)
            GTEST_SKIP() << "python3-uno is not installed";
    }
    /// Makes a fixture with the cold soffice on a profile of the test's own.
    void make(const fs::path& source, const std::string& to,
              const std::vector<std::string>& extra = {}) const {
        // LibreOffice lets one instance at a time use a profile, so this run gets its own. The
        // folder "maker" lies beside "data", which keeps these processes out of the searches for
        // workers() and data_folder().
        std::vector<std::string> argv = {
            "soffice", "-env:UserInstallation=file://" + (dir_ / "maker").string(), "--headless",
            "--norestore"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The result lands beside its source with the new extension: made/bericht.html becomes
        // made/bericht.docx, the path the tests use next.
        argv.insert(argv.end(), {"--convert-to", to, "--outdir", source.parent_path().string(),
                                 source.string()});
        RunResult r = run_process({.argv = argv}, 180s);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    std::string workers() const { return (dir_ / "data" / "lo-workers").string(); }
    // The closing slash limits the search to paths inside the folder; without it a sibling whose
    // name merely begins with "data" would match too.
    std::string data_folder() const { return (dir_ / "data").string() + "/"; }
    // Waits until the task is no longer active and returns it however it ended, so callers must
    // check the status themselves. The limit here is the patience of the test, apart from the
    // converter's own office_limit.
    Task convert(Converter& conv, const fs::path& file, const std::string& target,
                 std::chrono::seconds limit = 240s) {
        std::string id = conv.add(CLIENT, file.filename().string(), upload(file), target, "").id;
        return wait_for_task(
            conv, CLIENT, id, [](const Task& t) { return !t.active(); }, limit);
    }
};

// Every office family through a warm worker and through the cold run of the same
// manager settings: the same pages, the same text, the same cells.
TEST_F(WarmOfficeTest, ResultsAreTheColdRunsResults) {
    const fs::path made = dir_ / "made";
    std::string body = "<html><head><meta charset=\"utf-8\"></head><body><h1>Quartalsbericht</h1>";
    // The paragraphs are numbered 0 to 59, so finding "Absatz 59 über Plan" in a result shows that
    // the text came through to its last line, umlaut included.
    for (int i = 0; i < 60; ++i) body += "<p>Absatz " + std::to_string(i) + " über Plan</p>";
    write_text(made / "bericht.html", body + "</body></html>");
    write_text(made / "tabelle.csv", "Name,Menge,Preis\nÄpfel,3,1.5\nBirnen,5,\"2,25\"\n");
    write_text(made / "vortrag.fodp", SLIDES);
    make(made / "bericht.html", "docx:MS Word 2007 XML");
    // The filter options name the separator and the quote by character code, 44 for the comma and
    // 34 for the double quote, and 76 is LibreOffice's number for UTF-8, which "Äpfel" needs. The
    // quotes keep "2,25" in one cell.
    make(made / "tabelle.csv", "xlsx:Calc MS Excel 2007 XML", {"--infilter=CSV:44,34,76"});
    make(made / "vortrag.fodp", "pptx:Impress MS PowerPoint 2007 XML");

    struct Case {
        std::string source, target;
    } cases[] = {{"bericht.docx", "pdf"},
                 {"bericht.docx", "odt"},
                 {"tabelle.xlsx", "pdf"},
                 {"tabelle.xlsx", "csv"},
                 {"vortrag.pptx", "pdf"}};
    // Both lists are filled in the order of cases, so the same index means the same conversion in
    // all three; warm[0] is the docx to pdf run.
    std::vector<Task> warm, cold;
    {
        Converter conv(settings(1), catalogue());
        for (const auto& c : cases) warm.push_back(convert(conv, made / c.source, c.target));
        // Counted before shutdown, while the worker is still up: five conversions have gone
        // through, and a single soffice.bin under the workers folder shows they did not each leave
        // one behind.
        EXPECT_EQ(pids_of("soffice.bin", workers()).size(), 1u) << "one worker for one slot";
        conv.shutdown();
        EXPECT_TRUE(wait_until([&] { return programs_mentioning(data_folder()) == 0; }, 30s));
    }
    {
        ConverterSettings s = settings(1);
        s.warm_office = false;
        // A separate output folder keeps the cold results away from the warm ones of the same
        // name, so the file names can be compared below.
        s.output_dir = dir_ / "cold";
        Converter conv(s, catalogue());
        for (const auto& c : cases) cold.push_back(convert(conv, made / c.source, c.target));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string what = cases[i].source + " → " + cases[i].target;
        // Fatal, because the comparisons after it open the result files, which exist for finished
        // tasks.
        ASSERT_EQ(warm[i].status, TaskStatus::Done) << what << ": " << warm[i].error;
        ASSERT_EQ(cold[i].status, TaskStatus::Done) << what << ": " << cold[i].error;
        EXPECT_EQ(warm[i].filename, cold[i].filename) << what;
        fs::path w = warm[i].filepath, c = cold[i].filepath;
        if (cases[i].target == "pdf") {
            EXPECT_EQ(pdf_pages(w), pdf_pages(c)) << what;
            EXPECT_EQ(run_tool({"pdftotext", w.string(), "-"}),
                      run_tool({"pdftotext", c.string(), "-"}))
                << what;
        } else if (cases[i].target == "csv") {
            EXPECT_EQ(read_file(w), read_file(c)) << what;
            // Agreement with the cold run would not reveal an error both share, so the csv must
            // also equal the text the xlsx was made from: the way csv, xlsx, csv loses nothing.
            EXPECT_EQ(read_file(w), "Name,Menge,Preis\nÄpfel,3,1.5\nBirnen,5,\"2,25\"\n");
        } else {
            // OpenDocument output carries random revision ids: the text must match.
            for (const fs::path& result : {w, c}) {
                EXPECT_THAT(run_tool({"unzip", "-p", result.string(), "content.xml"}),
                            HasSubstr("Absatz 59 über Plan"))
                    << what;
            }
        }
    }
    // Two empty PDFs would also compare equal; this shows that the warm one really holds the
    // document's text.
    EXPECT_THAT(run_tool({"pdftotext", warm[0].filepath.string(), "-"}),
                HasSubstr("Absatz 59 über Plan"));
}

// A document LibreOffice never finishes (the host's hook stands in for one): a kill of
// soffice mid-conversion and the time limit of server mode end that task with an
// error, a cancel stops it at once, and each time the next conversion gets a new
// worker. Unused workers end; the manager's stop leaves no process.
TEST_F(WarmOfficeTest, CrashTimeLimitCancelAndIdleEnd) {
    // Read by the worker's host only, which inherits it from this process.
    struct Hook {
        // Set before the converter exists and, as locals are destroyed in reverse order, removed
        // after it is gone, so workers started at any point of the test inherit it.
        Hook() { ::setenv("VELUNOR_OFFICE_HOST_HANG", "haengt.docx", 1); }
        ~Hook() { ::unsetenv("VELUNOR_OFFICE_HOST_HANG"); }
    } hook;
    const fs::path made = dir_ / "made";
    write_text(made / "bericht.html", "<html><body><p>Gewinn im Plan</p></body></html>");
    make(made / "bericht.html", "docx:MS Word 2007 XML");
    // The same bytes under another name: bericht.docx converts and haengt.docx hangs, so the name
    // alone makes the difference.
    fs::copy_file(made / "bericht.docx", made / "haengt.docx");

    ConverterSettings s = settings(1);
    s.mode = Mode::Server;
    // Far below the 240 s that convert() waits, so the converter's limit ends the hanging task
    // before the test gives up.
    s.office_limit = 20s;
    s.office_idle = 2s;
    Converter conv(s, catalogue());
    auto hanging = [&] {
        fs::path source = upload(made / "haengt.docx");
        std::string id = conv.add(CLIENT, "haengt.docx", source, "pdf", "").id;
        // The marker beside the uploaded file appears once the worker has the document. Waiting
        // for it makes sure that the kill or cancel that follows meets a running conversion and
        // not a queued task.
        EXPECT_TRUE(wait_until([&] { return fs::exists(source.string() + ".hangs"); }, 240s))
            << "the worker never took the document";
        return id;
    };
    // An ordinary conversion after each disturbance proves that the slot is free again and a
    // working LibreOffice answers; `when` tells which stage failed.
    auto works = [&](const char* when) {
        Task t = convert(conv, made / "bericht.docx", "pdf");
        EXPECT_EQ(t.status, TaskStatus::Done) << when << ": " << t.error;
    };

    std::string id = hanging();
    std::vector<pid_t> office = pids_of("soffice.bin", workers());
    // Must hold before office[0] is used, and it makes sure the signal goes to the worker that has
    // the hanging document.
    ASSERT_EQ(office.size(), 1u);
    ::kill(office[0], SIGKILL);
    Task crashed = wait_until_ended(conv, CLIENT, id);
    EXPECT_EQ(crashed.status, TaskStatus::Error);
    EXPECT_EQ(crashed.error, "Konvertierung fehlgeschlagen");
    works("after the crash");

    // Goes through convert() and not hanging(), since nothing from outside may interrupt this
    // task: the 20 s limit alone has to end it.
    Task late = convert(conv, made / "haengt.docx", "pdf");
    EXPECT_EQ(late.status, TaskStatus::Error);
    EXPECT_EQ(late.error, "LibreOffice hat zu lange gebraucht");
    works("after the time limit");

    id = hanging();
    conv.cancel(CLIENT, id);
    EXPECT_EQ(wait_until_ended(conv, CLIENT, id).status, TaskStatus::Cancelled);
    // The task can read as cancelled before its process has left /proc, so the end of LibreOffice
    // gets a wait of its own.
    EXPECT_TRUE(wait_until([&] { return pids_of("soffice.bin", workers()).empty(); }, 30s))
        << "the cancelled task's LibreOffice lives on";
    works("after the cancel");

    // Looks for any program that names the workers folder, not just soffice.bin, so the worker's
    // host has to end as well. The idle time is 2 s; the 60 s leave room for a slow exit.
    EXPECT_TRUE(wait_until([&] { return programs_mentioning(workers()) == 0; }, 60s))
        << "an idle worker did not end";
    works("after the idle end");
    conv.shutdown();
    // Killed with the group at once; a big process takes a moment to leave /proc.
    EXPECT_TRUE(wait_until([&] { return programs_mentioning(data_folder()) == 0; }, 30s));
    // Finished, crashed, late and cancelled tasks have all passed through by now, and none may
    // leave files in the work folder.
    EXPECT_TRUE(fs::is_empty(dir_ / "work" / "conv"));
}

}  // namespace
}  // namespace velunor::converter::testing
