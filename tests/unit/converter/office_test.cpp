// The LibreOffice runner: its rules with small stand-in programs, and real
// conversions with Debian's LibreOffice checked by independent readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "converter/converter.h"
#include "converter_fixture.h"
#include "core/files.h"
#include "core/process.h"
#include "support/temp_dir.h"

namespace velunor::converter::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velunor::testing::write_text;

// Tasks in these tests are added, read and cancelled under this one id, so a lookup does not fail
// for belonging to another client.
const std::string CLIENT = "client-0001";

/// A stand-in for soffice whose behaviour the source file names after its 4-byte
/// signature: "silent" writes nothing; "complain" writes nothing and an error;
/// "write" leaves a result and exits 3; "empty" an empty PDF; "blank" a text of
/// blanks; "slow" notes its start, waits and leaves a result.
constexpr const char* STAND_IN = R"(#!/bin/sh
out=""; src=""
while [ $# -gt 0 ]; do
  case "$1" in --outdir) out="$2"; shift ;; *) src="$1" ;; esac
  shift
done
mode=$(tail -c +5 "$src")
base=$(basename "$src"); stem="${base%.*}"
case "$mode" in
  silent) exit 0 ;;
  complain) printf '\n   Error: source file could not be loaded  \n' >&2; exit 1 ;;
  write) printf 'converted %s' "$stem" > "$out/$stem.pdf"; exit 3 ;;
  empty) : > "$out/$stem.pdf" ;;
  blank) printf '  \n\n' > "$out/$stem.txt" ;;
  slow) touch "$LOG_DIR/started-$stem"; sleep "${SLEEP:-1}"; printf 'late' > "$out/$stem.pdf" ;;
esac
)";

class OfficeTest : public ConverterFixture {
  protected:
    void SetUp() override {
        stand_in_ = dir_ / "bin" / "soffice";
        write_text(stand_in_, STAND_IN);
        // The script is written as an ordinary file; without the execute bit the converter could
        // not start it.
        fs::permissions(stand_in_, fs::perms::owner_exec, fs::perm_options::add);
        // The "slow" mode marks its start with touch, which creates files but no folders, so the
        // folder has to exist before the first run.
        fs::create_directories(dir_ / "log");
        ::setenv("LOG_DIR", (dir_ / "log").c_str(), 1);
    }
    // Ordinary fixture settings with only the lookup of soffice replaced. The lambda holds its own
    // copy of the path, so it does not depend on the fixture object.
    ConverterSettings stand_in_settings(int parallel) const {
        ConverterSettings s = settings(parallel);
        s.soffice = [p = stand_in_] { return std::optional<fs::path>(p); };
        return s;
    }
    /// An Office or OpenDocument file (a ZIP signature) that tells the stand-in what to do.
    fs::path document(const std::string& name, const std::string& mode) const {
        // The script reads the mode with "tail -c +5", from the fifth byte on: "PK\x03\x04write"
        // gives "write". The first four bytes let the file pass as a ZIP-based document.
        write_text(dir_ / "src" / name, "PK\x03\x04" + mode);
        return upload(dir_ / "src" / name);
    }
    fs::path stand_in_;
};

// Exit 0 without a result is an error, and exit 3 with a result is a success. For "complain" the
// program's error output is added to the message, without the blank line and spaces around it.
TEST_F(OfficeTest, ResultFileDecidesNotTheExitStatus) {
    Converter conv(stand_in_settings(2), catalogue());
    struct Case {
        std::string name, mode;
        TaskStatus status;
        std::string error;
    } cases[] = {
        {"a.docx", "silent", TaskStatus::Error, "Konvertierung fehlgeschlagen"},
        {"b.docx", "complain", TaskStatus::Error,
         "Konvertierung fehlgeschlagen: Error: source file could not be loaded"},
        {"c.docx", "write", TaskStatus::Done, ""},
    };
    // Filled in the order of the cases, so ids[i] belongs to cases[i] even though two tasks may
    // run at once.
    std::vector<std::string> ids;
    for (const auto& c : cases)
        ids.push_back(conv.add(CLIENT, c.name, document(c.name, c.mode), "pdf", "high").id);
    // Upload folders of the failed tasks. Both sides of the later comparison are sets because a
    // directory listing has no fixed order.
    std::set<fs::path> kept;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Task t = wait_until_ended(conv, CLIENT, ids[i]);
        EXPECT_EQ(t.status, cases[i].status) << cases[i].name;
        EXPECT_EQ(t.error, cases[i].error);
        if (t.status == TaskStatus::Error) kept.insert(t.src_path.parent_path());
    }
    EXPECT_EQ(read_file(converted() / "c.pdf"), "converted c");
    EXPECT_FALSE(fs::exists(converted() / "a.pdf"));
    // The failed ones keep their uploads for a retry; the done one's folder is gone.
    std::set<fs::path> left;
    // All three tasks have ended by now, so a folder still listed here is one that was kept and
    // not one in use.
    for (const auto& entry : fs::directory_iterator(dir_ / "work" / "conv"))
        left.insert(entry.path());
    EXPECT_EQ(left, kept);
}

TEST_F(OfficeTest, MissingLibreOfficeAtRunTime) {
    ConverterSettings s = settings(1);
    // An empty optional is how the lookup says that no LibreOffice was found.
    s.soffice = [] { return std::optional<fs::path>(); };
    Converter conv(std::move(s), catalogue(true));  // offered when added, gone when run
    Task t = wait_until_ended(
        conv, CLIENT, conv.add(CLIENT, "a.odt", document("a.odt", "write"), "pdf", "high").id);
    EXPECT_EQ(t.status, TaskStatus::Error);
    EXPECT_EQ(t.error, "LibreOffice ist nicht installiert (für Dokument-Konvertierung nötig)");
}

// Two pool threads share one turn for LibreOffice. The first task holds the turn, the second fills
// the other thread while it waits, and the third can start only if cancelling the second gives
// that thread back. The run of 1.5 seconds leaves time for the checks while the first is still
// busy.
TEST_F(OfficeTest, OneRunAtATimeAndAWaiterCanBeCancelled) {
    ::setenv("SLEEP", "1.5", 1);
    Converter conv(stand_in_settings(2), catalogue());
    Task first = conv.add(CLIENT, "first.docx", document("first.docx", "slow"), "pdf", "high");
    // Progress 30 shows that the first task has the turn. Adding the second one earlier would
    // leave open which of them gets it.
    wait_for_task(conv, CLIENT, first.id, [](const Task& t) { return t.progress == 30; });
    Task second = conv.add(CLIENT, "second.docx", document("second.docx", "slow"), "pdf", "high");
    // Running only means that a pool thread took the task; its progress stays 0 until it has the
    // turn.
    Task waiting = wait_for_task(conv, CLIENT, second.id,
                                 [](const Task& t) { return t.status == TaskStatus::Running; });
    // Gives the second task time to start its program wrongly; a check made at once could pass
    // before that happened.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    waiting = *conv.get(CLIENT, second.id);
    EXPECT_EQ(waiting.status, TaskStatus::Running);
    EXPECT_EQ(waiting.progress, 0);  // waits for the turn
    EXPECT_EQ(conv.get(CLIENT, first.id)->progress, 30);

    conv.cancel(CLIENT, second.id);
    // Its pool thread is free at once and takes the next task, which waits in turn.
    Task third = conv.add(CLIENT, "third.docx", document("third.docx", "slow"), "pdf", "high");
    // With two threads and the first task still running, the third can be Running only on the
    // thread that the cancelled task had.
    wait_for_task(conv, CLIENT, third.id,
                  [](const Task& t) { return t.status == TaskStatus::Running; });
    EXPECT_EQ(conv.get(CLIENT, first.id)->status, TaskStatus::Running);

    // The third begins its own run after the first gives up the turn, so the two waits together
    // cover about two runs.
    EXPECT_EQ(wait_until_ended(conv, CLIENT, first.id).status, TaskStatus::Done);
    EXPECT_EQ(wait_until_ended(conv, CLIENT, third.id).status, TaskStatus::Done);
    EXPECT_EQ(conv.get(CLIENT, second.id)->status, TaskStatus::Cancelled);
    // The marker files come from the script itself, so they prove which programs were really
    // started, whatever the task status says.
    EXPECT_TRUE(fs::exists(dir_ / "log" / "started-first"));
    EXPECT_TRUE(fs::exists(dir_ / "log" / "started-third"));
    EXPECT_FALSE(fs::exists(dir_ / "log" / "started-second"));  // never started
}

// The program would sleep for 30 seconds, but the limit is one second. The second task can use
// LibreOffice only when the turn is free, so its success shows that a run ended by the limit does
// not keep the turn.
TEST_F(OfficeTest, TimeLimitKillsTheRunAndFreesTheTurn) {
    ::setenv("SLEEP", "30", 1);
    ConverterSettings s = stand_in_settings(2);
    s.office_limit = std::chrono::seconds(1);
    Converter conv(std::move(s), catalogue());
    fs::path src = document("stuck.docx", "slow");
    Task stuck = conv.add(CLIENT, "stuck.docx", src, "pdf", "high");
    Task next = conv.add(CLIENT, "next.docx", document("next.docx", "write"), "pdf", "high");
    Task t = wait_until_ended(conv, CLIENT, stuck.id);
    EXPECT_EQ(t.status, TaskStatus::Error);
    EXPECT_EQ(t.error, "LibreOffice hat zu lange gebraucht");
    EXPECT_EQ(programs_mentioning(src.string()), 0);
    EXPECT_EQ(wait_until_ended(conv, CLIENT, next.id).status, TaskStatus::Done);
    EXPECT_FALSE(fs::exists(converted() / "stuck.pdf"));
}

// The pool has a single thread here, so the follow-up task can finish only after the cancelled one
// has let go of it. That makes its end a fixed point after which the remaining checks do not race
// with the cancelled run.
TEST_F(OfficeTest, CancelWhileLibreOfficeRuns) {
    ::setenv("SLEEP", "30", 1);
    Converter conv(stand_in_settings(1), catalogue());
    fs::path src = document("long.docx", "slow");
    Task t = conv.add(CLIENT, "long.docx", src, "pdf", "high");
    // Waits for the script's own marker and not for the status, since a task can be Running before
    // its program has started.
    wait_for_task(conv, CLIENT, t.id,
                  [this](const Task&) { return fs::exists(dir_ / "log" / "started-long"); });
    conv.cancel(CLIENT, t.id);
    Task next = wait_until_ended(
        conv, CLIENT, conv.add(CLIENT, "n.docx", document("n.docx", "write"), "pdf", "high").id);
    EXPECT_EQ(next.status, TaskStatus::Done);
    EXPECT_EQ(conv.get(CLIENT, t.id)->status, TaskStatus::Cancelled);
    // A cancelled task is not a failed one: it carries no error text, and its upload is removed
    // instead of being kept for a retry.
    EXPECT_EQ(conv.get(CLIENT, t.id)->error, "");
    EXPECT_EQ(programs_mentioning(src.string()), 0);
    EXPECT_FALSE(fs::exists(src.parent_path()));
}

// Covers both ends of a run: sources turned away by their content, and results that exist but hold
// nothing useful.
TEST_F(OfficeTest, EmptyOrBrokenInputsAndEmptyResultsAreErrors) {
    Converter conv(stand_in_settings(2), catalogue());
    // Stores exactly the given bytes, whereas document() would put the ZIP signature in front.
    auto raw = [&](const std::string& name, const std::string& bytes) {
        write_text(dir_ / "src" / name, bytes);
        return upload(dir_ / "src" / name);
    };
    struct Case {
        std::string name;
        fs::path source;
        std::string target, error;
    } cases[] = {
        {"random.docx", raw("random.docx", "\x13\x37 random bytes \xFF"), "pdf",
         "Die Datei ist beschädigt oder kein gültiges DOCX-Dokument"},
        {"old.doc", raw("old.doc", "PK\x03\x04write"), "pdf",
         "Die Datei ist beschädigt oder kein gültiges DOC-Dokument"},
        {"empty.xlsx", raw("empty.xlsx", ""), "pdf", "Die Datei ist leer"},
        {"void.docx", document("void.docx", "empty"), "pdf", "Konvertierung fehlgeschlagen"},
        {"blank.odt", document("blank.odt", "blank"), "txt", "Das Dokument enthält keinen Text"},
    };
    // Each task is awaited before the next is added, so a failure belongs clearly to its case.
    for (const auto& c : cases) {
        Task t =
            wait_until_ended(conv, CLIENT, conv.add(CLIENT, c.name, c.source, c.target, "high").id);
        EXPECT_EQ(t.status, TaskStatus::Error) << c.name;
        EXPECT_EQ(t.error, c.error) << c.name;
    }
    // The output folder may not have been created at all, which is as good as an empty one. The
    // empty PDF and the blank text must not be left in it either.
    EXPECT_TRUE(!fs::exists(converted()) || fs::is_empty(converted()));
}

/// Runs the real LibreOffice to make a test document, with the converter's profile
/// (never at the same time as the converter).
void office_make(const fs::path& profile, const fs::path& source, const std::string& to,
                 const std::vector<std::string>& extra = {}) {
    SpawnOptions o;
    o.argv = {"soffice", "-env:UserInstallation=file://" + profile.string(), "--headless",
              "--norestore"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    // The result goes next to its source under the same stem, so made/report.html becomes
    // made/report.docx, ready for the upload.
    o.argv.insert(o.argv.end(),
                  {"--convert-to", to, "--outdir", source.parent_path().string(), source.string()});
    RunResult r = run_process(o, std::chrono::seconds(120));
    // A failed ASSERT leaves only this helper; the calling test goes on and reports further
    // failures. ASSERT also needs a function returning void, which is why the two readers below
    // use EXPECT.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string pdf_text(const fs::path& pdf) {
    SpawnOptions o;
    // The "-" sends the text to standard output, so no extra file is needed.
    o.argv = {"pdftotext", pdf.string(), "-"};
    RunResult r = run_process(o, std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// A DOCX file is a ZIP archive, so its XML can be read without LibreOffice. The option -p prints
// the member's bytes alone, without file names.
std::string zip_member(const fs::path& archive, const std::string& member) {
    SpawnOptions o;
    o.argv = {"unzip", "-p", archive.string(), member};
    RunResult r = run_process(o, std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// A presentation as a single XML file with one page and one text box. Being plain text it can be
// kept in the source, and LibreOffice turns it into the PPTX that the test uploads.
constexpr const char* SLIDES = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation><draw:page draw:name="Folie1">
  <draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm">
   <draw:text-box><text:p>Folie Eins Übersicht</text:p></draw:text-box></draw:frame>
 </draw:page></office:presentation></office:body>
</office:document>
)";

class RealOfficeTest : public ConverterFixture {};

// One test for all real runs: they share one LibreOffice profile, which two
// LibreOffice processes must never use at the same time.
TEST_F(RealOfficeTest, DocumentsSheetsSlidesPdfAndImages) {
    if (!which("soffice")) GTEST_SKIP() << "LibreOffice is not installed";
    const fs::path profile = dir_ / "data" / "lo-profile";
    const fs::path made = dir_ / "made";
    write_text(made / "report.html",
               "<html><head><meta charset=\"utf-8\"></head><body><h1>Quartalsbericht</h1>"
               "<p>Umsatz gestiegen über Plan</p></body></html>");
    write_text(made / "table.csv", "Name,Menge\nÄpfel,3\nBirnen,5\n");
    write_text(made / "talk.fodp", SLIDES);
    office_make(profile, made / "report.html", "docx:MS Word 2007 XML");
    // The same page as PDF serves as the source of three conversions below: to DOCX, JPG and TXT.
    office_make(profile, made / "report.html", "pdf");
    office_make(profile, made / "table.csv", "xlsx:Calc MS Excel 2007 XML",
                {"--infilter=CSV:44,34,76"});
    office_make(profile, made / "talk.fodp", "pptx:Impress MS PowerPoint 2007 XML");
    fs::path picture = make_picture(made / "scan.png", 320, 240);
    office_make(profile, made / "scan.png", "pdf");  // a PDF without any text

    // Created only after the last office_make has returned. Each of those calls waits for its
    // program, so none is still using the profile when the converter starts its own.
    Converter conv(settings(2), catalogue());
    struct Case {
        std::string source, target;
    } cases[] = {{"report.docx", "pdf"}, {"table.xlsx", "csv"}, {"talk.pptx", "pdf"},
                 {"report.pdf", "docx"}, {"report.pdf", "jpg"}, {"scan.png", "pdf"},
                 {"report.pdf", "txt"},  {"scan.pdf", "txt"}};
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        // Each case gets its own upload, also where the source is the same: report.pdf is uploaded
        // three times. Removing the folder of one finished task therefore does not take the source
        // from another.
        ids.push_back(conv.add(CLIENT, c.source, upload(made / c.source), c.target, "high").id);
    }
    std::vector<Task> done;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The office runs take turns, so a late task also waits for those before it and needs far
        // more time than one conversion.
        Task t = wait_for_task(
            conv, CLIENT, ids[i], [](const Task& t) { return !t.active(); },
            std::chrono::seconds(240));
        // The PDF without text is the one case meant to fail; its status is checked further down.
        if (cases[i].source != "scan.pdf") {
            EXPECT_EQ(t.status, TaskStatus::Done) << cases[i].source << ": " << t.error;
        }
        done.push_back(t);
    }
    EXPECT_EQ(done[0].filename, "report.pdf");
    EXPECT_THAT(pdf_text(done[0].filepath), HasSubstr("Quartalsbericht"));
    // The table went from CSV to XLSX and back, and must return byte for byte, with its umlaut,
    // commas and line ends.
    EXPECT_EQ(read_file(done[1].filepath), "Name,Menge\nÄpfel,3\nBirnen,5\n");
    EXPECT_THAT(pdf_text(done[2].filepath), HasSubstr("Folie Eins Übersicht"));
    EXPECT_EQ(done[3].filename, "report.docx");  // opened as text through the import filter
    EXPECT_THAT(zip_member(done[3].filepath, "word/document.xml"),
                HasSubstr("Umsatz gestiegen über Plan"));
    // The probe lists a still JPEG as a video stream with the codec "mjpeg". Without the check for
    // an object, a missing stream would make the lookups below fail less clearly.
    nlohmann::json page = stream_of(probe(done[4].filepath), "video");
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(page["codec_name"], "mjpeg");
    EXPECT_GT(page["width"].get<int>(), 100);
    EXPECT_EQ(done[5].filename, "scan.pdf");
    EXPECT_EQ(read_file(done[5].filepath)->substr(0, 5), "%PDF-");
    // PDF to text through poppler: the text itself, and an error for a PDF without any.
    EXPECT_EQ(done[6].filename, "report.txt");
    EXPECT_THAT(read_file(done[6].filepath).value_or(""), HasSubstr("Umsatz gestiegen über Plan"));
    EXPECT_EQ(done[7].status, TaskStatus::Error);
    EXPECT_THAT(done[7].error, HasSubstr("keinen lesbaren Text"));
    // Only the failed task keeps its upload, for a retry; every other folder is gone.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir_ / "work" / "conv"))
        left.push_back(entry.path());
    // Exactly one folder is expected, so the order of the listing does not matter here.
    EXPECT_EQ(left, std::vector<fs::path>{done[7].src_path.parent_path()});
}

}  // namespace
}  // namespace velunor::converter::testing
