#include "platform/os/RealPaths.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace os {

bool isInside(const QString &path, const QString &folder) {
    if (folder.isEmpty()) return false;
    if (folder == QLatin1String("/")) return path.size() > 1 && path.startsWith(QLatin1Char('/'));
    return path.size() > folder.size() + 1 && path.startsWith(folder) && path[folder.size()] == QLatin1Char('/');
}

QString realFolder(const QString &folder) {
    if (folder.isEmpty()) return {};
    return QFileInfo(folder).canonicalFilePath();
}

QString realPathOf(int fd) {
    char buf[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) return {};
    return QFile::decodeName(QByteArray(buf, n));
}

bool opensInside(int fd, const QString &realA, const QString &realB) {
    const QString real = realPathOf(fd);
    return !real.isEmpty() && (isInside(real, realA) || isInside(real, realB));
}

QString realExistingAncestor(QString path) {
    for (;;) {
        const QFileInfo fi(path);
        if (fi.exists()) return fi.canonicalFilePath();
        const QString up = fi.path();
        if (up == path) return {};
        path = up;
    }
}

bool isRegularFile(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace os
