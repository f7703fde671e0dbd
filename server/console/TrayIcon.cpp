// The tray icon of the main window, its popup menu and balloons, the minimise
// into the tray, and the help menu.
#include "server/console/AboutBox.h"
#include "server/console/DBServerMain.h"
#include "server/console/VclSupport.h"

#include "platform/Exception.h"
#include "platform/os/ProgramFolder.h"

#include <QAction>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWindowStateChangeEvent>

namespace norvex {

namespace {
const QString kTrayTitle = QStringLiteral("提示信息");
const QString kHelpManual = QStringLiteral("商务电话Kesta-pstn软件用户手册");
} // namespace

void TDBServerMainForm::connectTrayHandlers() {
    connect(CnTrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) runHandler([this] { CnTrayIcon1Click(); });
    });
    connect(MenuItem1, &QAction::triggered, this, [this] { runHandler([this] { MenuItem1Click(); }); });
    connect(MenuItem2, &QAction::triggered, this, [this] { runHandler([this] { MenuItem2Click(); }); });
    connect(N18, &QAction::triggered, this, [this] { runHandler([this] { N18Click(); }); });
    connect(N17, &QAction::triggered, this, [this] { runHandler([this] { N17Click(); }); });
}

bool TDBServerMainForm::trayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TDBServerMainForm::showBalloon(const QString &title, const QString &text, int delaySeconds) {
    if (!trayAvailable() || !QSystemTrayIcon::supportsMessages())
        throw kesta::Exception(QStringLiteral("Balloon Hint not Supported."))
            .forOperator(QStringLiteral("Balloon Hint not Supported."));
    // A tray host that came up after start-up gets the icon now.
    if (!CnTrayIcon1->isVisible()) CnTrayIcon1->show();
    CnTrayIcon1->showMessage(title, text, QSystemTrayIcon::Information, delaySeconds * 1000);
}

// Restored, visible, in front; a hidden window runs its showing steps again.
static void showMainWindow(TDBServerMainForm &w) {
    if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
    w.show();
    w.raise();
    w.activateWindow();
}

void TDBServerMainForm::CnTrayIcon1Click() { showMainWindow(*this); }

void TDBServerMainForm::MenuItem1Click() { showMainWindow(*this); }

void TDBServerMainForm::MenuItem2Click() {
    // Without a tray nothing could bring the window back: it stays.
    if (trayAvailable()) hide();
    showBalloon(kTrayTitle, QStringLiteral("程序仍在运行，点击图标恢复界面"), 5);
}

void TDBServerMainForm::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    const auto *change = static_cast<QWindowStateChangeEvent *>(event);
    if (isMinimized() && !(change->oldState() & Qt::WindowMinimized)) {
        // After the state change has settled, not inside it.
        QMetaObject::invokeMethod(
            this, [this] { runHandler([this] { HandleSysCommand(); }); }, Qt::QueuedConnection);
    }
}

void TDBServerMainForm::HandleSysCommand() {
    if (!isMinimized()) return; // restored meanwhile
    try {
        showBalloon(kTrayTitle, QStringLiteral("程序在继续运行，单击图标显示主界面\r"), 20);
    } catch (...) {
        // The balloon comes before the minimise: when it fails, the window stays.
        setWindowState(windowState() & ~Qt::WindowMinimized);
        throw;
    }
    // Minimised means hidden in the tray.
    hide();
}

void TDBServerMainForm::N18Click() {
    // The manual is a program of its own in the Help folder; when it is not
    // there nothing happens.
    const QString file = programDir() + QStringLiteral("Help/") + kHelpManual;
    const QFileInfo info(file);
    if (!info.isFile()) return;
    if (info.isExecutable())
        QProcess::startDetached(file, {}, info.absolutePath());
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(file));
}

void TDBServerMainForm::N17Click() {
    if (!AboutForm) AboutForm = new TAboutForm(this);
    QRect r = AboutForm->frameGeometry();
    r.moveCenter(frameGeometry().center());
    AboutForm->move(r.topLeft());
    AboutForm->exec();
}

} // namespace norvex
