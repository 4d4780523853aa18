/*
 * Checks how a failure's raw text becomes something a person can act on. classify_failure turns
 * the text and the kind of work into a cause, hint_for turns the cause, the work and the
 * circumstances into a German sentence, and explain_failure does both steps and keeps the original
 * text as the log. It takes a plain text or a caught exception. for_visitor is separate: it
 * shortens paths in a text according to the mode.
 */
#include "core/failure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace velunor {
namespace {

// Failure texts as the real programs wrote them (the engine against a local server,
// ffmpeg 5.1 and LibreOffice 7.4 of Debian 12), and the texts the queue and the
// converter make of failures, each with the cause a person should be told.
TEST(Failure, RecordedTextsFindTheirCause) {
    // Work belongs to the input because the same text may be judged differently for a download and
    // a conversion.
    struct Case {
        Work work;
        const char* text;
        Cause cause;
    };
    // Several texts carry more than one sign, so the order of the matching rules matters. "Unable
    // to download webpage" begins failures with three different causes, and what follows it
    // decides: 404 is LinkNotFound, 403 is PlatformRefuses, a refused connection is NotReachable.
    // The tag failure mentions full storage and still has to be TagsNotWritten. A text without a
    // known sign, like "std::bad_alloc", ends as Unexpected. The bare "Konvertierung
    // fehlgeschlagen" and "LibreOffice hat zu lange gebraucht" are also the errors the warm office
    // test expects after a killed LibreOffice and after its time limit.
    const Case cases[] = {
        {Work::Download,
         "[generic] missing: Unable to download webpage: HTTP Error 404: Not Found (caused by "
         "<HTTPError 404: Not Found>)",
         Cause::LinkNotFound},
        {Work::Download,
         "[generic] x: Unable to download webpage: HTTPConnection(host='127.0.0.1', port=9): "
         "Failed to establish a new connection: [Errno 111] Connection refused (caused by "
         "TransportError(\"HTTPConnection(host='127.0.0.1', port=9): Failed to establish a new "
         "connection: [Errno 111] Connection refused\"))",
         Cause::NotReachable},
        {Work::Download,
         "[generic] x: Unable to download webpage: HTTPConnection(host='nohost.invalid', "
         "port=80): Failed to resolve 'nohost.invalid' ([Errno -2] Name or service not known)",
         Cause::NotReachable},
        {Work::Download,
         "[youtube] abc: Sign in to confirm you’re not a bot. Use --cookies-from-browser",
         Cause::LoginRequired},
        {Work::Download,
         "Beitrag ist privat oder die Plattform verlangt eine Anmeldung. Im Browser (Firefox, "
         "Chrome, Brave, Edge oder Safari) bei der Plattform einloggen und erneut versuchen.",
         Cause::LoginRequired},
        {Work::Download,
         "[example] 12: This video is not available from your location due to geo restriction",
         Cause::PlatformRefuses},
        {Work::Download, "[generic] x: Unable to download webpage: HTTP Error 403: Forbidden",
         Cause::PlatformRefuses},
        {Work::Download,
         "[generic] silent: Requested format is not available. Use --list-formats for a list of "
         "available formats",
         Cause::FormatMissing},
        {Work::Download, "Dieses Video hat keine Tonspur – bitte als „Video“ herunterladen.",
         Cause::NoAudio},
        {Work::Download, "Unsupported URL: http://127.0.0.1:8766/page.html",
         Cause::UnsupportedLink},
        {Work::Download,
         "[youtube] abc: Unable to extract initial player response; please report this issue on "
         "https://github.com/yt-dlp/yt-dlp/issues",
         Cause::EngineOutdated},
        {Work::Download, "Datei nach dem Download nicht gefunden", Cause::NoFileDelivered},
        {Work::Download,
         "Auf der Website gehen höchstens 2 Stunden Länge – dafür das Programm nutzen.",
         Cause::OverLimit},
        {Work::Download,
         "filesystem error: cannot create directories: No space left on device [/srv/out/a]",
         Cause::StorageFull},
        {Work::Download, "unable to write data: [Errno 27] File too large", Cause::StorageFull},
        {Work::Download,
         "Tags konnten nicht geschrieben werden: Die Datei kann nicht gespeichert werden: kein "
         "Speicherplatz mehr frei",
         Cause::TagsNotWritten},
        {Work::Conversion,
         "ffmpeg-Fehler: encoder : Lavc59.37.100 libx264 | Output #0, mp3, to 'out.mp3': | "
         "Output file #0 does not contain any stream",
         Cause::NoAudio},
        {Work::Conversion,
         "ffmpeg-Fehler: [mov,mp4,m4a,3gp,3g2,mj2 @ 0x5653293788c0] moov atom not found | "
         "/srv/work/u/broken.mp4: Invalid data found when processing input",
         Cause::BrokenInput},
        {Work::Conversion,
         "Konvertierung fehlgeschlagen: Warning: failed to launch javaldx - java may not "
         "function correctly\nError: source file could not be loaded",
         Cause::BrokenInput},
        {Work::Conversion, "Konvertierung fehlgeschlagen", Cause::BrokenInput},
        {Work::Conversion,
         "Abgebrochen: länger als 240 Minuten – große Dateien bitte mit dem Programm umwandeln",
         Cause::TimedOut},
        {Work::Conversion, "LibreOffice hat zu lange gebraucht", Cause::TimedOut},
        {Work::Conversion, "LibreOffice ist nicht installiert (für Dokument-Konvertierung nötig)",
         Cause::ToolMissing},
        {Work::Conversion, "Ziel xyz wird für audio nicht unterstützt", Cause::UnsupportedInput},
        {Work::Conversion, "ffmpeg-Fehler: Error writing trailer: No space left on device",
         Cause::StorageFull},
        {Work::Conversion, "Syntax Error: Couldn't read xref table", Cause::BrokenInput},
        {Work::Conversion, "std::bad_alloc", Cause::Unexpected},
    };
    for (const Case& c : cases) {
        // The text is printed on a mismatch, as the table has no other name for its rows, and the
        // loop goes on so that one run shows every wrong row.
        EXPECT_EQ(classify_failure(c.text, c.work), c.cause) << c.text;
    }
}

TEST(Failure, HintsAreGermanSentencesThatNeverRepeatTheProgramsText) {
    // Three circumstances that change the advice: the defaults stand for the program on a person's
    // own computer, server for the website, and pending for an update that is loaded but not yet
    // active.
    const FailureContext local{}, server{.mode = Mode::Server}, pending{.update_pending = true};
    Explanation e =
        explain_failure("[generic] missing: Unable to download webpage: HTTP Error 404: Not Found",
                        Work::Download, local);
    EXPECT_EQ(e.hint, "Unter diesem Link ist nichts (mehr) zu finden – bitte die Adresse prüfen.");
    // The log keeps the program's words unchanged, while the hint above has none of them.
    EXPECT_EQ(e.log, "[generic] missing: Unable to download webpage: HTTP Error 404: Not Found");

    // The place decides what a person can do about it.
    EXPECT_NE(hint_for(Cause::LoginRequired, Work::Download, local).find("einloggen"),
              std::string::npos);
    // The advice to log in with the browser makes sense where that browser runs on the same
    // machine. A visitor of the website can't do that for the server, so the word must be missing
    // there.
    EXPECT_EQ(hint_for(Cause::LoginRequired, Work::Download, server).find("einloggen"),
              std::string::npos);
    // With an update already loaded, the advice is a restart.
    EXPECT_NE(hint_for(Cause::EngineOutdated, Work::Download, pending)
                  .find("ein Update ist bereits geladen: Programm neu starten"),
              std::string::npos);
    // This sentence is itself one of the recorded texts above, where it classifies as NoAudio, so
    // a hint fed back in as an error keeps its cause.
    EXPECT_EQ(hint_for(Cause::NoAudio, Work::Download, local),
              "Dieses Video hat keine Tonspur – bitte als „Video“ herunterladen.");
    EXPECT_EQ(hint_for(Cause::Unexpected, Work::Conversion, local),
              "Unerwarteter Fehler – Details unten.");

    // A file-system failure as the library throws it.
    std::filesystem::filesystem_error full("cannot create directories", "/srv/velunor/out",
                                           std::make_error_code(std::errc::no_space_on_device));
    // The overload for exceptions: the text of a filesystem_error includes its path, which belongs
    // in the log but must not reach the hint.
    Explanation disk = explain_failure(full, Work::Conversion, server);
    EXPECT_EQ(disk.cause, Cause::StorageFull);
    EXPECT_EQ(disk.hint.find("/srv"), std::string::npos);
    EXPECT_NE(disk.log.find("/srv/velunor/out"), std::string::npos);
}

TEST(Failure, VisitorsOfTheWebsiteSeeNoFolderOfTheServer) {
    const char* text = "ffmpeg-Fehler: /var/lib/velunor/work/ab12/in.mp4: Invalid data found";
    // The folders are cut and the file name stays, so "/var/lib/velunor/work/ab12/in.mp4" becomes
    // "in.mp4" and the visitor can still tell which file is meant. Locally the text passes
    // unchanged, since the folders are the person's own.
    EXPECT_EQ(for_visitor(text, Mode::Server), "ffmpeg-Fehler: in.mp4: Invalid data found");
    EXPECT_EQ(for_visitor(text, Mode::Local), text);
}

}  // namespace
}  // namespace velunor
