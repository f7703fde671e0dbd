#include "platform/os/Allocator.h"

#include <malloc.h>

namespace os {

void tuneAllocatorForTransfers() {
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

} // namespace os
