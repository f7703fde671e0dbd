// main() of the GUI test programs: GoogleTest inside a QApplication.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstring>

#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    // A stand-in for another running copy of a program: a test that ends the
    // copies of a program by name starts this very executable under another
    // name with this argument. It waits to be killed, and goes with the test
    // should the test end first.
    if (argc == 2 && std::strcmp(argv[1], "--stay-until-killed") == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() == 1) return 1; // the test is gone already
        for (;;) ::pause();
    }
    std::setlocale(LC_ALL, "");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Test programs run side by side: windows of the same caption in two of them
    // would meet in one runtime folder (single-instance lock, reply sockets).
    QTemporaryDir runtime(QDir::tempPath() + QStringLiteral("/kesta-test-runtime-XXXXXX"));
    if (runtime.isValid()) {
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
