/*
 * Turns a task's state into the JSON handed to clients: the status enum becomes a fixed word, and
 * together with the mode and the kept upload it decides which actions are listed.
 */
#include "converter/task.h"

#include <cmath>

#include "core/failure.h"

namespace velunor::converter {

std::string_view status_name(TaskStatus status) {
    switch (status) {
        case TaskStatus::Queued:
            return "queued";
        case TaskStatus::Running:
            return "running";
        case TaskStatus::Done:
            return "done";
        case TaskStatus::Error:
            return "error";
        case TaskStatus::Cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumerators, since each of those has its case above.
    return "error";
}

nlohmann::ordered_json Task::public_view(Mode mode) const {
    nlohmann::ordered_json view;
    view["id"] = id;
    view["src_name"] = src_name;
    view["target"] = target;
    view["quality"] = quality;
    view["status"] = status_name(status);
    // One decimal is enough: 45.678 becomes 456.78, rounds to 457 and goes out as 45.7.
    view["progress"] = std::round(progress * 10) / 10;
    view["filename"] = filename;
    view["error"] = for_visitor(error, mode);
    view["created"] = created;
    if (!hint.empty()) view["hint"] = hint;
    // What the card offers, by the same names as a download's.
    nlohmann::ordered_json actions = nlohmann::ordered_json::array();
    // A finished task in local mode gets file, remove, reveal and clear; a failed one without its
    // upload gets only remove, as there is nothing left to run again.
    const bool done = status == TaskStatus::Done;
    if (done) actions.push_back("file");
    if (status == TaskStatus::Queued || status == TaskStatus::Running) actions.push_back("cancel");
    if (status == TaskStatus::Error && upload_kept) actions.push_back("retry");
    actions.push_back("remove");
    if (done && mode == Mode::Local) actions.push_back("reveal");
    if (done || status == TaskStatus::Cancelled) actions.push_back("clear");
    view["actions"] = std::move(actions);
    return view;
}

}  // namespace velunor::converter
