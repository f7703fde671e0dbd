/*
 * Creates the per-user configuration file and builds the paths around it. Every path helper
 * derives its location from a profile or program folder. EnsureServerConfig runs at start-up: it
 * makes the data folder, then either copies the program folder's template through copyPrivately or
 * writes the built-in defaults. copyPrivately opens the target with O_EXCL and mode 0600, so it
 * never overwrites an existing file and leaves the new one readable by its owner only.
 */
#include "server/host/ServerConfig.h"

#include "norvex_settings.h"
#include "platform/ini/IniFile.h"
#include "server/database/Database.h"
#include "server/host/ServerUtilities.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvex {

namespace {

// Copies the template to a file that must not exist yet, private to its owner.
// A partial copy is removed again, so the next start tries anew.
bool copyPrivately(const QString &from, const QString &to) {
    QFile src(from);
    if (!src.open(QIODevice::ReadOnly)) return false;
    const QByteArray data = src.readAll();
    if (src.error() != QFileDevice::NoError) return false;

    const QByteArray target = QFile::encodeName(to);
    // O_EXCL makes the open fail if the file appeared after the existence check, so two starting
    // processes never both write it. The mode 0600 can only be narrowed by the umask, never
    // widened.
    const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    qsizetype done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        // A write interrupted by a signal is retried. A short write advances done, and the loop
        // sends the rest.
        if (n < 0 && errno == EINTR) continue;
        // A return of zero would loop forever, so it counts as a failure like any error.
        if (n <= 0)
            ok = false;
        else
            done += n;
    }
    // The data is flushed before success is reported. close runs even after a failure, and a
    // failing close also turns the result false.
    ok = ok && ::fdatasync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // A partial file must go, because the existence check in EnsureServerConfig would otherwise
    // keep it for good.
    if (!ok) ::unlink(target.constData());
    return ok;
}

} // namespace

QString userDataDir(const QString &profileDir) { return profileDir + QLatin1Char('/') + kDataFolderName; }
QString userDataDir() { return userDataDir(GetUserProfileDir()); }
QString configFilePath(const QString &profileDir) {
    return userDataDir(profileDir) + QStringLiteral("/Serverconfig.ini");
}
QString configFilePath() { return configFilePath(GetUserProfileDir()); }
QString logDir(const QString &profileDir) { return userDataDir(profileDir) + QStringLiteral("/Log"); }
QString defaultBackupDir(const QString &profileDir) { return userDataDir(profileDir) + QStringLiteral("/Databack"); }
// programDir is expected to end with '/', so no separator is added here.
QString programConfigFilePath(const QString &programDir) { return programDir + QStringLiteral("ServerConfig.ini"); }

void EnsureServerConfig(const QString &profileDir, const QString &programDir) {
    const QString folder = userDataDir(profileDir);
    // Only one folder level is made. If the profile folder itself is missing, mkdir fails and no
    // file is written.
    if (!QFileInfo(folder).isDir() && ::mkdir(QFile::encodeName(folder).constData(), 0777) != 0) return;

    const QString file = configFilePath(profileDir);
    if (QFileInfo::exists(file)) return;

    const QString templateFile = programConfigFilePath(programDir);
    if (QFileInfo(templateFile).isFile()) {
        copyPrivately(templateFile, file);
        return;
    }

    ini::IniFile ini(file);
    ini.writeString(kSectionSystem, kKeyPort, QStringLiteral("8098"));
    ini.writeString(kSectionSystem, kKeyAutoRun, QStringLiteral("1"));
    ini.writeString(kSectionDatabase, kKeyServer, QStringLiteral("127.0.0.1,1433"));
    ini.writeString(kSectionDatabase, kKeyDbName, QStringLiteral("phonecall"));
    ini.writeString(kSectionDatabase, kKeyUserName, QString::fromLatin1(settings::kDefaultDbUser));
    ini.writeString(kSectionDatabase, kKeyPassword, QString::fromLatin1(settings::kDefaultDbPassword));
    ini.writeString(kSectionDatabase, kKeyDatabaseBack, QStringLiteral("1"));
    ini.writeString(kSectionDatabase, kKeyBackDay, QStringLiteral("1"));
    ini.writeString(kSectionDatabase, kKeyDataBackDir, QString());
    ini.writeString(kSectionDatabase, kKeyBackDir, QString());
}

} // namespace norvex
