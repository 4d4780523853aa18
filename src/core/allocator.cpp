#include "core/allocator.h"

#include <malloc.h>

namespace velunor {

void keep_freed_memory() {
    // Blocks below 2 MiB come from the heap, and up to 4 MiB of free heap top stay
    // mapped; larger blocks (big covers) still get their own mapping and go back
    // whole, so what a process keeps stays small.
    mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace velunor
