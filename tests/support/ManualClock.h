#pragma once
// Steady clocks that move only when the test or the work moves them, for what
// ages with time (sessions) and what runs against a deadline (statements): a
// test lets a session's life pass in one step instead of sleeping through it,
// and a deadline passes after the same work on any machine, under any load.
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

// A clock each thread moves a millisecond further every time it reads it, on
// top of what the test moves for every thread with advance(). A statement's
// deadline looks at the clock every thousand steps of SQLite's machine, so on
// this clock a statement's time is the work it has done: a runaway one meets
// its deadline, a short one never sees time pass.
struct WorkClock {
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kStep{1};
    static Clock::time_point now() {
        return Clock::time_point(std::chrono::hours(1)) + Clock::duration(moved().load()) + kStep * ++reads();
    }
    static void advance(std::chrono::milliseconds d) { moved() += Clock::duration(d).count(); }

private:
    static std::atomic<Clock::rep> &moved() {
        static std::atomic<Clock::rep> m{0};
        return m;
    }
    static long long &reads() {
        thread_local long long n = 0;
        return n;
    }
};

} // namespace testsupport
