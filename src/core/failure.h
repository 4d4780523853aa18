#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/mode.h"

namespace velunor {

/// What background work was doing when it failed: the same text can mean
/// different things to a download and to a conversion.
enum class Work { Download, Conversion };

/// What a failure of background work comes down to, for the person.
enum class Cause {
    LinkNotFound,      // the page answered 404 or 410, or the item was removed
    NotReachable,      // name, connection, time-out or TLS
    LoginRequired,     // private, sign-in, age gate
    PlatformRefuses,   // 403, blocked in this country
    FormatMissing,     // the asked format or quality is not offered
    NoAudio,           // audio asked of something without sound
    OverLimit,         // longer or larger than the public website allows
    NoFileDelivered,   // the engine ended without a file
    StorageFull,       // no space, quota or file-size limit
    EngineOutdated,    // the engine no longer understands the site
    UnsupportedLink,   // the engine does not know the address
    BrokenInput,       // a damaged, empty or cut-off file
    UnsupportedInput,  // a file or target the tools cannot handle
    ToolMissing,       // ffmpeg or LibreOffice is not there
    TimedOut,          // the run passed its time limit
    TagsNotWritten,    // the download is there, its tags are not
    Cancelled,         // the run was stopped
    Unexpected,
};

/// What is known besides the text when the sentence is chosen.
struct FailureContext {
    Mode mode = Mode::Local;      ///< the public website: no sign-in, no local programs
    bool update_pending = false;  ///< a newer engine waits for the next start
};

/// One failure, told twice: a German sentence for the person that says what
/// happened and what to do, and the full text for the log.
struct Explanation {
    Cause cause = Cause::Unexpected;
    std::string hint;
    std::string log;
};

/// Sorts a failure text of the engine, ffmpeg, LibreOffice, pdftotext, the network,
/// the file system or the tag writer into its cause. Also takes the texts that the
/// queue and the converter have already made of such failures, so a hint can be
/// told again for a record loaded from disk.
Cause classify_failure(std::string_view text, Work work);

/// The German sentence for a cause; never holds a path or a program's own words.
std::string hint_for(Cause cause, Work work, const FailureContext& context);

/// The one way background work turns a failure into words.
Explanation explain_failure(std::string_view text, Work work, const FailureContext& context);
Explanation explain_failure(const std::exception& failure, Work work,
                            const FailureContext& context);

/// For a text that visitors of the public website see: every absolute path is cut
/// to its last name, so no folder of the server shows. Other modes show the text
/// as it is; the folders are the user's own.
std::string for_visitor(std::string_view text, Mode mode);

}  // namespace velunor
