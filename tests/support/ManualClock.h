#pragma once
// A steady clock that moves only when the test moves it, for what ages with
// time (sessions): a test lets a session's life pass in one step instead of
// sleeping through it, and nothing ages while the machine is slow.
#include <atomic>
#include <chrono>

namespace testsupport {

struct ManualClock {
    using Clock = std::chrono::steady_clock;
    static Clock::time_point now() { return Clock::time_point(Clock::duration(ticks().load())); }
    static void advance(std::chrono::milliseconds d) { ticks() += Clock::duration(d).count(); }

private:
    static std::atomic<Clock::rep> &ticks() {
        static std::atomic<Clock::rep> t{Clock::now().time_since_epoch().count()};
        return t;
    }
};

} // namespace testsupport
