#pragma once

#include <sys/types.h>

namespace velunor::testing {

/// True while `pid` runs; a zombie counts as ended.
bool process_alive(pid_t pid);

}  // namespace velunor::testing
