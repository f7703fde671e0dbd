#include "platform/os/PrivateAppend.h"

#include "platform/Exception.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

[[noreturn]] void raiseSystemError(int error) {
    char buf[256];
    throw kesta::InOutError(QString::fromLocal8Bit(::strerror_r(error, buf, sizeof buf)));
}

} // namespace

void makePrivateFolder(const QString &folder) {
    const QByteArray dir = QFile::encodeName(folder);
    if (::mkdir(dir.constData(), 0700) == 0) return;
    struct stat st {};
    if (::lstat(dir.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(dir.constData(), st.st_mode & 0700);
}

void appendPrivately(const QString &file, const QByteArray &bytes) {
    const QByteArray name = QFile::encodeName(file);
    // Entries of this process go one after another, so that one cut short by
    // a full disk can be taken back before the next one follows it.
    static std::mutex appendLock;
    const std::lock_guard<std::mutex> guard(appendLock);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) raiseSystemError(errno);
    struct stat own {};
    if (::fstat(fd, &own) == 0 && (own.st_mode & 077) != 0) ::fchmod(fd, own.st_mode & 0700);
    // One write() of the whole entry: O_APPEND places it at the end as a unit.
    ssize_t n;
    do n = ::write(fd, bytes.constData(), size_t(bytes.size()));
    while (n < 0 && errno == EINTR);
    const int writeError = n < 0 ? errno : (n < bytes.size() ? ENOSPC : 0);
    if (writeError != 0 && n > 0) {
        // Part of an entry would run into the next one: take it back.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size >= n && ::ftruncate(fd, st.st_size - n) != 0) {
            // nothing more can be done; the error below is reported all the same
        }
    }
    const int closeResult = ::close(fd);
    if (writeError != 0) raiseSystemError(writeError);
    if (closeResult != 0) raiseSystemError(errno);
}

} // namespace os
