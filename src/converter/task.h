#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/mode.h"

namespace velunor::converter {

enum class TaskStatus { Queued, Running, Done, Error, Cancelled };

/// "queued", "running", "done", "error" or "cancelled".
std::string_view status_name(TaskStatus status);

/// One file to be converted into one target format, owned by one client id. The
/// conversion manager guards every field with its one lock; copies handed out are
/// snapshots.
struct Task {
    std::string client;
    std::string src_name;            ///< as the browser sent it: category, output name, messages
    std::filesystem::path src_path;  ///< alone in its upload folder, which the task owns
    std::string target;
    std::string quality = "high";
    std::string id;
    TaskStatus status = TaskStatus::Queued;
    double progress = 0.0;
    std::string filename;
    std::filesystem::path filepath;
    std::string error;
    std::string hint;  ///< what `error` means for the person
    double created = 0.0;
    std::optional<double> finished;
    std::string ip;              ///< client key of the requester
    std::uint64_t sequence = 0;  ///< order of adding, for tasks created in the same instant
    /// A failed run left the upload in place, so that the task can run again.
    bool upload_kept = false;

    bool active() const { return status == TaskStatus::Queued || status == TaskStatus::Running; }

    /// What clients see: id, src_name, target, quality, status, progress, filename,
    /// error, created, and `hint` beside a failure. Owner, paths, flags and the client
    /// key never leave the server; on the public website neither do folders in `error`.
    /// `actions` names what the card offers now, as a download's view does.
    nlohmann::ordered_json public_view(Mode mode = Mode::Local) const;
};

}  // namespace velunor::converter
