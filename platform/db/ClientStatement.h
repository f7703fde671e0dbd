#pragma once
// Statements that a client composes run inside a fence on the embedded
// database, as SQLite's advice on untrusted SQL has it:
// - every connection runs in defensive mode, with trusted_schema off, without
//   the two-argument fts3_tokenizer() and without extension loading;
// - SQLite's authorizer refuses what reaches beyond the database (ATTACH and
//   DETACH, VACUUM, writing PRAGMAs, extension loading, fts3_tokenizer, writes
//   to SQLite's own tables, the raw pages and their statistics), what would
//   outlive the call (temporary tables, views, indexes and triggers, virtual
//   tables, triggers), and hides the columns the program names: a statement
//   that only reads sees them as NULL, one that writes may not read them at
//   all (see prepareStatement);
// - SQLite's limits are lowered for the call, and SQLite's heap is bounded;
// - a progress handler interrupts a statement that runs past the deadline;
// - a statement that writes runs in a transaction that stands only once the
//   call's answer is whole (commit), so a refused answer leaves nothing;
// - a connection that ran a client's statement goes back to its pool only in
//   the state it was taken in (no transaction left open, nothing in its
//   temporary schema, limits and handlers back), or is closed.
// Reads and writes of the system's own tables stay allowed. The program's own
// statements run under a deadline of their own. On other databases all of
// this does nothing.
#include "platform/db/SqliteHandle.h"

#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <chrono>
#include <memory>

struct sqlite3;

namespace db {

// The clock the deadlines and the long time are counted on: the steady clock
// unless set (null sets it back); process-wide. Tests set one that moves as
// they say, so a deadline passes whatever the speed of the machine.
using StatementClock = std::chrono::steady_clock::time_point (*)();
void setStatementClock(StatementClock now);
std::chrono::steady_clock::time_point statementClockNow();

// The deadline of one client statement (default 30 s); process-wide.
void setClientStatementDeadline(std::chrono::milliseconds d);
std::chrono::milliseconds clientStatementDeadline();

// The deadline of each of the program's own statements, counted from the
// statement's first step (default 30 s); process-wide.
void setOwnStatementDeadline(std::chrono::milliseconds d);
std::chrono::milliseconds ownStatementDeadline();

// However many client statements run long, part of the pool stays for those
// that end quickly: a statement running past the long time (default 1 s)
// takes a place in the long-running share (default: a third of the pool's
// connections), and while every place is taken a statement is interrupted
// once it has run a quarter of the long time. Process-wide.
void setLongStatementTime(std::chrono::milliseconds d);
std::chrono::milliseconds longStatementTime();
void setLongStatementShare(int n); // 0: a third of the pool
int longStatementShare();
int longStatementsRunning();

// The text a refusal of a client's call ends with when the write it made was
// undone with it.
QString nothingChanged(const QString &message);

// Whether the calling thread's client statement may take a large block of
// memory: not once it must stop (its deadline, the long-running share).
// Asked by SQLite's allocator (SqliteMemory.cpp).
bool largeAllocationAllowed();
// The reason to report for SQLite's error text when the fence stopped the
// statement (an interruption, or memory refused to a statement that had to
// stop); empty otherwise.
QString stoppedText(const QString &sqliteText);

// Why the fence last interrupted a statement of the calling thread (past its
// deadline, or beside too many long ones), as a message that names the
// setting; empty when none was since the thread's last statement began.
QString interruptionReason();

// Where a lock wait of the statement running on a connection stands against
// that statement's deadline (a client's under a guard, the program's own
// otherwise, on the statement clock): Passed once reached, and then
// interruptionReason() says the lock was held past it, naming it; Unknown on a
// connection the fence never secured. The busy handler asks (LockWait.h).
enum class LockDeadline { Unknown, Waiting, Passed };
LockDeadline lockDeadline(sqlite3 *db);

// A column that client statements read as NULL wherever they name it (result,
// condition, expression); writing it stays allowed. A table that holds one
// cannot be altered by a client (a renamed column or table would no longer be
// hidden). Names compare without regard to case.
struct HiddenColumn {
    QString table;
    QString column;
};
void setHiddenColumns(const QList<HiddenColumn> &columns);

// The most memory SQLite may hold over the whole process: 512 MiB unless set;
// 0 lifts it. In force from the start (SqliteMemory.h tells how it is kept).
void setDatabaseHeapLimit(qint64 bytes);
qint64 databaseHeapLimit(); // the setting

// Puts the settings that hold for every statement in force on a SQLite
// connection (see above) and the deadline of the program's own statements.
// The pool does it for every connection it opens; a guard does it too.
void secureConnection(const QSqlDatabase &db);
// Drops what was kept for the connection; call before it is closed.
void forgetConnection(const QSqlDatabase &db);
// Whether the connection may serve its next user: true unless a client's
// statement ran on it and left a state behind that cannot be undone here (a
// transaction it cannot roll back, temporary objects, a guard still standing).
bool readyForReuse(const QSqlDatabase &db);

// Prepares sql on q, as QSqlQuery::prepare does. Under a guard of the calling
// thread, a statement that writes (DML, RETURNING included, and every CREATE)
// and reads a hidden column is refused: SQLite applies the authorizer's NULL
// neither to RETURNING nor to the rows an index or a copy is built from, so
// the value would be handed out or a broken index written. Whether it writes
// is the prepared statement's own answer (sqlite3_stmt_readonly); a view's
// body is read when the view is made. A refusal raises kesta::Exception
// (EDatabaseError) and leaves q unprepared. Every client statement must be
// prepared through here: under a guard, a hidden column that a statement
// prepared any other way reads is refused outright.
bool prepareStatement(QSqlQuery &q, const QString &sql);

// What a statement prepared now on db is checked under: null outside a guard
// of the calling thread; under one, the columns it hides. A prepared statement
// may be run again without the check (the statement cache does) only where
// this is the same as when it was prepared and checked.
std::shared_ptr<const void> statementFence(const QSqlDatabase &db);

// Holds the fence on one connection of the calling thread for its lifetime,
// covering the statement's preparation and every row read while it stands.
// A guard made while another one already fences the same connection does
// nothing, so calls may nest.
class ClientStatementGuard {
public:
    explicit ClientStatementGuard(const QSqlDatabase &db);
    ~ClientStatementGuard();
    ClientStatementGuard(const ClientStatementGuard &) = delete;
    ClientStatementGuard &operator=(const ClientStatementGuard &) = delete;

    // True when the deadline ended a statement under this guard.
    bool timedOut() const { return timedOut_; }

    // What a client's statement writes is kept only by commit(), called once
    // the call's answer is built whole (and charged); a guard that goes
    // without it undoes the write. A guard nested in another leaves this to
    // the outer one. Raises when the commit fails (nothing stays then).
    void commit();
    // Whether the guard holds a write that will be undone unless committed:
    // an error raised now may say that nothing was changed.
    bool holdsWrite() const;

    struct State; // what the fence keeps per connection

private:
    ::sqlite3 *handle_ = nullptr;
    State *state_ = nullptr;
    bool timedOut_ = false;
};

} // namespace db
