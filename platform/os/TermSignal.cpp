#include "platform/os/TermSignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace os {

namespace {

int g_pipe[2] = {-1, -1};
std::function<void()> g_beforeExit;

void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    const ssize_t n = ::write(g_pipe[1], &byte, 1); // a full pipe means a wake-up is pending anyway
    (void)n;
    errno = saved;
}

} // namespace

void exitOnTermSignal(std::function<void()> beforeExit) {
    if (g_pipe[0] >= 0 || !QCoreApplication::instance()) return;
    g_beforeExit = std::move(beforeExit);
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char buf[64];
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {}
        if (g_beforeExit) g_beforeExit();
        // exit(), not quit(): no window is asked whether it may close.
        QCoreApplication::exit(0);
    });
    struct sigaction sa {};
    sa.sa_handler = &onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

} // namespace os
