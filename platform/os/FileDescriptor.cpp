#include "platform/os/FileDescriptor.h"

#include "platform/Exception.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

int openFile(const QString &path, int flags, mode_t mode) {
    return ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC | O_NONBLOCK, mode);
}

bool tryLock(int fd, int how) {
    int r;
    do r = ::flock(fd, how | LOCK_NB);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

void writeAll(int fd, const QByteArray &bytes) {
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw kesta::Exception(
                QStringLiteral("Stream write error: %1").arg(QString::fromLocal8Bit(std::strerror(errno))),
                QStringLiteral("EWriteError"));
        }
        p += n;
        left -= n;
    }
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileDescriptor::regular() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

qint64 FileDescriptor::size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? qint64(st.st_size) : -1;
}

} // namespace os
