#pragma once
// Backing the database up and restoring it. On SQLite both go through SQLite's
// own backup API: a backup is a consistent snapshot written to a new file, and a
// restore copies a checked file into the live database in one transaction, so
// every open connection sees the restored rows at its next read. On SQL Server
// the server runs its own BACKUP and RESTORE statements, built here with the
// name quoted and the path left to a bound parameter.
#include "platform/db/SqliteHandle.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

struct sqlite3;

namespace db {

// Writes a consistent copy of `source` (an open SQLite connection of the calling
// thread) to `target`, replacing that file only once the copy is complete. The
// copy is readable and writable by its owner only. Raises kesta::DatabaseError.
void backupSqlite(const QSqlDatabase &source, const QString &target);

// Raises kesta::DatabaseError unless `file` is a sound SQLite database
// (integrity_check) holding every one of `tables` (the caller's: what makes a
// file one of its databases).
void checkSqliteBackup(const QString &file, const QStringList &tables);

// Checks `file` as above and copies it into `live` (an open SQLite connection of
// the calling thread) in one transaction; on any failure the live database is
// left as it was. Raises kesta::DatabaseError.
void restoreSqlite(const QSqlDatabase &live, const QString &file, const QStringList &tables);

// Whether `path` leads to the SQLite database `live` or to one of the files
// SQLite keeps beside it (-wal, -shm, -journal): by the file it reaches through
// links, or by name for one that does not exist (yet).
bool isDatabaseOrCompanion(const QString &path, const QString &live);

// Removes from `folder` what interrupted backups left there: the copies
// "<name>.partial-<pid>" and their journals, where that process is gone.
// Returns how many files went.
int removeLeftoverBackups(const QString &folder);

// SQL Server: the database name in brackets, a ']' doubled.
QString sqlServerQuotedName(const QString &name);
// "BACKUP DATABASE [name] to disk=? ": the path is bound to the marker.
QString sqlServerBackupStatement(const QString &database);
// The three lines that take the database offline, restore it from the bound
// path and bring it online again.
QStringList sqlServerRestoreLines(const QString &database);

// Database files and their folders hold agents' passwords: a folder this program
// makes (or owns) is private to its owner, and so is every database or backup file.
void makeOwnerOnlyFolder(const QString &folder);
// Creates `file` empty and private when it does not exist; tightens the mode of
// an existing file that belongs to us (and of the files SQLite keeps beside it)
// by name, without ever opening it. True when it made the file; false when it
// was there, or could not be made (then with the system's reason in *error).
bool makeOwnerOnlyFile(const QString &file, QString *error = nullptr);
// The same for a file that exists only: a missing one is not made.
void keepOwnerOnlyFile(const QString &file);

} // namespace db
