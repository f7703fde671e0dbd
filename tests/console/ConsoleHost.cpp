// The server program as Norvex runs it (console, endpoint, service) in a
// process of its own, so that a test can stop it with a signal, and with a
// line of remote control on standard input for what a click would do:
//   "N11" / "N12"  the menu's backup / restore (the path then comes by the
//                  copy-data reply, as Ambrel sends it)
// Every message box is answered with its default button; its text goes to
// standard output as "box: <text>". Argument 1: the program folder; with
// "--small-disk <folder> <bytes>" after it, that folder is a file system of
// that size of the process's own (a tmpfs in a mount namespace), so the
// server meets a full disk; "no-small-disk: <why>" when that cannot be made.
#include "platform/os/TermSignal.h"
#include "server/console/DBServerMain.h"
#include "server/console/NorvexProgram.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Before any thread exists: a user namespace needs a single-threaded caller.
bool mountSmallDisk(const char *folder, const char *bytes, std::string &why) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    if (uid != 0) {
        const auto put = [](const char *file, const std::string &text) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0) ::close(fd);
            return ok;
        };
        put("/proc/self/setgroups", "deny");
        if (!put("/proc/self/uid_map", std::to_string(uid) + ' ' + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", std::to_string(gid) + ' ' + std::to_string(gid) + " 1")) {
            why = "cannot map the user";
            return false;
        }
    }
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    const std::string options = std::string("size=") + bytes + ",mode=0700";
    if (::mkdir(folder, 0700) != 0 && errno != EEXIST) {
        why = std::string("mkdir: ") + std::strerror(errno);
        return false;
    }
    if (::mount("tmpfs", folder, "tmpfs", 0, options.c_str()) != 0) {
        why = std::string("mount: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    if (argc >= 5 && std::strcmp(argv[2], "--small-disk") == 0) {
        std::string why;
        if (!mountSmallDisk(argv[3], argv[4], why)) {
            std::printf("no-small-disk: %s\n", why.c_str());
            return 4;
        }
    }
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    os::exitOnTermSignal();
    std::unique_ptr<norvex::NorvexProgram> program = norvex::startNorvex(QString::fromLocal8Bit(argv[1]));
    if (!program) return 3;
    norvex::TDBServerMainForm &main = *program->mainForm;
    main.show();

    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box->property("answered").toBool()) return;
        box->setProperty("answered", true);
        std::printf("box: %s\n", box->text().toUtf8().constData());
        std::fflush(stdout);
        box->close();
    });
    boxes.start(20);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64];
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        const QByteArray command = QByteArray(line, n).trimmed();
        if (command == "N11") main.N11Click();
        if (command == "N12") main.N12Click();
        std::printf("done: %s\n", command.constData());
        std::fflush(stdout);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}
