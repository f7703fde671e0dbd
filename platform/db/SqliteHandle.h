#pragma once
// The native SQLite handle behind a Qt connection, for what Qt Sql does not
// offer: the backup API, the authorizer, prepared bulk inserts, the busy
// handler, the hooks that keep the write-ahead log small.
#include <QSqlDatabase>

struct sqlite3;
struct sqlite3_stmt;
class QSqlQuery;

namespace db {

// Null when the connection is closed or not SQLite.
sqlite3 *sqliteHandle(const QSqlDatabase &db);
// The same for the connection of a query, and the query's prepared statement
// (null before it is prepared, once Qt has finalized it, or not SQLite).
sqlite3 *sqliteHandle(const QSqlQuery &q);
sqlite3_stmt *sqliteStatement(const QSqlQuery &q);

} // namespace db
