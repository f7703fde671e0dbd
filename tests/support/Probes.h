#pragma once
// Small probes tests share: the error a call raises, a process that has
// ended, a child that was left alone, a thread that waits.
#include "platform/Exception.h"
#include "tests/support/Wait.h"

#include <QProcess>
#include <QString>

#include <csignal>
#include <exception>
#include <fstream>
#include <string>

#include <sys/syscall.h>
#include <sys/types.h>

namespace testsupport {

// The message of the error the call raises, or "(no error)".
template <class F>
QString errorOf(F &&f) {
    try {
        f();
    } catch (const kesta::Exception &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("(no error)");
}

// The identifier of a process that has ended for sure (started and waited
// for), or 0 when none could be started.
inline qint64 endedProcessId() {
    QProcess p;
    p.start(QStringLiteral("/bin/cat"), {});
    if (!p.waitForStarted()) return 0;
    const qint64 pid = p.processId();
    p.closeWriteChannel();
    return p.waitForFinished() ? pid : 0;
}

// Whether nothing before (a kill by name, a shutdown) sent a running child a
// signal that ends it; asked by ending it with the test's own SIGTERM. A fatal
// signal sent earlier (a kill by name sends SIGKILL) is the one the process
// ends of, however soon the later one follows, so this does not depend on
// how long the earlier one takes to act. The child has ended afterwards.
inline bool leftAlone(QProcess &child) {
    if (child.state() != QProcess::Running) return false;
    child.terminate();
    return child.waitForFinished(kHangGuardMs) && child.exitStatus() == QProcess::CrashExit &&
           child.exitCode() == SIGTERM;
}

// Whether thread `tid` of this process sleeps in a call that waits for its
// descriptors (poll, select, epoll): how a thread blocked on a reply looks.
inline bool waitsOnDescriptors(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    long call = -1;
    std::ifstream(task + "/syscall") >> call;
    std::ifstream status(task + "/status");
    bool asleep = false;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("State:", 0) == 0) asleep = line.find('S') != std::string::npos;
    const long waits[] = {
        SYS_ppoll,      SYS_pselect6, SYS_epoll_pwait,
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_select
        SYS_select,
#endif
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
    };
    if (!asleep) return false;
    for (const long w : waits)
        if (call == w) return true;
    return false;
}

} // namespace testsupport
