#include "server/host/ServerLog.h"

#include "platform/Exception.h"
#include "platform/text/CodePage.h"
#include "platform/text/LocaleText.h"
#include "server/host/ServerUtilities.h"
#include "server/host/ServerConfig.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvex {

namespace {

[[noreturn]] void raiseSystemError(int error)
{
    char buf[256];
    throw kesta::InOutError(QString::fromLocal8Bit(::strerror_r(error, buf, sizeof buf)));
}

} // namespace

QString serverLogFile(const QString &profileDir, QDate day)
{
    return logDir(profileDir) + QStringLiteral("/SaverLog") + day.toString(u"yyyy-MM-dd") + QStringLiteral(".log");
}

void writeServerLog(const QString &text) { writeServerLog(GetUserProfileDir(), QDateTime::currentDateTime(), text); }

void writeServerLog(const QString &profileDir, const QDateTime &now, const QString &text)
{
    // One reading of the clock names the file and stamps the line, so an entry
    // made at midnight never lands in the other day's file.
    const QByteArray line = text::toAnsi(text::dateTimeText(now) + QStringLiteral("--") + text) + "\r\n";

    // The log holds what clients sent (the texts of failed statements among
    // it): its folder and files are the owner's only, also when an older
    // version made them open to others.
    const QByteArray dir = QFile::encodeName(logDir(profileDir));
    if (::mkdir(dir.constData(), 0700) != 0) {
        struct stat st{};
        if (::lstat(dir.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) != 0)
            ::chmod(dir.constData(), st.st_mode & 0700);
        // Any other failure shows when the file will not open.
    }

    const QByteArray file = QFile::encodeName(serverLogFile(profileDir, now.date()));
    // Entries of this process go one after another, so that a line cut short by
    // a full disk can be taken back before the next one follows it.
    static std::mutex appendLock;
    const std::lock_guard<std::mutex> guard(appendLock);
    const int fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) raiseSystemError(errno);
    struct stat own{};
    if (::fstat(fd, &own) == 0 && (own.st_mode & 077) != 0) ::fchmod(fd, own.st_mode & 0700);
    // One write() of the whole line: O_APPEND places it at the end as a unit.
    ssize_t n;
    do n = ::write(fd, line.constData(), size_t(line.size()));
    while (n < 0 && errno == EINTR);
    const int writeError = n < 0 ? errno : (n < line.size() ? ENOSPC : 0);
    if (writeError != 0 && n > 0) {
        // Half a line would run into the next entry: take it back.
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_size >= n && ::ftruncate(fd, st.st_size - n) != 0) {
            // nothing more can be done; the error below is reported all the same
        }
    }
    const int closeResult = ::close(fd);
    if (writeError != 0) raiseSystemError(writeError);
    if (closeResult != 0) raiseSystemError(errno);
}

} // namespace norvex
