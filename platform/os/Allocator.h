#pragma once
// The process's allocator, set for a server that moves files in parts of a few
// MiB: such buffers come from the heap and stay there for the next request
// instead of being mapped and unmapped each time; only a larger free top is
// handed back to the system (without it each part costs fresh, zeroed pages
// and transfers run at half speed). Process-wide: called once at start-up.

namespace os {

void tuneAllocatorForTransfers();

} // namespace os
