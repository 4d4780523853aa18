#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloader/manager.h"

namespace velunor::downloader {

/// The queue's tests reach into the table through this friend: they put jobs in any
/// status and look at the order without going through the operations.
struct ManagerAccess {
    static Job put(Manager& m, Job job) {
        {
            std::lock_guard held(m.mutex_);
            m.order_.push_back(job.id);
            m.jobs_[job.id] = job;
        }
        m.changed_.notify_all();
        return job;
    }
    static Job job(Manager& m, const std::string& id) {
        std::lock_guard held(m.mutex_);
        return m.jobs_.at(id);
    }
    static void change(Manager& m, const std::string& id, const std::function<void(Job&)>& edit) {
        {
            std::lock_guard held(m.mutex_);
            edit(m.jobs_.at(id));
        }
        m.changed_.notify_all();
    }
    static std::vector<std::string> order(Manager& m) {
        std::lock_guard held(m.mutex_);
        return m.order_;
    }
    static std::optional<std::string> next(
        Manager& m, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return m.next(limit);
    }
};

}  // namespace velunor::downloader
