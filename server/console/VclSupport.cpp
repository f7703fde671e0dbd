/*
 * Shared error reporting and the program-wide terminate flag. runHandler catches a handler's
 * exception and shows it through reportedText, which picks the operator text and logs the detail
 * when the two differ. The flag is a single atomic: requestTerminate sets it and quits the loop,
 * noteTerminateRequest only sets it, terminateRequested reads it and resetTerminateRequest clears
 * it.
 */
#include "server/console/VclSupport.h"

#include "platform/Exception.h"
#include "server/console/DBServerMain.h"
#include "server/console/ServerLog.h"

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

QString reportedText(const std::exception &e, const QString &fallback) {
    const QString shown = kesta::operatorTextOf(e, fallback);
    const QString detail = kesta::messageOf(e);
    // Logged only when the detail adds something, so an error whose message already equals the
    // shown text writes nothing.
    if (detail != shown) {
        try {
            writeServerLog(shown + QStringLiteral("--") + detail);
        } catch (...) {
            // The report still reaches the operator.
        }
    }
    return shown;
}

void runHandler(const std::function<void()> &handler) {
    try {
        handler();
    } catch (const kesta::Exception &e) {
        // Database errors are told apart by class name and get their own fallback text.
        const bool database = e.className() == QLatin1String("EDatabaseError");
        showErrorMessage(reportedText(e, database ? QStringLiteral("数据库操作失败，详细信息已写入日志")
                                                  : QStringLiteral("操作失败，详细信息已写入日志")));
    } catch (const std::exception &e) {
        showErrorMessage(reportedText(e, QStringLiteral("操作失败，详细信息已写入日志")));
    }
}

void requestTerminate() {
    g_terminate = true;
    QCoreApplication::quit();
}

void noteTerminateRequest() { g_terminate = true; }

bool terminateRequested() { return g_terminate; }

void resetTerminateRequest() { g_terminate = false; }

} // namespace norvex
