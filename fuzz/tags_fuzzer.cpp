// Reads stranger's bytes as an audio file the way the server does, and when that
// works, applies a change set and saves it in memory, as the tag editor would.
// Every outcome but a UserError is a finding: a crash, a sanitizer report, a
// hang (-timeout) or runaway memory (-rss_limit_mb).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/user_error.h"
#include "tags/edit_stream.h"
#include "tags/tag_file.h"

namespace {

using namespace velunor::tags;

TagChanges changes() {
    TagChanges c;
    c.fields[TITLE] = "Titel";
    c.fields[ALBUM] = "";
    c.fields[TRACK] = "3/12";
    c.fields[COMMENT] = "Kommentar";
    c.cover = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');
    c.remove_cover = true;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Files in memory, so that the real stream code runs as on disk files.
    static const int input = ::memfd_create("tags-fuzz-in", MFD_CLOEXEC);
    static const int saved = ::memfd_create("tags-fuzz-out", MFD_CLOEXEC);
    if (input < 0 || saved < 0 || ::ftruncate(input, 0) != 0 || ::ftruncate(saved, 0) != 0) {
        return 0;
    }
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::pwrite(input, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 0;
        done += static_cast<std::size_t>(n);
    }
    try {
        EditStream stream(input, "fuzz");
        TagFile file(stream);
        file.read();
        file.apply(changes());
        if (!file.save() || stream.wrote_past_end() || stream.write_to(saved) != 0) return 0;
        // TagLib's own output from a hostile input is parsed again, as the next
        // read of the saved file would.
        EditStream again(saved, "fuzz-saved");
        read_stream(again);
    } catch (const velunor::UserError&) {
    }
    return 0;
}
