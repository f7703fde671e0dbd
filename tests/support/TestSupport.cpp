/*
 * Gives each test a private home folder, answers modal windows by polling for them, fetches HTTP
 * bodies over the loop-back address, drives line edits and file dialogs, runs shell scripts under
 * a virtual X display and finds which process listens on a port. The blocking helpers spin a local
 * event loop or waitFor(), so the application's events keep going while they wait. The port
 * helpers read the kernel's /proc tables.
 */
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTimer>

namespace testsupport {

// qgetenv gives a null array for an unset variable and an empty one for a variable set to nothing,
// so the destructor can tell which of the two to restore.
TempHome::TempHome()
    : oldHome_(qgetenv("HOME")), oldConfig_(qgetenv("XDG_CONFIG_HOME")), oldRuntime_(qgetenv("XDG_RUNTIME_DIR")) {
    QDir(dir_.path()).mkpath(QStringLiteral("config"));
    QDir(dir_.path()).mkpath(QStringLiteral("runtime"));
    // The runtime folder is made owner-only (0700), as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    QFile::setPermissions(dir_.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", dir_.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir_.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (dir_.path() + QStringLiteral("/runtime")).toUtf8());
}

TempHome::~TempHome() {
    auto restore = [](const char *name, const QByteArray &v) {
        // A variable that was unset before is unset again rather than left set and empty.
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

// The timer fires from whatever event loop is running, including the one a modal exec() runs, so
// it answers windows the test itself is blocked on. A window that stays up over several 20 ms
// ticks is recorded once, because its text is added only when it differs from the last widget
// seen.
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

// Defined here, where QTimer is complete, so the unique_ptr can delete it; deleting the timer
// stops the polling.
ModalAnswerer::~ModalAnswerer() = default;

QByteArray httpGet(int port, const QString &path, bool *ok, int *status) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    req.setTransferTimeout(kHangGuardMs); // against a hang only
    QNetworkReply *reply = nam.get(req);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Blocks in a local loop until the reply ends; the transfer timeout turns a hang into an error
    // reply after kHangGuardMs.
    loop.exec();
    const bool good = reply->error() == QNetworkReply::NoError;
    if (ok) *ok = good;
    // The status is 0 when no HTTP answer came, since the attribute is then empty.
    if (status) *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

void typeIntoFileDialog(QFileDialog *dialog, const QString &path) {
    // Relies on the widget-based dialog, whose name field carries this object name; accept() then
    // takes the typed text as the chosen path.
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
    // Each tool is looked up on PATH; the list names those not found and is empty when all are
    // there.
    for (const char *tool : {"xvfb-run", "openbox", "trayer", "xdotool", "xprop"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) missing << QString::fromLatin1(tool);
    return missing;
}

ScriptRun runUnderVirtualDisplay(const QString &script, const QStringList &args,
                                 const QProcessEnvironment &environment) {
    // await retries its command every 0.1 s up to 600 times, about 60 s in all; wm_ready succeeds
    // once the root window carries the window manager's check property.
    static const QString helpers = QStringLiteral(
        "await() { local i; for i in $(seq 600); do \"$@\" >/dev/null 2>&1 && return 0; sleep 0.1; done; "
        "echo \"gave up waiting for: $*\"; return 1; }\n"
        "wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }\n");
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // -a lets xvfb-run pick a free display number; the words after the script become bash's $0, $1
    // and so on.
    child.start(QStringLiteral("xvfb-run"),
                QStringList{QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1024x768x24"),
                            QStringLiteral("bash"), QStringLiteral("-c"), helpers + script} +
                    args);
    ScriptRun run;
    // Only against a hang: every step inside waits for its own event.
    run.finished = child.waitForFinished(240000);
    // A killed run leaves finished false, so the caller can tell a hang from a script that failed.
    if (!run.finished) child.kill();
    run.exitCode = child.exitCode();
    run.output = QString::fromLocal8Bit(child.readAll());
    return run;
}

bool listensOn(qint64 pid, int port) {
    // The kernel's table of TCP sockets: "sl local rem st ... inode", the local
    // address and port in hexadecimal, 0A for a listening socket.
    QSet<QString> inodes;
    // Both tables are read so that IPv4 and IPv6 listeners count alike.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArrayList lines = f.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            // Field 3 is the state and field 9 the socket's inode; short lines, such as the empty
            // one after the last line break, are skipped.
            if (fields.size() < 10 || fields[3] != "0A") continue;
            const QByteArray local = fields[1];
            bool ok = false;
            // `ok` is checked as well, so an unparsable port never matches.
            if (local.mid(local.lastIndexOf(':') + 1).toInt(&ok, 16) == port && ok)
                inodes.insert(QString::fromLatin1("socket:[%1]").arg(QString::fromLatin1(fields[9])));
        }
    }
    // No socket listens on the port at all, so the process's descriptors need no look.
    if (inodes.isEmpty()) return false;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // Socket links point at names like socket:[inode] with no real target, which QDir lists only
    // with System; symLinkTarget puts the link's folder in front of such a relative target, so
    // only the part after the last slash is compared.
    for (const QString &fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        if (inodes.contains(QFile::symLinkTarget(fds.filePath(fd)).section(QLatin1Char('/'), -1))) return true;
    return false;
}

ChildPort awaitChildPort(const QProcess &child, int port, const std::function<QString()> &log) {
    const QString refused = QStringLiteral("Could not bind socket");
    ChildPort result = ChildPort::Ended;
    // The child's state is checked first, so a child that has ended is never reported Listening;
    // Taken needs both the bind error and this port's number in the log. When the guard runs out,
    // result stays Ended.
    waitFor([&] {
        if (child.state() != QProcess::Running) return true; // result stays Ended
        if (listensOn(child.processId(), port)) {
            result = ChildPort::Listening;
            return true;
        }
        const QString text = log();
        if (text.contains(refused) && text.contains(QString::number(port))) {
            result = ChildPort::Taken;
            return true;
        }
        return false;
    });
    return result;
}

} // namespace testsupport
