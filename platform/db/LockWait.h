#pragma once
// How every SQLite connection of the program waits for a lock another
// connection holds: in short, growing sleeps (waking at once when a connection
// of this process commits on the same database) until the deadline of the
// statement that waits, the client's under a ClientStatementGuard, the
// program's own otherwise (ClientStatement.h). Only then does it fail with
// "database is locked", the deadline named in the message. A fixed timeout
// failed agents' writes while others' large transactions committed one after
// the other. While the log of the database is far past its bound, a writer
// first waits a bounded moment for its checkpointer (WalCheckpointer.h).
struct sqlite3;

namespace db {

// Replaces the busy timeout Qt's driver sets when it opens a connection.
void installBusyHandler(sqlite3 *db);

// Lock waits the process's statements have begun so far: a test waits until a
// write it sent is waiting.
long long lockWaitsBegun();

} // namespace db
