#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace velunor {

/// Sets up the process-wide log on standard error at level INFO, each line as
/// "2026-12-15 10:00:00,123 INFO korvant: message". Safe to call more than once.
void setup_logging();

/// The application's logger `korvant`.
spdlog::logger& log();

}  // namespace velunor
