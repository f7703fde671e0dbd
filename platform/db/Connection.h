#pragma once
// A named database connection in place of the UniDAC/ADO connection components:
// provider, server, database, user and password, opened on demand. Qt Sql ties a
// connection to the thread that made it, so every other thread works on its own
// clone (see forThisThread).
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <cstdint>
#include <mutex>
#include <thread>

namespace db {

inline const QString kProviderSqlite = QStringLiteral("SQLite");
inline const QString kProviderSqlServer = QStringLiteral("SQL Server");

struct ConnectionSettings {
    QString provider = kProviderSqlServer;  // the only provider the configuration knew of old
    QString server;                          // SQL Server: "host" or "host,port"; SQLite: folder
    QString database;                        // SQL Server: database; SQLite: file stem (".db" added)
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
    void setSettings(const ConnectionSettings &s);   // closes the connection first

    // Opens with the current settings; raises kesta::Exception (EDatabaseError)
    // with the driver's text when it cannot. A missing SQLite database is created
    // with the schema.
    void open();
    // Closes the connection of the opening thread at once; clones of other threads
    // are closed and reopened on their thread's next forThisThread().
    void close();
    bool connected() const;

    // The connection for the calling thread: the connection itself on the thread
    // that opened it, a per-thread clone elsewhere (opened on first use). Always
    // open when it returns; raises like open() otherwise. Clones are reopened
    // after a settings change or close(), and removed when their thread ends.
    QSqlDatabase forThisThread();

    // Seconds a SQL Server login may take before it fails (default 15).
    int loginTimeout() const;
    void setLoginTimeout(int seconds);

    // Bumped on every settings change and close(); a clone of an older one is stale.
    unsigned generation() const;

    // The driver's text of an error, without the password.
    QString errorText(const QSqlError &e) const;
    // Any text with the password blanked out, for messages that quote driver output.
    QString withoutSecrets(QString text) const;

    // The SQLite file the settings name (empty for SQL Server).
    static QString sqliteFile(const ConnectionSettings &s);
    // The ODBC connection string for SQL Server through FreeTDS. It holds the
    // password: never log or show it.
    static QString sqlServerConnectString(const ConnectionSettings &s);

private:
    QSqlDatabase openNew(const QString &connectionName, const ConnectionSettings &s,
                         int loginTimeout) const;
    void closeBaseLocked();

    QString name_;
    mutable std::mutex mutex_;
    ConnectionSettings settings_;
    bool open_ = false;
    unsigned generation_ = 0;   // bumped on every settings change, so clones reopen
    std::uint64_t serial_;      // tells this connection's clones from those of others
    std::thread::id owner_;     // the thread that opened the connection itself
    int loginTimeout_ = 15;
};

// The per-user folder that holds SQLite databases when no folder is configured.
QString defaultSqliteFolder();

} // namespace db
