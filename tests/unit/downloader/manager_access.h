#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "downloader/manager.h"

namespace velunor::downloader {

/// The queue's tests reach into the table through this friend: they put jobs in any
/// status and look at the order without going through the operations.
struct ManagerAccess {
    static Job put(Manager& m, Job job) {
        m.table_.write()->add(job);
        m.changed_.notify_all();
        return job;
    }
    static Job job(Manager& m, const std::string& id) { return m.table_.read()->at(id); }
    static void change(Manager& m, const std::string& id, const std::function<void(Job&)>& edit) {
        {
            auto table = m.table_.write();
            edit(*table->edit(id));
        }
        m.changed_.notify_all();
    }
    static std::vector<std::string> order(Manager& m) { return m.table_.read()->order(); }
    static std::optional<std::string> next(
        Manager& m, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return m.next(limit);
    }
    /// How many list answers came from a kept draft.
    static std::uint64_t kept_drafts(const Manager& m) { return m.kept_drafts_; }
};

}  // namespace velunor::downloader
