#include "server/console/StartupReports.h"

#include "platform/Exception.h"
#include "platform/os/ProfileDir.h"
#include "server/console/DBServerMain.h"
#include "server/console/NorvexProgram.h"
#include "server/console/ServerConfig.h"
#include "server/console/ServerLog.h"

#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>

namespace norvex {

namespace {
void toStandardError(const QString &text) {
    std::fprintf(stderr, "Norvex: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}
} // namespace

bool hasVisibleDisplay() {
    const QString p = QGuiApplication::platformName();
    return !p.isEmpty() && p != QLatin1String("offscreen") && p != QLatin1String("minimal");
}

void reportAlreadyRunning() {
    toStandardError(kAlreadyRunning);
    if (!hasVisibleDisplay()) return;
    QMessageBox box(QMessageBox::NoIcon, kApplicationTitle, kAlreadyRunning, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("AlreadyRunning"));
    box.exec();
}

void reportNoInstanceLock(const QString &why) {
    const QString text = why + QStringLiteral("; starting without the single-instance lock");
    toStandardError(text);
    try {
        // Start-up has not made the data folder yet at this point.
        QDir().mkpath(logDir(os::userProfileDir()));
        writeServerLog(text);
    } catch (const std::exception &e) {
        toStandardError(QStringLiteral("the log cannot be written either: ") + kesta::messageOf(e));
    }
}

} // namespace norvex
