#pragma once
// Helpers shared by the GUI and end-to-end tests.
#include "tests/support/FreePort.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class QTimer;
class QWidget;

namespace testsupport {

// A private home for one test: HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR point
// into a temporary folder until the object goes.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return dir_.path(); }
    QString dataDir() const { return path() + QStringLiteral("/Velmaro.NET"); }
    QString configFile() const { return dataDir() + QStringLiteral("/Serverconfig.ini"); }

private:
    QTemporaryDir dir_;
    QByteArray oldHome_, oldConfig_, oldRuntime_;
};


// Answers every modal window that comes up while the object lives: records its
// text (a message box's text, else its title) and hands it to `answer`, which
// must close it; by default the window is closed (a message box by its default
// button).
class ModalAnswerer {
public:
    using Answer = std::function<void(QWidget *)>;
    explicit ModalAnswerer(Answer answer = {});
    ~ModalAnswerer();
    const QStringList &seen() const { return seen_; }

private:
    std::unique_ptr<QTimer> timer_;
    QStringList seen_;
    Answer answer_;
    QWidget *last_ = nullptr;
};

// Text that a modal window shows: a message box's text, else the window title.
QString modalText(QWidget *w);

// Body of an HTTP GET on the loop-back address, or an empty string and ok=false.
QByteArray httpGet(int port, const QString &path, bool *ok = nullptr, int *status = nullptr);

// Spins the event loop until pred() holds or the time is up; returns pred().
bool waitFor(const std::function<bool()> &pred, int timeoutMs = 5000);

} // namespace testsupport
