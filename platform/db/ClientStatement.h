#pragma once
// Statements that a client composes run inside a fence on the embedded
// database: SQLite's authorizer refuses what reaches beyond the database
// (ATTACH and DETACH, VACUUM, writing PRAGMAs, extension loading, writes to
// SQLite's own tables), and a progress handler interrupts a statement that
// runs past the deadline. Reads and writes of the system's own tables stay
// allowed. On other databases the guard does nothing.
#include "platform/db/SqliteHandle.h"

#include <QSqlDatabase>

#include <chrono>

struct sqlite3;

namespace db {

// The deadline of one client statement (default 30 s); process-wide.
void setClientStatementDeadline(std::chrono::milliseconds d);
std::chrono::milliseconds clientStatementDeadline();

// Holds the fence on one connection of the calling thread for its lifetime,
// covering the statement's preparation and every row read while it stands.
// A guard made while another one already fences the same connection on this
// thread does nothing, so calls may nest.
class ClientStatementGuard {
public:
    explicit ClientStatementGuard(const QSqlDatabase &db);
    ~ClientStatementGuard();
    ClientStatementGuard(const ClientStatementGuard &) = delete;
    ClientStatementGuard &operator=(const ClientStatementGuard &) = delete;

    // True when the deadline ended a statement under this guard.
    bool timedOut() const { return timedOut_; }

private:
    static int authorize(void *self, int action, const char *a, const char *b, const char *dbName,
                         const char *trigger);
    static int progress(void *self);

    ::sqlite3 *handle_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    bool timedOut_ = false;
};

} // namespace db
