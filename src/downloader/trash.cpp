// Throwing a finished download's file away from the interface, on the person's own
// machine.
#include "core/trash.h"

#include <system_error>

#include "core/logging.h"
#include "core/user_error.h"
#include "downloader/manager.h"

namespace velunor::downloader {

namespace fs = std::filesystem;

void Manager::discard_file(const std::string& client, const std::string& id, Discard way) {
    std::string path;
    {
        auto table = table_.read();
        const Job* job = table->owned(client, id);
        if (!job) throw UserError(ErrorKind::NotFound, "Download nicht gefunden");
        if (job->status != JobStatus::Done || job->filepath.empty())
            throw UserError(ErrorKind::Conflict, "Dieser Download hat keine fertige Datei.");
        path = job->filepath;
    }
    // The job keeps its record: the list finds the file gone, as after any deletion
    // by hand, and offers to download it again.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw UserError(ErrorKind::NotFound, "Datei nicht gefunden");
    try {
        if (way == Discard::ForGood) {
            if (!fs::remove(path)) throw UserError(ErrorKind::NotFound, "Datei nicht gefunden");
            log().info("Datei gelöscht: {}", path);
            return;
        }
        if (move_to_trash(path) == Trashed::NoTrash)
            throw UserError(ErrorKind::Conflict,
                            "Hier gibt es keinen Papierkorb – die Datei lässt sich nur "
                            "endgültig löschen.");
        log().info("Datei in den Papierkorb verschoben: {}", path);
    } catch (const std::system_error& e) {
        log().error("Datei {} nicht entfernt: {}", path, e.what());
        throw UserError(ErrorKind::FileProblem, "Die Datei konnte nicht entfernt werden.",
                        e.what());
    }
}

}  // namespace velunor::downloader
