#pragma once

#include <sys/types.h>

#include "core/process.h"

namespace velunor::testing {

/// True while `pid` runs; a zombie counts as ended.
bool process_alive(pid_t pid);

/// Starts `sleep seconds` as the leader of a process group numbered `pid` where the
/// test may choose the next number (root in its pid namespace; other processes of the
/// machine may take it first, so a few tries); elsewhere with whatever number comes.
Process bystander_numbered(pid_t pid, int seconds);

}  // namespace velunor::testing
