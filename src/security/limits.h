#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velunor {

/// One limiter action: at most `hits` accepted within a sliding window.
struct Limit {
    std::string_view action;
    int hits;
    double window_s;
};

inline constexpr std::array<Limit, 6> LIMITS = {{
    {"api", 600, 60},
    {"add", 30, 600},
    {"upload", 40, 600},
    {"lookup", 30, 60},
    {"img", 600, 60},
    {"download", 200, 600},
}};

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
