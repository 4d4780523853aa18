/*
 * Reads the system's wall and steady clocks, as one shared Clock object and as plain seconds.
 */
#include "core/clock.h"

namespace velunor {

namespace {

class SystemClock final : public Clock {
  public:
    double wall() const override { return now_seconds(); }
    std::chrono::steady_clock::time_point steady() const override {
        return std::chrono::steady_clock::now();
    }
};

}  // namespace

std::shared_ptr<const Clock> Clock::system() {
    // Built at the first call, exactly once even when threads call together; callers share
    // ownership of it.
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace velunor
