#include "platform/os/Processes.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

QByteArray readSmallFile(const QByteArray &path) {
    QByteArray data;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, n);
        if (data.size() > 65536) break;
    }
    ::close(fd);
    return data;
}

// A zombie has ended already; the Windows list would not show it either.
bool isZombie(const QByteArray &dir) {
    const QByteArray stat = readSmallFile(dir + "/stat");
    const qsizetype close = stat.lastIndexOf(')');
    return close >= 0 && close + 2 < stat.size() && stat.at(close + 2) == 'Z';
}

QString executableOf(const QByteArray &dir) {
    char buf[4096];
    const QByteArray link = dir + "/exe";
    const ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
    if (n > 0 && size_t(n) < sizeof buf) {
        QByteArray path(buf, n);
        // The kernel marks an executable replaced or removed since the start.
        if (path.endsWith(" (deleted)")) path.chop(10);
        return QFile::decodeName(path);
    }
    const QByteArray cmdline = readSmallFile(dir + "/cmdline");
    const QByteArray argv0 = cmdline.left(cmdline.indexOf('\0'));
    if (!argv0.isEmpty()) return QFile::decodeName(argv0);
    QByteArray comm = readSmallFile(dir + "/comm");
    if (comm.endsWith('\n')) comm.chop(1);
    return QFile::decodeName(comm);
}

// The real uid and the parent from /proc/<pid>/status.
void ownerAndParent(const QByteArray &dir, ProcessEntry &e) {
    const QByteArray status = readSmallFile(dir + "/status");
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith("Uid:")) {
            const QList<QByteArray> f = line.mid(4).simplified().split(' ');
            bool ok = false;
            const qulonglong uid = f.value(0).toULongLong(&ok);
            if (ok) e.uid = uid_t(uid);
        } else if (line.startsWith("PPid:")) {
            e.ppid = pid_t(line.mid(5).trimmed().toLongLong());
        }
    }
}

} // namespace

bool runsOwnExecutable(pid_t pid) {
    struct stat own {
    }, other{};
    const QByteArray path = "/proc/" + QByteArray::number(qint64(pid)) + "/exe";
    return ::stat("/proc/self/exe", &own) == 0 && ::stat(path.constData(), &other) == 0 && own.st_dev == other.st_dev &&
           own.st_ino == other.st_ino;
}

QList<ProcessEntry> processSnapshot() {
    QList<ProcessEntry> list;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool ok = false;
        const qlonglong pid = name.toLongLong(&ok);
        if (!ok || pid <= 0) continue;
        const QByteArray dir = "/proc/" + name.toLatin1();
        if (isZombie(dir)) continue;
        const QString exe = executableOf(dir);
        if (exe.isEmpty()) continue; // ended while we looked
        ProcessEntry e{pid_t(pid), exe};
        ownerAndParent(dir, e);
        list.append(e);
    }
    std::sort(list.begin(), list.end(), [](const ProcessEntry &a, const ProcessEntry &b) { return a.pid < b.pid; });
    return list;
}

bool terminateProcess(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, SIGKILL) == 0;
}

} // namespace os
