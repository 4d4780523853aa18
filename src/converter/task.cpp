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
    return "error";
}

nlohmann::ordered_json Task::public_view(bool server) const {
    nlohmann::ordered_json view;
    view["id"] = id;
    view["src_name"] = src_name;
    view["target"] = target;
    view["quality"] = quality;
    view["status"] = status_name(status);
    view["progress"] = std::round(progress * 10) / 10;
    view["filename"] = filename;
    view["error"] = for_visitor(error, server);
    view["created"] = created;
    if (!hint.empty()) view["hint"] = hint;
    return view;
}

}  // namespace velunor::converter
