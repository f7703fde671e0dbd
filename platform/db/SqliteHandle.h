#pragma once
// The native SQLite handle behind a Qt connection, for what Qt Sql does not
// offer: the backup API, the authorizer, prepared bulk inserts, the bound on
// the write-ahead log.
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

// The write-ahead log keeps the size of the largest write it ever took unless
// it is cut back: every connection cuts it to this at the first commit after
// a complete checkpoint (journal_size_limit), and at once after a commit that
// grew it past this when no reader holds it (see installWalBound).
inline constexpr qint64 kWalSizeLimit = 16 << 20;

// Sets the bound on a new connection: journal_size_limit, and a commit hook
// that checkpoints as SQLite's automatic checkpoint does and, after a commit
// that grew the log past the bound, tries a truncating checkpoint that waits
// for nobody.
void installWalBound(sqlite3 *db);

// A truncating checkpoint of the connection's database: the log is copied back
// and cut to nothing. `wait` waits (the busy timeout) for readers and writers
// of other connections; without it a database in use is left as it is (the
// bound cuts the log later; the connection's busy handler is then put back,
// LockWait.h). True when the log was cut. Not SQLite: false.
bool truncateWal(const QSqlDatabase &db, bool wait);

} // namespace db
