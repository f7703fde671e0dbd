#include "platform/db/Connection.h"

#include "platform/Exception.h"
#include "platform/db/Backup.h" // owner-only database files
#include "platform/db/ConnectionPool.h"
#include "platform/db/LockWait.h"
#include "platform/db/Query.h"
#include "platform/db/SqlScript.h"
#include "platform/db/SqliteHandle.h"
#include "platform/db/SqliteMemory.h"
#include "platform/db/WalCheckpointer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QStringList>
#include <QThreadStorage>
#include <QUrl>

namespace db {

namespace {

// Creating a missing SQLite file and filling it with the schema must not race
// with a second thread of this process doing the same.
std::mutex g_createMutex;

bool isSqlite(const QString &provider) { return provider.trimmed().compare(kProviderSqlite, Qt::CaseInsensitive) == 0; }

bool isSqlServer(const QString &provider) {
    const QString p = provider.trimmed();
    return p.isEmpty() || p.compare(kProviderSqlServer, Qt::CaseInsensitive) == 0;
}

// Short passwords would blank out ordinary words of a message.
QString scrub(QString text, const QString &password) {
    if (password.size() >= 3) text.replace(password, QStringLiteral("***"));
    return text;
}

// An ODBC attribute value, in braces when it holds anything the parser would
// take for syntax.
QString odbcValue(const QString &v) {
    static const QString special = QStringLiteral(";{}=");
    bool quote = v != v.trimmed();
    for (QChar c : v)
        if (special.contains(c)) quote = true;
    if (!quote) return v;
    QString escaped = v;
    escaped.replace(QLatin1Char('}'), QStringLiteral("}}"));
    return QLatin1Char('{') + escaped + QLatin1Char('}');
}

std::mutex g_defaultsMutex;
SqliteDefaults g_defaults;

QString sqliteFolder(const ConnectionSettings &s) {
    QString folder = s.server.trimmed();
    if (folder.isEmpty()) {
        const SqliteDefaults defaults = sqliteDefaults();
        folder = defaults.folder ? defaults.folder() : QString();
        if (folder.isEmpty()) return folder;
    }
    // A relative folder is the working folder's, as SQLite takes it: messages
    // and questions name the file where it really is.
    return QDir::cleanPath(QDir::isAbsolutePath(folder) ? folder : QDir::current().absoluteFilePath(folder));
}

// The file the settings name, checked as far as opening (create false) or
// making (true) it needs: a configured folder must exist; the per-user folder
// is ours, made with its first database and kept private; an open needs the
// file itself.
QString checkedSqliteFile(const ConnectionSettings &s, bool create) {
    const QString folder = sqliteFolder(s);
    const bool perUser = s.server.trimmed().isEmpty();
    if (perUser && folder.isEmpty()) throw kesta::DatabaseError(QStringLiteral("No database folder is set"));
    if (perUser && (create || QFileInfo(folder).isDir())) makeOwnerOnlyFolder(folder);
    if ((!perUser || create) && !QFileInfo(folder).isDir())
        throw kesta::DatabaseError(QStringLiteral("The database folder \"%1\" does not exist").arg(folder))
            .forOperator(QStringLiteral("数据库文件夹“%1”不存在").arg(QDir::toNativeSeparators(folder)));
    if (s.database.trimmed().isEmpty())
        throw kesta::DatabaseError(QStringLiteral("No database name is set"))
            .forOperator(QStringLiteral("没有设置数据库名称"));
    const QString file = Connection::sqliteFile(s);
    if (!create && !QFileInfo::exists(file))
        throw kesta::DatabaseError(QStringLiteral("The database file \"%1\" does not exist").arg(file))
            .forOperator(QStringLiteral("数据库文件“%1”不存在").arg(QDir::toNativeSeparators(file)));
    return file;
}

// SQLite's name for the file opened for reading and writing only: where the
// file is not (gone since it was looked at), the open fails instead of making
// a new, empty database.
QString existingFileUri(const QString &file) {
    return QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw");
}

void removeSqliteFiles(const QString &file) {
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(file + suffix);
}

} // namespace

void setSqliteDefaults(const SqliteDefaults &defaults) {
    std::lock_guard lock(g_defaultsMutex);
    g_defaults = defaults;
}

SqliteDefaults sqliteDefaults() {
    std::lock_guard lock(g_defaultsMutex);
    return g_defaults;
}

Connection::Connection(QString name) : name_(std::move(name)) {}

Connection::~Connection() = default;

ConnectionSettings Connection::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void Connection::setSettings(const ConnectionSettings &s) {
    std::lock_guard lock(mutex_);
    if (open_) ConnectionPool::giveBack(settings_);
    open_ = false;
    settings_ = s;
}

bool Connection::connected() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void Connection::open() {
    std::unique_lock lock(mutex_);
    const ConnectionSettings s = settings_;
    open_ = false;
    lock.unlock();
    ConnectionPool::lease(s, kLoginTimeoutSeconds);
    lock.lock();
    open_ = true;
}

void Connection::close() {
    std::unique_lock lock(mutex_);
    const ConnectionSettings s = settings_;
    open_ = false;
    lock.unlock();
    ConnectionPool::giveBack(s);
}

QSqlDatabase Connection::forThisThread() {
    std::unique_lock lock(mutex_);
    const ConnectionSettings s = settings_;
    lock.unlock();
    return ConnectionPool::lease(s, kLoginTimeoutSeconds);
}

QString Connection::errorText(const QSqlError &e) const { return withoutSecrets(db::errorText(e)); }

QString Connection::withoutSecrets(QString text) const {
    std::lock_guard lock(mutex_);
    return scrub(std::move(text), settings_.password);
}

QString Connection::sqliteFile(const ConnectionSettings &s) {
    if (!isSqlite(s.provider)) return {};
    return sqliteFolder(s) + QLatin1Char('/') + s.database.trimmed() + QStringLiteral(".db");
}

QString Connection::sqlServerConnectString(const ConnectionSettings &s) {
    QString host = s.server.trimmed();
    QString port;
    const qsizetype comma = host.lastIndexOf(QLatin1Char(','));
    if (comma >= 0) {
        port = host.mid(comma + 1).trimmed();
        host = host.left(comma).trimmed();
    }
    QStringList parts{QStringLiteral("DRIVER={FreeTDS}"), QStringLiteral("SERVER=") + odbcValue(host)};
    if (!port.isEmpty()) parts << QStringLiteral("PORT=") + odbcValue(port);
    parts << QStringLiteral("DATABASE=") + odbcValue(s.database.trimmed());
    if (!s.username.isEmpty()) {
        parts << QStringLiteral("UID=") + odbcValue(s.username);
        parts << QStringLiteral("PWD=") + odbcValue(s.password);
    }
    parts << QStringLiteral("TDS_Version=7.4") << QStringLiteral("ClientCharset=UTF-8");
    return parts.join(QLatin1Char(';'));
}

namespace {

// Opens the SQLite file, which exists, under connectionName; an empty one is
// filled with the schema. The caller holds g_createMutex.
QSqlDatabase openSqlite(const QString &connectionName, const ConnectionSettings &s, const QString &file) {
    // Every failure leaves no half-registered connection behind.
    auto fail = [&](QSqlDatabase &db, const QString &text) -> kesta::Exception {
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connectionName);
        return kesta::DatabaseError(scrub(text, s.password));
    };
    const bool fresh = QFileInfo(file).size() == 0;
    keepOwnerOnlyFile(file); // it holds agents' passwords; never opened here
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(existingFileUri(file));
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI"));
    if (!db.open()) throw fail(db, db::errorText(db.lastError()));
    // In place of the driver's fixed busy timeout, from the first statement on.
    installBusyHandler(sqliteHandle(db));

    QString error;
    {
        QSqlQuery q(db);
        // WAL lets readers go on while another connection writes. Reading
        // through a map of the file spares a copy and a system call per page,
        // and every connection of the pool shares the same pages.
        for (const char *pragma :
             {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=OFF", "PRAGMA mmap_size=268435456"}) {
            if (!q.exec(QString::fromLatin1(pragma))) {
                error = db::errorText(q.lastError());
                break;
            }
        }
        // The log is copied back and cut by the database's checkpointer.
        if (error.isEmpty()) installWalBound(sqliteHandle(db));
        if (error.isEmpty() && fresh) {
            if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) error = db::errorText(q.lastError());
            if (error.isEmpty()) {
                for (const QString &statement : splitSqlScript(sqliteDefaults().schema)) {
                    if (!q.exec(statement)) {
                        error = db::errorText(q.lastError());
                        break;
                    }
                }
            }
            if (error.isEmpty() && !q.exec(QStringLiteral("COMMIT"))) error = db::errorText(q.lastError());
            if (!error.isEmpty()) q.exec(QStringLiteral("ROLLBACK"));
        }
    }
    if (!error.isEmpty()) {
        db.close();
        throw fail(db, error);
    }
    return db;
}

} // namespace

bool Connection::createSqliteDatabase(const ConnectionSettings &s) {
    if (!isSqlite(s.provider)) return false;
    const QString file = checkedSqliteFile(s, true);
    configureSqliteMemory(); // before SQLite's first connection initializes it
    std::lock_guard create(g_createMutex);
    QString error;
    // Made empty and private before any connection opens it.
    if (!makeOwnerOnlyFile(file, &error)) {
        if (error.isEmpty()) return false;
        throw kesta::DatabaseError(QStringLiteral("The database file \"%1\" cannot be created: %2").arg(file, error))
            .forOperator(QStringLiteral("无法创建数据库文件“%1”：%2").arg(QDir::toNativeSeparators(file), error));
    }
    const QString name = QStringLiteral("createSqliteDatabase");
    try {
        QSqlDatabase db = openSqlite(name, s, file);
        db.close();
    } catch (...) {
        // A file we made and could not fill goes, so that nothing takes it for
        // a database and the next try starts over.
        removeSqliteFiles(file);
        throw;
    }
    QSqlDatabase::removeDatabase(name);
    return true;
}

QSqlDatabase Connection::openNew(const QString &connectionName, const ConnectionSettings &s, int loginTimeout) {
    // Every failure leaves no half-registered connection behind.
    auto fail = [&](QSqlDatabase &db, const QString &text) -> kesta::Exception {
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connectionName);
        return kesta::DatabaseError(scrub(text, s.password));
    };

    if (isSqlite(s.provider)) {
        const QString file = checkedSqliteFile(s, false);
        configureSqliteMemory(); // before SQLite's first connection initializes it
        std::lock_guard create(g_createMutex);
        return openSqlite(connectionName, s, file);
    }

    if (isSqlServer(s.provider)) {
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QODBC")))
            throw kesta::DatabaseError(
                QStringLiteral("The SQL Server driver is not installed (Qt ODBC driver missing)"))
                .forOperator(QStringLiteral("没有安装 SQL Server 数据库驱动程序"));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), connectionName);
        db.setDatabaseName(sqlServerConnectString(s));
        db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(loginTimeout));
        if (!db.open()) throw fail(db, db::errorText(db.lastError()));
        return db;
    }

    throw kesta::DatabaseError(QStringLiteral("Unknown database provider \"%1\"").arg(s.provider))
        .forOperator(QStringLiteral("未知的数据库类型“%1”").arg(s.provider));
}

} // namespace db
