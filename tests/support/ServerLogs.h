#pragma once
// The server's daily logs as a test reads them: every day's file there is, so
// that a test running over midnight still finds what was written before it.
// Header-only; its users link the server's host library.
#include "server/host/ServerLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace testsupport {

// The log folder of a profile folder, as the server names it.
inline QString serverLogDir(const QString &profileDir) {
    return QFileInfo(norvex::serverLogFile(profileDir, QDate(2000, 1, 1))).path();
}

// The text of every day's log of the profile, the oldest day first; empty when
// there is none. `root`: where the profile is seen from, for a child that has
// a mount of its own ("/proc/<pid>/root").
inline QString serverLogText(const QString &profileDir, const QString &root = QString()) {
    const QDir dir(root + serverLogDir(profileDir));
    const QString pattern = QFileInfo(norvex::serverLogFile(profileDir, QDate(2000, 1, 1)))
                                .fileName()
                                .replace(QStringLiteral("2000-01-01"), QStringLiteral("*"));
    QString text;
    for (const QString &name : dir.entryList({pattern}, QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly)) text += QString::fromLocal8Bit(f.readAll());
    }
    return text;
}

} // namespace testsupport
