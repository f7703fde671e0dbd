#pragma once
// A named database connection in place of the UniDAC/ADO connection components:
// provider, server, database, user and password, opened on demand. The open
// connections themselves belong to the database's pool (ConnectionPool.h): a
// thread works on the one it holds of the pool (see forThisThread), so however
// many Connection objects name a database, it has a bounded number open.
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <functional>
#include <mutex>

namespace db {

inline const QString kProviderSqlite = QStringLiteral("SQLite");
inline const QString kProviderSqlServer = QStringLiteral("SQL Server");

struct ConnectionSettings {
    QString provider = kProviderSqlServer; // the only provider the configuration knew of old
    QString server;                        // SQL Server: "host" or "host,port"; SQLite: folder
    QString database;                      // SQL Server: database; SQLite: file stem (".db" added)
    QString username;
    QString password;
};

class Connection {
public:
    explicit Connection(QString name);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const QString &name() const { return name_; }

    ConnectionSettings settings() const;
    void setSettings(const ConnectionSettings &s); // closes the connection first

    // Opens with the current settings (takes the calling thread's connection of
    // the pool); raises kesta::Exception (EDatabaseError) with the driver's text
    // when it cannot. A SQLite database is opened only when its file exists
    // (one that is empty is filled with the schema of sqliteDefaults()):
    // opening never makes a database, createSqliteDatabase() does.
    void open();
    // Gives the calling thread's connection back to the pool.
    void close();
    bool connected() const;

    // The calling thread's connection of the pool (taken on first use). Always
    // open when it returns; raises like open() otherwise.
    QSqlDatabase forThisThread();

    // The driver's text of an error, without the password.
    QString errorText(const QSqlError &e) const;
    // Any text with the password blanked out, for messages that quote driver output.
    QString withoutSecrets(QString text) const;

    // The SQLite file the settings name, as an absolute path (empty for SQL Server).
    static QString sqliteFile(const ConnectionSettings &s);
    // Makes the SQLite database the settings name when its file does not
    // exist: the file, private to its owner, filled with the schema of
    // sqliteDefaults(); the per-user folder too when it is the one named. A
    // configured folder must exist. True when it made the database; false when
    // the file was there (left as it is) or the settings are not SQLite's.
    // Raises like open(); a database it could not fill is removed again.
    static bool createSqliteDatabase(const ConnectionSettings &s);
    // The ODBC connection string for SQL Server through FreeTDS. It holds the
    // password: never log or show it.
    static QString sqlServerConnectString(const ConnectionSettings &s);

    // Opens a new connection registered under connectionName; raises like open().
    static QSqlDatabase openNew(const QString &connectionName, const ConnectionSettings &s, int loginTimeout);

private:
    QString name_;
    mutable std::mutex mutex_;
    ConnectionSettings settings_;
    bool open_ = false;
    // Seconds a SQL Server login may take before it fails.
    static constexpr int kLoginTimeoutSeconds = 15;
};

// What a new SQLite database is filled with, and the folder that holds SQLite
// databases when the settings name none. The program hands them in once at
// start-up, before it opens a database: the platform knows no schema and no
// folder of its own.
struct SqliteDefaults {
    // The folder, asked at each open (it follows the user's home folder); made
    // private to its owner when a database is opened in it.
    std::function<QString()> folder;
    QString schema; // statements separated as SqlScript.h splits them
};
void setSqliteDefaults(const SqliteDefaults &defaults);
SqliteDefaults sqliteDefaults();

} // namespace db
