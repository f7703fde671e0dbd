#pragma once
// A thread that serves many clients at once (an I/O thread of the endpoint)
// may try work that usually ends at once, on the condition that it waits for
// nothing. While a NoWaiting stands on a thread, what would wait there (a
// database connection to open or to wait for, a lock another connection
// holds, a statement running past the slice, a write to disk, a statement
// that would change something) raises WouldWait before it has changed
// anything, or, where it cannot raise (inside SQLite), refuses and notes it
// (broken()). The one who set the NoWaiting then hands the whole of the work
// to a thread that may wait, which does it again from the start. Only work
// that changes nothing before it could wait may be tried this way.
#include <chrono>

namespace os {

// Not a std::exception: handlers that answer or log failures let it through.
struct WouldWait {};

class NoWaiting {
public:
    explicit NoWaiting(std::chrono::microseconds slice);
    ~NoWaiting();
    NoWaiting(const NoWaiting &) = delete;
    NoWaiting &operator=(const NoWaiting &) = delete;

    // Whether one stands on the calling thread.
    static bool active();
    // How long the work may run on the calling thread (zero when none stands).
    static std::chrono::microseconds slice();
    // Something refused to wait where it could not raise WouldWait.
    static void refused();
    // Whether anything refused since the one standing began.
    static bool broken();

private:
    bool outerActive_;
    std::chrono::microseconds outerSlice_;
    bool outerBroken_;
};

} // namespace os
