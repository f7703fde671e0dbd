#pragma once
// Waiting on a condition that has no signal to wait on (a counter of the
// server, a file another process writes, a window that shows). Header-only,
// for the tests with and without a QApplication alike.
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Long enough that only a hang reaches it, whatever the load of the machine:
// a test never waits this long when it passes.
inline constexpr std::chrono::seconds kHangGuard{60};
inline constexpr int kHangGuardMs = 60000;

// Whether the application's events go on while its thread waits: Handled for
// what answers on that thread (a window, a socket, a queued signal); Held where
// the test hands on what it needs in pred() itself, so that nothing else (a
// timer of a window) runs meanwhile.
enum class AppEvents { Handled, Held };

// Looks at pred() until it holds or the guard runs out; returns pred(). On
// the application's thread the events go on meanwhile unless held; on any
// other thread, or without an application, it only looks.
inline bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds guard = kHangGuard,
                    AppEvents events = AppEvents::Handled) {
    const QCoreApplication *app = QCoreApplication::instance();
    const bool handle = events == AppEvents::Handled && app && app->thread() == QThread::currentThread();
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        if (handle) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace testsupport
