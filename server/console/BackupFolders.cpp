#include "server/console/BackupFolders.h"

#include "platform/db/Backup.h"
#include "platform/os/WholeFile.h"
#include "server/host/ServerConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace norvex {

namespace {

QStringList readFolders(const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList folders;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (!line.isEmpty()) folders << QString::fromUtf8(line);
    return folders;
}

// Replaces the file whole, so a kill while it is written leaves the old list;
// an empty list removes it.
bool writeFolders(const QString &file, const QStringList &folders) {
    if (folders.isEmpty()) return QFile::remove(file) || !QFileInfo::exists(file);
    QByteArray bytes;
    for (const QString &folder : folders) bytes += folder.toUtf8() + '\n';
    return os::writeWholeFile(file, bytes, {.ownerOnly = true});
}

} // namespace

QString backupFoldersFile(const QString &profileDir) {
    return userDataDir(profileDir) + QStringLiteral("/BackupFolders");
}

void noteBackupFolder(const QString &profileDir, const QString &folder) {
    const QString file = backupFoldersFile(profileDir);
    const QString name = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QStringList folders = readFolders(file);
    if (folders.contains(name)) return;
    folders << name;
    QDir().mkpath(userDataDir(profileDir));
    writeFolders(file, folders);
}

int removeNotedLeftoverBackups(const QString &profileDir) {
    const QString file = backupFoldersFile(profileDir);
    const QStringList folders = readFolders(file);
    if (folders.isEmpty()) return 0;
    int removed = 0;
    QStringList kept;
    for (const QString &folder : folders) {
        removed += db::removeLeftoverBackups(folder);
        // What remains belongs to a process that still runs.
        if (!QDir(folder).entryList({QStringLiteral("*.partial-*")}, QDir::Files).isEmpty()) kept << folder;
    }
    writeFolders(file, kept);
    return removed;
}

} // namespace norvex
