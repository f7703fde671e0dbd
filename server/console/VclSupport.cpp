#include "server/console/VclSupport.h"

#include "platform/Exception.h"
#include "server/console/DBServerMain.h"

#include <QApplication>
#include <QMessageBox>

#include <atomic>

namespace norvex {

namespace {
std::atomic<bool> g_terminate{false};
}

void showErrorMessage(const QString &text, QWidget *parent) {
    QMessageBox box(QMessageBox::Critical, kApplicationTitle, text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("ErrorMessage"));
    box.exec();
}

void showMessage(const QString &text, QWidget *parent) {
    QMessageBox box(QMessageBox::NoIcon, kApplicationTitle, text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("Message"));
    box.exec();
}

void runHandler(const std::function<void()> &handler) {
    try {
        handler();
    } catch (const std::exception &e) {
        showErrorMessage(kesta::messageOf(e));
    }
}

void requestTerminate() {
    g_terminate = true;
    QCoreApplication::quit();
}

bool terminateRequested() { return g_terminate; }

void resetTerminateRequest() { g_terminate = false; }

} // namespace norvex
