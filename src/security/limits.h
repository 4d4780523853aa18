#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velunor {

/// One limiter action: at most `hits` accepted within a sliding window.
/// What a request of a visitor is counted as, each with a window of its own.
enum class LimitedAction { Api, Add, Upload, Lookup, Img, Download };

struct Limit {
    LimitedAction action;
    std::string_view name;
    int hits;
    double window_s;
};

inline constexpr std::array<Limit, 6> LIMITS = {{
    {LimitedAction::Api, "api", 600, 60},
    {LimitedAction::Add, "add", 30, 600},
    {LimitedAction::Upload, "upload", 40, 600},
    {LimitedAction::Lookup, "lookup", 30, 60},
    {LimitedAction::Img, "img", 600, 60},
    {LimitedAction::Download, "download", 200, 600},
}};

constexpr const Limit& limit_of(LimitedAction action) {
    return LIMITS[static_cast<std::size_t>(action)];
}
static_assert(
    [] {
        for (std::size_t i = 0; i < LIMITS.size(); ++i) {
            if (static_cast<std::size_t>(LIMITS[i].action) != i) return false;
        }
        return true;
    }(),
    "LIMITS follows the order of LimitedAction");

// Caps of server mode.
inline constexpr int MAX_ACTIVE_JOBS_PER_IP = 25;
inline constexpr int MAX_RUNNING_PER_IP = 3;
inline constexpr int MAX_JOBS_TOTAL = 300;
inline constexpr int MAX_PLAYLIST = 25;
inline constexpr int MAX_DURATION_S = 18000;
inline constexpr std::int64_t MAX_FILESIZE = 3221225472;
inline constexpr int MAX_CONVERSIONS_PER_IP = 5;
inline constexpr int MAX_CONVERT_S = 14400;
inline constexpr std::int64_t MIN_FREE_DISK = 5368709120;

struct Header {
    std::string_view name, value;
};

/// Set on every answer unless the answer carries the header already.
inline constexpr std::array<Header, 5> SECURITY_HEADERS = {{
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"},
    {"Content-Security-Policy",
     "frame-ancestors 'none'; object-src 'none'; base-uri 'self'; form-action 'self'"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
}};

inline constexpr char TOO_MANY_REQUESTS[] =
    "Zu viele Anfragen – bitte kurz warten und erneut versuchen.";

}  // namespace velunor
