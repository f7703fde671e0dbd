#pragma once
// How many CPUs this process may run on: the affinity mask it was started
// with (taskset, a container's cpuset), not the machine's count. Thread and
// pool sizes come from this, so a server confined to four cores of a larger
// machine does not start threads for cores it cannot use.
namespace os {

// The CPUs of the calling thread's affinity mask (threads it starts inherit
// it); at least 1.
int usableCpus();

} // namespace os
