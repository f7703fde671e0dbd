#pragma once
// Running one statement with the error raised the way the rest of the program
// expects it: kesta::Exception (EDatabaseError) carrying the driver's text.
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

namespace db {

class Connection;

// The program's own statements name their tables in SQLite's schema of the
// database file ("main.orders"), so that no object of a connection's temporary
// schema can stand in for them. SQL Server has no such schema (its tables live
// in the login's default one): there the "main." qualifiers outside quoted
// text are dropped. exec() and PreparedWrite apply this; other runners of the
// program's own statements call it.
QString ownStatement(const QSqlDatabase &db, const QString &sql);

// Runs sql on the calling thread's connection (Connection::forThisThread), the
// values bound in order to its '?' markers; with no values the text runs as it
// is. The query comes back forward-only, positioned before its first row.
QSqlQuery exec(Connection &connection, const QString &sql, const QVariantList &values = {});

// The same on a connection at hand, which must belong to the calling thread.
QSqlQuery exec(const QSqlDatabase &db, const QString &sql, const QVariantList &values = {});

// The driver's text of an error: the database's own message when it gave one.
// Connection::errorText also blanks out the password.
QString errorText(const QSqlError &e);

} // namespace db
