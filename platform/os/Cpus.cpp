#include "platform/os/Cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace os {

int usableCpus() {
    // A mask sized for the machine's possible CPUs: the fixed cpu_set_t holds
    // 1,024, and the call fails outright on a machine with more.
    const int possible = std::max({1, int(std::thread::hardware_concurrency()), CPU_SETSIZE});
    for (int size = possible; size <= (1 << 16); size *= 2) {
        cpu_set_t *set = CPU_ALLOC(size);
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        const bool ok = ::sched_getaffinity(0, bytes, set) == 0;
        const int n = ok ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (ok) return std::max(1, n);
    }
    return std::max(1, int(std::thread::hardware_concurrency()));
}

} // namespace os
