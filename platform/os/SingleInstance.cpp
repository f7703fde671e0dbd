#include "platform/os/SingleInstance.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

QString runtimeFolder() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir(dir).exists()) dir = QDir::tempPath() + QStringLiteral("/runtime-%1").arg(::getuid());
    QDir().mkpath(dir);
    return dir;
}

// The name may hold anything a window title holds; only '/' cannot stand in a file name.
QString fileNameFor(const QString &name) {
    QString safe = name;
    safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    return safe + QStringLiteral(".lock");
}

bool sameFile(int fd, const QByteArray &path) {
    struct stat a {
    }, b{};
    return ::fstat(fd, &a) == 0 && ::stat(path.constData(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

SingleInstance::SingleInstance(const QString &name) : path_(runtimeFolder() + QLatin1Char('/') + fileNameFor(name)) {
    const QByteArray path = QFile::encodeName(path_);
    // A few rounds at most: each one only repeats when the holder removed the
    // file between our open and our lock.
    for (int round = 0; round < 5; ++round) {
        // Opening an existing file writes nothing; making a new one needs only
        // a directory entry.
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error_ = QStringLiteral("Cannot open the lock file %1: %2")
                         .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        int r;
        do r = ::flock(fd, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) {
                anotherRunning_ = true;
            } else {
                error_ = QStringLiteral("Cannot lock %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(err)));
            }
            return;
        }
        if (!sameFile(fd, path)) { // removed by the copy that just ended: take the new one
            ::close(fd);
            continue;
        }
        fd_ = fd;
        // Our process id for whoever looks; the lock does not depend on it, so
        // a write that fails (a full disk) changes nothing.
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(fd, 0) == 0) {
            const ssize_t written = ::write(fd, pid.constData(), size_t(pid.size()));
            (void)written;
        }
        return;
    }
    error_ = QStringLiteral("Cannot lock %1: the file keeps changing").arg(path_);
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
    if (fd_ < 0) return;
    // Removed while still locked, so no other copy can lock the old file and
    // believe it holds the current one.
    ::unlink(QFile::encodeName(path_).constData());
    ::close(fd_);
    fd_ = -1;
}

} // namespace os
