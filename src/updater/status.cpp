/*
 * Keeps the update status behind one mutex, so that the updater can write it while other threads
 * read it. Getters return copies made under the lock, and setters replace one field at a time; a
 * caller that needs fields that belong together takes `snapshot`.
 */
#include "updater/status.h"

#include "core/text.h"

namespace velunor::updater {

// Two getters called in a row can straddle a write; this copy cannot.
UpdateState UpdateStatus::snapshot() const {
    std::lock_guard held(mutex_);
    return state_;
}

std::optional<std::string> UpdateStatus::bundled() const {
    std::lock_guard held(mutex_);
    return state_.bundled;
}

std::optional<std::string> UpdateStatus::active() const {
    std::lock_guard held(mutex_);
    return state_.active;
}

std::optional<std::string> UpdateStatus::pending() const {
    std::lock_guard held(mutex_);
    return state_.pending;
}

std::optional<double> UpdateStatus::checked() const {
    std::lock_guard held(mutex_);
    return state_.checked;
}

std::string UpdateStatus::error() const {
    std::lock_guard held(mutex_);
    return state_.error;
}

void UpdateStatus::set_bundled(std::optional<std::string> value) {
    std::lock_guard held(mutex_);
    state_.bundled = std::move(value);
}

void UpdateStatus::set_active(std::optional<std::string> value) {
    std::lock_guard held(mutex_);
    state_.active = std::move(value);
}

void UpdateStatus::set_pending(std::optional<std::string> value) {
    std::lock_guard held(mutex_);
    state_.pending = std::move(value);
}

void UpdateStatus::set_checked(std::optional<double> value) {
    std::lock_guard held(mutex_);
    state_.checked = value;
}

void UpdateStatus::set_error(const std::string& value) {
    // The cut works on the caller's text alone, so it runs before the lock is taken and keeps
    // readers waiting for no more than the move.
    std::string cut = cut_code_points(value, MAX_ERROR);
    std::lock_guard held(mutex_);
    state_.error = std::move(cut);
}

}  // namespace velunor::updater
