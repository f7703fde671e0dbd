#pragma once
// The native SQLite handle behind a Qt connection, for what Qt Sql does not
// offer: the backup API, the authorizer, prepared bulk inserts.
#include <QSqlDatabase>

struct sqlite3;

namespace db {

// Null when the connection is closed or not SQLite.
sqlite3 *sqliteHandle(const QSqlDatabase &db);

} // namespace db
