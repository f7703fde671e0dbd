#pragma once
// Small probes tests share: the error a call raises, and a process that has
// ended.
#include "platform/Exception.h"

#include <QProcess>
#include <QString>

#include <exception>

namespace testsupport {

// The message of the error the call raises, or "(no error)".
template <class F> QString errorOf(F &&f) {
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

} // namespace testsupport
