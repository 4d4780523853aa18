/*
 * Keeps the times of accepted hits for each key and action, and lets a new one in while fewer than
 * the limit lie inside the window. An accepted hit also triggers the occasional sweep that removes
 * idle entries, so no separate thread is needed.
 */
#include "security/rate_limiter.h"

#include <chrono>

#include "security/limits.h"

namespace velunor {

namespace {

constexpr double SWEEP_EVERY_S = 300;
// Must stay longer than the longest window in LIMITS (600 s), or the sweep would forget hits that
// still count.
constexpr double IDLE_KEY_S = 3600;

}  // namespace

RateLimiter::RateLimiter(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::system()), last_sweep_(seconds()) {}

double RateLimiter::seconds() const {
    // Steady: a step of the system clock neither freezes a window nor clears it.
    return std::chrono::duration<double>(clock_->steady().time_since_epoch()).count();
}

bool RateLimiter::hit(const std::string& key, LimitedAction action) {
    const Limit* limit = &limit_of(action);
    double now = seconds();
    std::lock_guard guard(lock_);
    auto& times = hits_[{key, action}];
    while (!times.empty() && times.front() <= now - limit->window_s) times.pop_front();
    // With 30 "add" hits in the window the next is refused until the oldest is 600 s old.
    if (static_cast<int>(times.size()) >= limit->hits) return false;
    times.push_back(now);

    if (now - last_sweep_ > SWEEP_EVERY_S) {
        for (auto it = hits_.begin(); it != hits_.end();) {
            if (it->second.empty() || it->second.back() < now - IDLE_KEY_S)
                it = hits_.erase(it);
            else
                ++it;
        }
        last_sweep_ = now;
    }
    return true;
}

std::size_t RateLimiter::size() const {
    std::lock_guard guard(lock_);
    return hits_.size();
}

}  // namespace velunor
