#pragma once
// Waiting on a condition that has no signal to wait on (a counter of the
// server, a file another process writes). Header-only, for the tests without
// a QApplication; the GUI tests' waitFor() also runs the event loop.
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Long enough that only a hang reaches it, whatever the load of the machine:
// a test never waits this long when it passes.
inline constexpr std::chrono::seconds kHangGuard{60};
inline constexpr int kHangGuardMs = 60000;

// Looks at pred() until it holds or the guard runs out; returns pred().
inline bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds guard = kHangGuard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace testsupport
