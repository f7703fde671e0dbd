#pragma once
// Helpers shared by the GUI and end-to-end tests.
#include "tests/support/FreePort.h"
#include "tests/support/Wait.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class QFileDialog;
class QProcess;
class QLineEdit;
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

// True when a shown line edit has its whole text in view: with the cursor at the
// end, the first character is still at the left edge. Leaves the cursor at the end.
bool showsWholeText(QLineEdit *edit);

// Answers one of Qt's own file dialogs with a path as typed into its name field,
// then confirms it. (selectFile() leaves the field alone once it has the focus,
// which depends on when the window was activated.)
void typeIntoFileDialog(QFileDialog *dialog, const QString &path);

// True when process `pid` itself holds a TCP socket listening on `port`: an
// answer on the port may come from anybody, this names the listener.
bool listensOn(qint64 pid, int port);

// How the start of a child server on a port it was told to take ended.
enum class ChildPort { Listening, Taken, Ended };
// Waits (a hang guard only) until `child` listens on `port` itself, `log()`
// tells that the port could not be bound (another process took it after the
// look), or the child ends.
ChildPort awaitChildPort(const QProcess &child, int port, const std::function<QString()> &log);

// The programs of the tests under a virtual X display (scripts/install-deps.sh
// installs them) that are not installed.
QStringList missingDisplayTools();

// Runs a bash script under xvfb-run on a 1024x768 screen, with `args` as $0,
// $1...; stdout and stderr merged. The script may call `await CMD...`, which
// runs CMD until it succeeds (failing after 60 s, a guard against hangs only),
// and `wm_ready`, which succeeds once a window manager runs on the display.
struct ScriptRun {
    bool finished = false;
    int exitCode = -1;
    QString output;
};
ScriptRun runUnderVirtualDisplay(const QString &script, const QStringList &args,
                                 const QProcessEnvironment &environment);

} // namespace testsupport
