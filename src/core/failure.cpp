/*
 * Turns the raw text of a failed download or conversion into a cause and a German sentence for the
 * person. The cause comes from substring and prefix tests in a fixed order, where the first hit
 * decides. The sentence is then chosen from the cause, the kind of work and the context alone, so
 * no word of the raw text gets into it. explain_failure joins the two steps and keeps the full
 * text as the log, while for_visitor is a separate step for text that is about to be shown. No
 * state is kept between calls.
 */
#include "core/failure.h"

#include <initializer_list>

#include "core/text.h"

namespace velunor {

namespace {

// Plain substring search that respects case and stops at the first hit. A needle also hits inside
// a longer word, and an empty needle would match every text, so the lists hold none.
bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (std::string_view needle : needles) {
        if (text.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

// Groups with a specific meaning come first and loose phrases last, so moving a group changes the
// result for texts that fit two of them. Needles looked up in `t` have to be lower case to match;
// those looked up in `text` need the exact case.
Cause classify_failure(std::string_view text, Work work) {
    // Lower case for the programs' English; the German texts are our own and are
    // matched as written. The order matters where texts say two things: a tag
    // failure may name a full disk, a time-limit text says "Abgebrochen".
    const std::string t = to_lower_ascii(text);

    // Tested as a prefix and before everything else: "Tags konnten nicht geschrieben werden: No
    // space left on device" gives TagsNotWritten, not StorageFull, because the download itself is
    // there.
    if (text.starts_with("Tags konnten nicht geschrieben werden")) return Cause::TagsNotWritten;
    // Only our own two phrases count as the run's time limit. A program's English "timed out"
    // falls through to the network group below and becomes NotReachable.
    if (has_any(text, {"Abgebrochen: länger als", "hat zu lange gebraucht"}))
        return Cause::TimedOut;
    if (has_any(text, {"ist nicht installiert", "ffmpeg nicht gefunden",
                       "Download-Engine lässt sich nicht starten"})) {
        return Cause::ToolMissing;
    }
    if (has_any(t, {"no space left", "disk quota", "file too large", "errno 28",
                    "kein speicherplatz", "datenträger ist voll", "die datei würde zu groß"})) {
        return Cause::StorageFull;
    }
    // The English words count for downloads only, since a conversion's text may carry them by
    // chance in a path: "/private/tmp/a.mp4: Invalid data found" is BrokenInput for a conversion
    // but would be LoginRequired for a download. Standing before the link group, it also turns
    // "Video unavailable. This video is private" into LoginRequired.
    if (text.starts_with("Beitrag ist privat oder die Plattform verlangt eine Anmeldung") ||
        (work == Work::Download &&
         has_any(t, {"sign in", "login", "log in", "cookies", "empty media response", "private",
                     "age-restricted", "confirm your age", "members-only", "members only"}))) {
        return Cause::LoginRequired;
    }
    // Asked before the broken-input group, because ffmpeg can follow "Output file does not contain
    // any stream" with "Invalid argument", and the missing stream is the more useful reason.
    if (has_any(text, {"keine Tonspur", "audio codec", "does not contain any audio"}) ||
        has_any(t, {"no audio", "does not contain any stream", "output file is empty",
                    "matches no streams"})) {
        return Cause::NoAudio;
    }
    if (text.starts_with("Auf der Website gehen höchstens") ||
        has_any(t, {"larger than max-filesize", "does not pass filter", "duration_max",
                    "longer than"})) {
        return Cause::OverLimit;
    }
    if (has_any(t, {"http error 404", "http error 410", "404: not found", "410: gone",
                    "video unavailable", "this video has been removed", "does not exist",
                    "has been deleted", "no longer available"})) {
        return Cause::LinkNotFound;
    }
    // Has to stay ahead of the engine group: "Unable to download API page: HTTP Error 403:
    // Forbidden" fits both, and the status code says more than the phrase around it. Too many
    // requests (429) is counted here as well.
    if (has_any(t, {"http error 403", "http error 451", "403: forbidden", "geo restrict",
                    "geo-restrict", "not available in your country", "blocked it in your country",
                    "georestrict", "rate-limit", "rate limit", "too many requests",
                    "http error 429"})) {
        return Cause::PlatformRefuses;
    }
    // Also ahead of the engine group, so "Unable to download API page: timed out" is blamed on the
    // connection and not on an old engine.
    if (has_any(t, {"name or service not known",
                    "temporary failure in name resolution",
                    "nodename nor servname",
                    "failed to resolve",
                    "could not resolve",
                    "getaddrinfo",
                    "no address associated",
                    "connection refused",
                    "timed out",
                    "timeout",
                    "network is unreachable",
                    "no route to host",
                    "connection reset",
                    "remote end closed",
                    "ssl:",
                    "[ssl",
                    "sslerror",
                    "certificate verify",
                    "unable to connect",
                    "couldn't connect",
                    "failed to connect",
                    "connection aborted",
                    "eof occurred in violation"})) {
        return Cause::NotReachable;
    }
    if (has_any(t, {"requested format is not available", "requested format not available",
                    "no video formats found", "format is not available"})) {
        return Cause::FormatMissing;
    }
    if (t.find("unsupported url") != std::string::npos) return Cause::UnsupportedLink;
    // These phrases are loose, as yt-dlp adds its request to report an issue to many different
    // errors. They count only when no status code, network or format phrase was found above.
    if (has_any(t, {"unable to extract", "please report this issue", "yt-dlp -u", "latest version",
                    "nsig extraction failed", "signature extraction failed",
                    "unable to download api page", "unable to parse"})) {
        return Cause::EngineOutdated;
    }
    if (text.starts_with("Datei nach dem Download nicht gefunden")) return Cause::NoFileDelivered;
    // Comes before the broken-input group because ffmpeg may report "Could not find tag for codec"
    // together with "Invalid argument"; the file is intact then, and another target can help.
    if (has_any(text, {"wird für Tags nicht unterstützt", "nicht unterstützt"}) ||
        has_any(t, {"unknown format", "unsupported codec", "decoder not found",
                    "could not find tag for codec", "no decoder", "unknown encoder",
                    "not supported by", "not currently supported"})) {
        return Cause::UnsupportedInput;
    }
    // The broadest group, with phrases such as "invalid argument" and "no such file" that
    // accompany many failures, hence its late place. "truncat" is a stem that covers both
    // "truncated" and "truncation".
    if (has_any(t, {"invalid data found", "moov atom not found", "end of file",
                    "could not find codec parameters", "error while decoding", "corrupt", "truncat",
                    "could not be loaded", "source file could not", "syntax error",
                    "couldn't read xref", "may not be a pdf", "beschädigt", "unvollständig",
                    "invalid argument", "header missing", "no such file", "failed to read",
                    "konvertierung fehlgeschlagen"})) {
        return Cause::BrokenInput;
    }
    // Near the end so that a text which also names a concrete reason keeps that reason. The
    // lower-cased copy lets "Abgebrochen" match too.
    if (has_any(t, {"interrupted by user", "cancelled", "canceled", "abgebrochen"})) {
        return Cause::Cancelled;
    }
    // An empty text passes every test above without a hit. For a download it means that the engine
    // gave no reason, so NoFileDelivered; an empty conversion text and any unmatched text give
    // Unexpected.
    return work == Work::Download && text.empty() ? Cause::NoFileDelivered : Cause::Unexpected;
}

// Each sentence is a fixed literal. Where the mode matters only Mode::Server is compared, so any
// other mode gets the wording for the person's own computer. The switch has no default, which lets
// a compiler warn when a new Cause has no case.
std::string hint_for(Cause cause, Work work, const FailureContext& context) {
    // Read by the NoAudio and BrokenInput cases only, where the way out differs: another target or
    // a new upload for a conversion, a video download or another try for a download.
    const bool conversion = work == Work::Conversion;
    switch (cause) {
        case Cause::LinkNotFound:
            return "Unter diesem Link ist nichts (mehr) zu finden – bitte die Adresse prüfen.";
        case Cause::NotReachable:
            return context.mode == Mode::Server
                       ? "Die Plattform war nicht erreichbar – bitte später erneut versuchen."
                       : "Die Plattform war nicht erreichbar – bitte die Internetverbindung "
                         "prüfen und später erneut versuchen.";
        case Cause::LoginRequired:
            return context.mode == Mode::Server
                       ? "Der Beitrag ist privat oder nur nach einer Anmeldung zu sehen – "
                         "auf dieser Website lässt er sich nicht laden."
                       : "Der Beitrag ist privat oder nur nach einer Anmeldung zu sehen – im "
                         "Browser bei der Plattform einloggen und erneut versuchen.";
        case Cause::PlatformRefuses:
            return "Die Plattform gibt diesen Beitrag nicht heraus – er ist gesperrt, in diesem "
                   "Land nicht verfügbar oder es wurde zu oft angefragt. Später erneut versuchen.";
        case Cause::FormatMissing:
            return "Die Plattform bietet dieses Format nicht an – bitte ein anderes Format oder "
                   "eine andere Qualität wählen.";
        case Cause::NoAudio:
            return conversion
                       ? "Die Datei hat keine Tonspur – bitte ein Video- oder Bildformat als "
                         "Ziel wählen."
                       : "Dieses Video hat keine Tonspur – bitte als „Video“ herunterladen.";
        case Cause::OverLimit:
            return "Der Beitrag ist länger oder größer, als diese Website erlaubt – für solche "
                   "Beiträge gibt es das Programm zum Download.";
        // Also the answer to a download that failed with an empty text, so the server wording
        // offers the website's limits as a likely reason.
        case Cause::NoFileDelivered:
            return context.mode == Mode::Server
                       ? "Die Plattform hat keine Datei geliefert – oft ist der Beitrag länger "
                         "oder größer, als diese Website erlaubt."
                       : "Die Plattform hat keine Datei geliefert – bitte erneut versuchen.";
        case Cause::StorageFull:
            return context.mode == Mode::Server
                       ? "Auf dem Server ist gerade kein Platz frei – bitte später erneut "
                         "versuchen."
                       : "Der Speicherplatz ist voll – bitte Platz schaffen und erneut "
                         "versuchen.";
        // With an update pending, waiting would not help because the newer engine is used only
        // after a restart; without one, the person is asked to try later.
        case Cause::EngineOutdated:
            return context.update_pending
                       ? "Die Download-Engine kommt mit dieser Seite nicht mehr zurecht – ein "
                         "Update ist bereits geladen: Programm neu starten und erneut versuchen."
                       : "Die Download-Engine kommt mit dieser Seite nicht mehr zurecht – sie "
                         "wird von selbst aktualisiert; bitte später erneut versuchen.";
        case Cause::UnsupportedLink:
            return "Mit dieser Adresse kann die Download-Engine nichts anfangen – bitte den "
                   "Link zum Beitrag selbst einfügen.";
        case Cause::BrokenInput:
            return conversion ? "Die Datei ist beschädigt, leer oder unvollständig – bitte die "
                                "Originaldatei prüfen und erneut hochladen."
                              : "Die geladene Datei ist beschädigt oder unvollständig – bitte "
                                "erneut versuchen.";
        case Cause::UnsupportedInput:
            return "Mit dieser Datei kommt die Umwandlung nicht zurecht – bitte ein anderes "
                   "Ziel oder eine andere Datei wählen.";
        case Cause::ToolMissing:
            return context.mode == Mode::Server
                       ? "Diese Umwandlung ist auf der Website gerade nicht möglich."
                       : "Für diese Aufgabe fehlt ein Programm auf diesem Rechner – bitte "
                         "installieren und erneut versuchen.";
        case Cause::TimedOut:
            return context.mode == Mode::Server
                       ? "Die Umwandlung hat zu lange gedauert und wurde beendet – große Dateien "
                         "bitte mit dem Programm umwandeln."
                       : "Die Umwandlung hat zu lange gedauert und wurde beendet – bitte erneut "
                         "versuchen oder eine kleinere Datei wählen.";
        case Cause::TagsNotWritten:
            return "Die Datei ist gespeichert, aber ohne die gefundenen Tags – sie lassen sich "
                   "im Tag-Editor nachtragen.";
        case Cause::Cancelled:
            return "Der Vorgang wurde abgebrochen.";
        // Leaves the switch for the sentence after it, which also serves a value outside the
        // enumerators.
        case Cause::Unexpected:
            break;
    }
    return "Unerwarteter Fehler – Details unten.";
}

// The same `work` goes into both steps, so cause and sentence fit together: "HTTP Error 429: Too
// Many Requests" gives PlatformRefuses and its sentence. The log is an own copy that stays valid
// after the viewed text is gone, and it still holds any paths.
Explanation explain_failure(std::string_view text, Work work, const FailureContext& context) {
    Explanation out;
    out.cause = classify_failure(text, work);
    out.hint = hint_for(out.cause, work, context);
    out.log = std::string(text);
    return out;
}

// The view points into the exception's own message, which is enough because the other overload
// copies it into the log before returning.
Explanation explain_failure(const std::exception& failure, Work work,
                            const FailureContext& context) {
    return explain_failure(std::string_view(failure.what()), work, context);
}

// Returns a new string in either mode, so the result does not depend on the lifetime of `text`.
std::string for_visitor(std::string_view text, Mode mode) {
    return mode == Mode::Server ? hide_paths(text) : std::string(text);
}

}  // namespace velunor
