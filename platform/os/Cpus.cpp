#include "platform/os/Cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace os {

int usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return std::max(1, int(std::thread::hardware_concurrency()));
}

} // namespace os
