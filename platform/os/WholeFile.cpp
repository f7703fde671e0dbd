#include "platform/os/WholeFile.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace os {

bool writeWholeFile(const QString &path, const QByteArray &bytes, const WholeFileOptions &options, QString *error) {
    const auto fail = [&](const QString &why) {
        if (error) *error = why;
        return false;
    };
    // A new owner-only file is made empty first: the copy beside it is then
    // made owner-only as well, and takes that mode when it replaces it.
    bool made = false;
    if (options.ownerOnly) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            made = true;
        } else if (errno != EEXIST) {
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    QSaveFile f(path);
    f.setDirectWriteFallback(options.inPlaceFallback);
    // Unbuffered: a write the disk refuses fails at once. A buffered one would
    // fail in the flush at commit(), which QSaveFile does not check, and the
    // cut copy would replace the file.
    if (f.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && f.write(bytes) == bytes.size() && f.commit())
        return true;
    const QString why = f.errorString();
    if (made) QFile::remove(path);
    return fail(why);
}

} // namespace os
