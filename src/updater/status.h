#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace velunor::updater {

/// One consistent reading of the update status.
struct UpdateState {
    std::optional<std::string> bundled;  ///< built-in engine version, if known
    std::optional<std::string> active;   ///< version in use
    std::optional<std::string> pending;  ///< downloaded by this process, active after restart
    std::optional<double> checked;       ///< time of the latest check, seconds since the epoch
    std::string error;                   ///< latest failure; empty after a good check
};

/// The updater's status, one per process: written by the start-up and the updater
/// thread, read by any thread. Each field is read and written whole under one lock.
class UpdateStatus {
  public:
    /// The longest error text kept, in code points.
    static constexpr std::size_t MAX_ERROR = 200;

    UpdateState snapshot() const;

    std::optional<std::string> bundled() const;
    std::optional<std::string> active() const;
    std::optional<std::string> pending() const;
    std::optional<double> checked() const;
    std::string error() const;

    void set_bundled(std::optional<std::string> value);
    void set_active(std::optional<std::string> value);
    void set_pending(std::optional<std::string> value);
    void set_checked(std::optional<double> value);
    /// Keeps the first MAX_ERROR code points.
    void set_error(const std::string& value);

  private:
    mutable std::mutex mutex_;
    UpdateState state_;
};

}  // namespace velunor::updater
