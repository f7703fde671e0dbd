#include "server/console/StartupReports.h"

#include "platform/Exception.h"
#include "platform/os/ProfileDir.h"
#include "server/console/DBServerMain.h"
#include "server/console/NorvexProgram.h"
#include "server/host/ServerConfig.h"
#include "server/host/ServerLog.h"

#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QWindow>

#include <cstdio>

namespace norvex {

namespace {
void toStandardError(const QString &text) {
    std::fprintf(stderr, "Norvex: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// Asks for the keyboard each time the window is shown, and again when a window
// manager that comes up after it takes it over (and the focus with it):
// otherwise Return would go elsewhere.
class ClaimsKeyboard : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Expose) {
            auto *window = static_cast<QWindow *>(watched);
            if (window->isExposed()) window->requestActivate();
        }
        return false;
    }
};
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
    // Above the running copy's windows, so nothing covers it and it is not
    // exposed again by others.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.winId();
    ClaimsKeyboard claim;
    box.windowHandle()->installEventFilter(&claim);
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
