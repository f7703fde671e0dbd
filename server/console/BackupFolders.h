#pragma once
// The folders backups of the embedded database were written to. A backup grows
// as "<file>.partial-<pid>" beside its target and takes the target's name only
// when complete; a process killed meanwhile leaves that copy (and its journal)
// in whatever folder the administrator chose. Each folder is noted before a
// copy begins there, and the next start removes what such copies left.
#include <QString>
#include <QStringList>

namespace norvex {

// "<data folder>/BackupFolders": one folder a line.
QString backupFoldersFile(const QString &profileDir);

// Notes `folder` (once) before a backup writes into it. Best effort: a note
// that cannot be written does not stop the backup.
void noteBackupFolder(const QString &profileDir, const QString &folder);

// At start-up: removes the leftovers of backups whose process is gone from
// every noted folder; a folder stays noted only while a copy of a running
// process remains there. Returns how many files went.
int removeNotedLeftoverBackups(const QString &profileDir);

} // namespace norvex
