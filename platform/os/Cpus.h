#pragma once
// How many CPUs the process may run on: its affinity mask (taskset, a
// container's cpuset), not the machine's count. Threads and pools are sized
// from it, so a server confined to four cores does not run sixteen workers.

namespace os {

// At least 1.
int usableCpus();

} // namespace os
