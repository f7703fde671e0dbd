#include "platform/db/Backup.h"

#include "platform/Exception.h"
#include "platform/db/LockWait.h"
#include "platform/db/WalCheckpointer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include <future>
#include <limits>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace db {

namespace {

// Owns a connection made with the SQLite library directly (not through Qt).
struct OwnedHandle {
    sqlite3 *db = nullptr;
    ~OwnedHandle() { sqlite3_close_v2(db); }
};

QString sqliteMessage(sqlite3 *db, int rc) {
    const char *text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return QString::fromUtf8(text ? text : sqlite3_errstr(rc));
}

sqlite3 *requireHandle(const QSqlDatabase &db) {
    sqlite3 *h = sqliteHandle(db);
    if (!h) throw kesta::DatabaseError(QStringLiteral("The database connection is not an open SQLite connection"));
    return h;
}

void execOn(sqlite3 *db, const char *sql) {
    char *error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(error ? error : sqlite3_errstr(rc));
        sqlite3_free(error);
        throw kesta::DatabaseError(text);
    }
}

QString stepError(int step) {
    QString text = QString::fromUtf8(sqlite3_errstr(step));
    if (step == SQLITE_READONLY) text += QStringLiteral(" (the file's page size differs from the live database's)");
    return text;
}

// Copies every page of `from` into `to` in one step, so the target sees either
// all of it or (on failure) none of it.
void copyPages(sqlite3 *to, sqlite3 *from) {
    sqlite3_backup *backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup) throw kesta::DatabaseError(sqliteMessage(to, sqlite3_errcode(to)));
    const int step = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE) throw kesta::DatabaseError(stepError(step));
    if (finish != SQLITE_OK) throw kesta::DatabaseError(sqliteMessage(to, finish));
}

OwnedHandle openFile(const QString &file, int flags) {
    OwnedHandle h;
    const int rc = sqlite3_open_v2(QFile::encodeName(file).constData(), &h.db, flags, nullptr);
    if (rc != SQLITE_OK) throw kesta::DatabaseError(sqliteMessage(h.db, rc));
    installBusyHandler(h.db);
    return h;
}

QString notOurs(const QString &file) {
    return QStringLiteral("\"%1\" is not a backup of this system's database").arg(file);
}

kesta::Exception notOursError(const QString &file, const QString &why) {
    return kesta::DatabaseError(notOurs(file) + QStringLiteral(": ") + why)
        .forOperator(QStringLiteral("“%1”不是本系统数据库的备份文件").arg(QDir::toNativeSeparators(file)));
}

kesta::Exception missingBackupError(const QString &file) {
    return kesta::DatabaseError(QStringLiteral("The backup file \"%1\" does not exist").arg(file))
        .forOperator(QStringLiteral("备份文件“%1”不存在").arg(QDir::toNativeSeparators(file)));
}

// Every page read and verified: "ok", or what is wrong.
QString integrityVerdict(sqlite3 *h) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(h, "PRAGMA integrity_check(1)", -1, &st, nullptr) != SQLITE_OK)
        return sqliteMessage(h, sqlite3_errcode(h));
    const int rc = sqlite3_step(st);
    const QString verdict = rc == SQLITE_ROW
                                ? QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)))
                                : sqliteMessage(h, rc);
    sqlite3_finalize(st);
    return verdict;
}

void checkTables(sqlite3 *h, const QString &file, const QStringList &tables) {
    QStringList missing = tables;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr) != SQLITE_OK)
        throw notOursError(file, sqliteMessage(h, sqlite3_errcode(h)));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const QString name = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        missing.removeIf([&](const QString &t) { return t.compare(name, Qt::CaseInsensitive) == 0; });
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw notOursError(file, sqliteMessage(h, rc));
    if (!missing.isEmpty())
        throw notOursError(file, QStringLiteral("missing tables ") + missing.join(QStringLiteral(", ")));
}

int pageCount(sqlite3 *h) {
    sqlite3_stmt *st = nullptr;
    int count = 0;
    if (sqlite3_prepare_v2(h, "PRAGMA page_count", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        count = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return count;
}

// The absolute name with its folder resolved (links followed); the file
// itself need not exist.
QString resolvedName(const QString &path) {
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (folder.isEmpty() ? info.absolutePath() : folder) + QLatin1Char('/') + info.fileName();
}

QString liveFileOf(sqlite3 *h) {
    const char *name = sqlite3_db_filename(h, "main");
    return name && *name ? QFile::decodeName(name) : QString();
}

const QString kPartialTag = QStringLiteral(".partial-");

} // namespace

bool isDatabaseOrCompanion(const QString &path, const QString &live) {
    if (live.isEmpty()) return false;
    struct stat target {};
    const bool exists = ::stat(QFile::encodeName(path).constData(), &target) == 0;
    const QString name = resolvedName(path);
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        const QString candidate = live + QLatin1String(suffix);
        struct stat st {};
        if (exists && ::stat(QFile::encodeName(candidate).constData(), &st) == 0 && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino)
            return true;
        if (name == resolvedName(candidate)) return true;
    }
    return false;
}

int removeLeftoverBackups(const QString &folder) {
    int removed = 0;
    const QDir dir(folder);
    for (const QString &entry : dir.entryList({QStringLiteral("*") + kPartialTag + QStringLiteral("*")}, QDir::Files)) {
        // "<name>.partial-<pid>" or "<name>.partial-<pid>-journal"
        QString tail = entry.mid(entry.lastIndexOf(kPartialTag) + kPartialTag.size());
        if (tail.endsWith(QLatin1String("-journal"))) tail.chop(8);
        bool number = false;
        const qint64 pid = tail.toLongLong(&number);
        if (!number || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) continue;
        // A process that still runs may be writing it (EPERM: someone else's).
        if (pid_t(pid) != ::getpid() && (::kill(pid_t(pid), 0) == 0 || errno == EPERM)) continue;
        const QByteArray path = QFile::encodeName(dir.filePath(entry));
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (::unlink(path.constData()) == 0) ++removed;
    }
    return removed;
}

void backupSqlite(const QSqlDatabase &source, const QString &target) {
    sqlite3 *from = requireHandle(source);
    const QFileInfo info(target);
    if (!info.absoluteDir().exists())
        throw kesta::DatabaseError(QStringLiteral("The backup folder \"%1\" does not exist").arg(info.absolutePath()))
            .forOperator(QStringLiteral("备份文件夹“%1”不存在").arg(QDir::toNativeSeparators(info.absolutePath())));
    // The copy takes the target's name by a rename: over the live file (or its
    // WAL) every connection would go on writing into a file nobody can find.
    if (isDatabaseOrCompanion(target, liveFileOf(from)))
        throw kesta::DatabaseError(QStringLiteral("\"%1\" is a file of the live database").arg(target))
            .forOperator(
                QStringLiteral("“%1”是正在使用的数据库的文件，不能用作备份文件").arg(QDir::toNativeSeparators(target)));
    // What interrupted backups left in this folder goes first.
    removeLeftoverBackups(info.absolutePath());
    // The copy grows beside the target and takes its name only when complete: a
    // failed backup never leaves a half-written file under the day's name.
    const QString partial = info.absoluteFilePath() + QStringLiteral(".partial-%1").arg(::getpid());
    const QByteArray partialName = QFile::encodeName(partial);
    ::unlink(partialName.constData());
    const int fd = ::open(partialName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw kesta::DatabaseError(QStringLiteral("Cannot create the backup file \"%1\": %2")
                                       .arg(target, QString::fromLocal8Bit(::strerror(errno))))
            .forOperator(QStringLiteral("无法创建备份文件“%1”").arg(QDir::toNativeSeparators(target)));
    ::close(fd);
    try {
        {
            OwnedHandle to = openFile(partial, SQLITE_OPEN_READWRITE);
            copyPages(to.db, from);
            // A backup is a single file: it is not left in the live database's WAL mode.
            execOn(to.db, "PRAGMA journal_mode=DELETE");
        }
        if (::rename(partialName.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0)
            throw kesta::DatabaseError(QStringLiteral("Cannot write the backup file \"%1\": %2")
                                           .arg(target, QString::fromLocal8Bit(::strerror(errno))))
                .forOperator(QStringLiteral("无法写入备份文件“%1”").arg(QDir::toNativeSeparators(target)));
    } catch (...) {
        ::unlink(partialName.constData());
        ::unlink((partialName + "-journal").constData());
        throw;
    }
    // A quiet moment (the callers stop the service meanwhile) to cut the live
    // log back.
    checkpointSoon(source);
}

void checkSqliteBackup(const QString &file, const QStringList &tables) {
    if (!QFileInfo(file).isFile()) throw missingBackupError(file);
    OwnedHandle h = openFile(file, SQLITE_OPEN_READONLY);
    checkTables(h.db, file, tables);
    const QString verdict = integrityVerdict(h.db);
    if (verdict != QLatin1String("ok")) throw notOursError(file, verdict);
}

void restoreSqlite(const QSqlDatabase &live, const QString &file, const QStringList &tables) {
    sqlite3 *to = requireHandle(live);
    if (!QFileInfo(file).isFile()) throw missingBackupError(file);
    // Read through a connection of its own, a file of the live database would
    // be opened and closed beside the live connections, which drops their locks.
    if (isDatabaseOrCompanion(file, liveFileOf(to)))
        throw kesta::DatabaseError(QStringLiteral("\"%1\" is a file of the live database").arg(file))
            .forOperator(
                QStringLiteral("“%1”是正在使用的数据库本身，不能用来还原").arg(QDir::toNativeSeparators(file)));

    OwnedHandle from = openFile(file, SQLITE_OPEN_READONLY);
    // The read transaction lasts until the copy is done: no writer can change the
    // file meanwhile, so the pages checked are the pages copied.
    execOn(from.db, "BEGIN");
    checkTables(from.db, file, tables);
    // The full check reads every page, as the copy does: it runs beside the copy
    // on a connection of its own, and the copy commits only on its verdict.
    std::future<QString> verdict = std::async(std::launch::async, [file] {
        try {
            OwnedHandle checker = openFile(file, SQLITE_OPEN_READONLY);
            return integrityVerdict(checker.db);
        } catch (const std::exception &e) {
            return kesta::messageOf(e);
        }
    });
    const int pages = pageCount(from.db);

    sqlite3_backup *backup = sqlite3_backup_init(to, "main", from.db, "main");
    if (!backup) throw kesta::DatabaseError(sqliteMessage(to, sqlite3_errcode(to)));
    // All pages but the last; the live database's write transaction stays open.
    int step = sqlite3_backup_step(backup, qMax(pages - 1, 0));
    const QString checked = verdict.get();
    if (step == SQLITE_OK && checked == QLatin1String("ok")) step = sqlite3_backup_step(backup, -1);
    // Finishing before the last step rolls the live database back.
    const int finish = sqlite3_backup_finish(backup);
    if (checked != QLatin1String("ok")) throw notOursError(file, checked);
    if (step != SQLITE_DONE) throw kesta::DatabaseError(stepError(step));
    if (finish != SQLITE_OK) throw kesta::DatabaseError(sqliteMessage(to, finish));
    execOn(from.db, "COMMIT");
    // The log now holds every page of the database, and the backup API's
    // commit passes no commit hook: the checkpointer is told.
    checkpointSoon(live);
}

QString sqlServerQuotedName(const QString &name) {
    QString quoted = name;
    quoted.replace(QLatin1Char(']'), QStringLiteral("]]"));
    return QLatin1Char('[') + quoted + QLatin1Char(']');
}

QString sqlServerBackupStatement(const QString &database) {
    return QStringLiteral("BACKUP DATABASE ") + sqlServerQuotedName(database) + QStringLiteral(" to disk=? ");
}

QStringList sqlServerRestoreLines(const QString &database) {
    const QString name = sqlServerQuotedName(database);
    return {QStringLiteral("use master alter database ") + name +
                QStringLiteral(" set offline WITH ROLLBACK IMMEDIATE "),
            QStringLiteral("restore database ") + name + QStringLiteral(" from disk=? with REPLACE"),
            QStringLiteral("alter database ") + name + QStringLiteral(" set online with rollback immediate")};
}

void makeOwnerOnlyFolder(const QString &folder) {
    const QByteArray name = QFile::encodeName(folder);
    struct stat st {};
    if (::lstat(name.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
            ::chmod(name.constData(), st.st_mode & 0700);
        return;
    }
    QDir().mkpath(QFileInfo(folder).absolutePath());
    ::mkdir(name.constData(), 0700);
}

bool makeOwnerOnlyFile(const QString &file, QString *error) {
    const QByteArray name = QFile::encodeName(file);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        // A new file, made before any connection has it open: nobody's locks
        // hang on it yet, so closing this descriptor costs nothing.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EEXIST) {
            if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
    }
    keepOwnerOnlyFile(file);
    return false;
}

void keepOwnerOnlyFile(const QString &file) {
    const QByteArray name = QFile::encodeName(file);
    struct stat st {};
    // An existing file is never opened here: closing any descriptor of a
    // database file drops every lock this process holds on it, and another
    // process's SQLite then takes itself for the last user and removes the WAL
    // under our connections. Its mode and its companions' are changed by name.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        const QByteArray path = name + suffix;
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
            (st.st_mode & 077) != 0)
            ::chmod(path.constData(), st.st_mode & 0700);
    }
}

} // namespace db
