#pragma once

namespace velunor {

/// Seconds since the epoch by the system clock, with fractions: the one time source
/// of every record the program keeps (creation, finish, expiry, last request).
double now_seconds();

}  // namespace velunor
