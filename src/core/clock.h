#pragma once

#include <chrono>
#include <memory>

namespace velunor {

/// The program's two times. The wall clock dates records that outlive the process
/// and that people read (creation, finish, expiry); the steady clock measures ages,
/// windows and deadlines, which a step of the system clock must neither freeze nor
/// end at once. Tests hand in a fake that moves both at will.
class Clock {
  public:
    virtual ~Clock() = default;
    /// Seconds since the epoch, with fractions.
    virtual double wall() const = 0;
    virtual std::chrono::steady_clock::time_point steady() const = 0;

    /// The system's clocks, shared by everyone who is given no other.
    static std::shared_ptr<const Clock> system();
};

/// The wall time of the system clock: Clock::system()->wall().
double now_seconds();
/// The steady clock in seconds, for ages kept as plain numbers (the time of the latest
/// request): only differences of two such values mean anything.
double steady_seconds();

}  // namespace velunor
