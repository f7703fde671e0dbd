#pragma once
// SQLite's heap, bounded without a process-wide lock. SQLite's own bound (its
// hard heap limit) needs its memory statistics, and those take one mutex of
// the whole process on every allocation and every free: with several
// connections at work, the threads queue on it. So the statistics are off and
// SQLite allocates through methods of ours that count the bytes it holds with
// one atomic counter and refuse an allocation past the bound: the statement
// that needed it fails with "out of memory", as under SQLite's own limit.
// The bound is set with setDatabaseHeapLimit (ClientStatement.h).
#include <QtGlobal>

namespace db {

// Puts these settings in force. They must precede SQLite's initialization, so
// this runs as the program starts and again, doing nothing, before every
// connection is opened. Should SQLite have been initialized before (by a
// library of its own), SQLite's own statistics and hard heap limit keep the
// bound instead.
void configureSqliteMemory();

// Whether the bound is kept by the counting allocator (true) or, in the case
// above, by SQLite's own hard heap limit.
bool sqliteMemoryCounted();

// The bytes SQLite holds now, as the allocator counts them (SQLite's own
// figure when it keeps the bound itself).
qint64 databaseHeapUsed();

} // namespace db
