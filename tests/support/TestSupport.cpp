#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

namespace testsupport {

TempHome::TempHome()
    : oldHome_(qgetenv("HOME")), oldConfig_(qgetenv("XDG_CONFIG_HOME")), oldRuntime_(qgetenv("XDG_RUNTIME_DIR")) {
    QDir(dir_.path()).mkpath(QStringLiteral("config"));
    QDir(dir_.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(dir_.path() + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                         QFileDevice::ExeOwner);
    qputenv("HOME", dir_.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir_.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (dir_.path() + QStringLiteral("/runtime")).toUtf8());
}

TempHome::~TempHome() {
    auto restore = [](const char *name, const QByteArray &v) {
        if (v.isNull())
            qunsetenv(name);
        else
            qputenv(name, v);
    };
    restore("HOME", oldHome_);
    restore("XDG_CONFIG_HOME", oldConfig_);
    restore("XDG_RUNTIME_DIR", oldRuntime_);
}

QString modalText(QWidget *w) {
    if (auto *box = qobject_cast<QMessageBox *>(w)) return box->text();
    return w->windowTitle();
}

ModalAnswerer::ModalAnswerer(Answer answer) : timer_(std::make_unique<QTimer>()), answer_(std::move(answer)) {
    timer_->setInterval(20);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) return;
        if (w != last_) seen_ << modalText(w);
        last_ = w;
        if (answer_)
            answer_(w);
        else
            w->close();
    });
    timer_->start();
}

ModalAnswerer::~ModalAnswerer() = default;

QByteArray httpGet(int port, const QString &path, bool *ok, int *status) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    req.setTransferTimeout(5000);
    QNetworkReply *reply = nam.get(req);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const bool good = reply->error() == QNetworkReply::NoError;
    if (ok) *ok = good;
    if (status) *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

void typeIntoFileDialog(QFileDialog *dialog, const QString &path) {
    dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
    QMetaObject::invokeMethod(dialog, "accept");
}

bool showsWholeText(QLineEdit *edit) {
    edit->setCursorPosition(int(edit->text().size()));
    // The edit scrolls its text to the cursor when it paints.
    edit->grab();
    return edit->cursorPositionAt(QPoint(1, edit->height() / 2)) == 0;
}

QStringList missingDisplayTools() {
    QStringList missing;
    for (const char *tool : {"xvfb-run", "openbox", "trayer", "xdotool", "xprop"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) missing << QString::fromLatin1(tool);
    return missing;
}

ScriptRun runUnderVirtualDisplay(const QString &script, const QStringList &args,
                                 const QProcessEnvironment &environment) {
    static const QString helpers = QStringLiteral(
        "await() { local i; for i in $(seq 600); do \"$@\" >/dev/null 2>&1 && return 0; sleep 0.1; done; "
        "echo \"gave up waiting for: $*\"; return 1; }\n"
        "wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }\n");
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("xvfb-run"), QStringList{QStringLiteral("-a"), QStringLiteral("-s"),
                                                        QStringLiteral("-screen 0 1024x768x24"), QStringLiteral("bash"),
                                                        QStringLiteral("-c"), helpers + script} + args);
    ScriptRun run;
    // Only against a hang: every step inside waits for its own event.
    run.finished = child.waitForFinished(240000);
    if (!run.finished) child.kill();
    run.exitCode = child.exitCode();
    run.output = QString::fromLocal8Bit(child.readAll());
    return run;
}

bool waitFor(const std::function<bool()> &pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return pred();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace testsupport
