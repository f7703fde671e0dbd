#include "server/console/AdminPassword.h"
#include "server/console/NorvexProgram.h"

#include <QApplication>
#include <QCoreApplication>

#include <sys/resource.h>

#include <algorithm>
#include <clocale>
#include <cstring>

namespace {

// Every connected client holds a socket (no thread: a few I/O threads serve
// them all), and the endpoint admits as many connections as the descriptors
// allow, up to 10,000, keeping 512 for files and the database pool: the usual
// soft limit of 1024 open files would leave room for about 500 clients.
void raiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const rlim_t wanted = std::min<rlim_t>(lim.rlim_max, 65536);
    if (lim.rlim_cur < wanted) {
        lim.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

} // namespace

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    raiseOpenFileLimit();
    // The one maintenance command: it needs no window.
    if (argc == 2 && std::strcmp(argv[1], "--set-admin-password") == 0) {
        QCoreApplication app(argc, argv);
        return norvex::SetAdminPasswordMain();
    }
    QApplication app(argc, argv);
    return norvex::ProgramMain();
}
