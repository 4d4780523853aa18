#pragma once

namespace velunor {

/// Lets freed blocks of up to a few MiB stay with the process. By default the C
/// library hands such blocks (covers, tag blocks, list answers) back to the kernel at
/// every free, and the next one of the same size is faulted in again page by page:
/// a tag save spent half its time there. Call once at start, before other threads.
void keep_freed_memory();

}  // namespace velunor
