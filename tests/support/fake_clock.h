#pragma once

#include <chrono>
#include <mutex>

#include "core/clock.h"

namespace velunor::testing {

/// A clock the test moves by hand: `advance` lets time pass on both clocks, `step`
/// sets the wall clock forwards or backwards as a time server might, while the
/// steady clock stays where it is.
class FakeClock final : public Clock {
  public:
    explicit FakeClock(double wall = 1765790000.0) : wall_(wall) {}

    double wall() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steady() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }

    void advance(std::chrono::duration<double> by) {
        std::lock_guard lock(mutex_);
        wall_ += by.count();
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
    }
    void step(std::chrono::duration<double> by) {
        std::lock_guard lock(mutex_);
        wall_ += by.count();
    }

  private:
    mutable std::mutex mutex_;
    double wall_;
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
};

}  // namespace velunor::testing
