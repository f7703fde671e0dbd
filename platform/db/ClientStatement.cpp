#include "platform/db/ClientStatement.h"

#include "platform/Exception.h"
#include "platform/db/ClientFunctions.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/LockWait.h"
#include "platform/db/SqliteMemory.h"
#include "platform/db/WalCheckpointer.h"
#include "platform/os/ThreadRole.h"

#include <QByteArray>
#include <QSqlDriver>
#include <QSqlResult>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace db {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<StatementClock> g_now{&Clock::now};
Clock::time_point statementNow() { return g_now.load()(); }

std::atomic<long long> g_clientDeadlineMs{30000};
std::atomic<long long> g_ownDeadlineMs{30000};

// The share of long-running client statements: past g_longAfterMs a statement
// needs one of g_longShare places (0: a third of the pool), and while they are all
// taken a statement may run a quarter of that time at most.
std::atomic<long long> g_longAfterMs{1000};
std::atomic<int> g_longShare{0};
std::atomic<int> g_longRunning{0};

int longShare() {
    const int n = g_longShare.load();
    return n > 0 ? n : std::max(1, ConnectionPool::maxPerDatabase() / 3);
}

bool takeLongPlace() {
    const int most = longShare();
    int cur = g_longRunning.load();
    do {
        if (cur >= most) return false;
    } while (!g_longRunning.compare_exchange_weak(cur, cur + 1));
    return true;
}

// Why the fence last interrupted a statement of this thread; SQLite itself
// says only "interrupted".
thread_local QString t_interruption;
// The fence refused a large allocation to a statement that had to stop:
// SQLite says "out of memory", the reason is t_interruption.
thread_local bool t_refusedMemory = false;

QString seconds(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? QStringLiteral("%1 s").arg(d.count() / 1000)
                                 : QStringLiteral("%1 ms").arg(d.count());
}

// Virtual machine steps between two looks at the clock: often enough to stop
// within milliseconds, rare enough to cost nothing measurable.
constexpr int kProgressSteps = 1000;

// SQLite's limits while a client's statement runs. Lower than SQLite's own,
// still above what the statements clients compose for pages and reports need
// (SQLite's strictest suggestions, such as three compound SELECTs or an
// expression depth of ten, would refuse those).
struct Limit {
    int id;
    int value;
};
constexpr Limit kClientLimits[] = {
    {SQLITE_LIMIT_LENGTH, 16 << 20},    // one string or blob
    {SQLITE_LIMIT_SQL_LENGTH, 1 << 20}, // the statement's text
    {SQLITE_LIMIT_COLUMN, 500},          {SQLITE_LIMIT_EXPR_DEPTH, 250},   {SQLITE_LIMIT_COMPOUND_SELECT, 50},
    {SQLITE_LIMIT_VDBE_OP, 25000}, // size of the compiled statement
    {SQLITE_LIMIT_FUNCTION_ARG, 32},     {SQLITE_LIMIT_ATTACHED, 0},       {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000},
    {SQLITE_LIMIT_VARIABLE_NUMBER, 999}, {SQLITE_LIMIT_TRIGGER_DEPTH, 10},
};
constexpr int kLimitCount = int(sizeof kClientLimits / sizeof kClientLimits[0]);

using HiddenList = std::vector<std::pair<QByteArray, QByteArray>>; // table, column (UTF-8)
std::mutex g_hiddenMutex;
std::shared_ptr<const HiddenList> g_hidden = std::make_shared<HiddenList>();

std::shared_ptr<const HiddenList> hiddenColumns() {
    std::lock_guard l(g_hiddenMutex);
    return g_hidden;
}

bool startsWithNoCase(const char *s, const char *prefix) {
    return s && ::sqlite3_strnicmp(s, prefix, int(std::strlen(prefix))) == 0;
}

bool equalsNoCase(const char *s, const char *t) { return s && t && ::sqlite3_stricmp(s, t) == 0; }

bool isSchemaTable(const char *table) {
    return equalsNoCase(table, "sqlite_master") || equalsNoCase(table, "sqlite_schema") ||
           equalsNoCase(table, "sqlite_temp_master") || equalsNoCase(table, "sqlite_temp_schema");
}

// PRAGMAs that only report, even when given an argument (a table or index name,
// a row limit).
bool readingPragmaWithArgument(const char *name) {
    static const char *const names[] = {"table_info",      "table_xinfo", "table_list",       "index_info",
                                        "index_xinfo",     "index_list",  "foreign_key_list", "foreign_key_check",
                                        "integrity_check", "quick_check"};
    for (const char *n : names)
        if (equalsNoCase(name, n)) return true;
    return false;
}

// PRAGMAs that change something although they take no argument.
bool actingPragma(const char *name) {
    static const char *const names[] = {"optimize", "shrink_memory", "wal_checkpoint", "incremental_vacuum"};
    for (const char *n : names)
        if (equalsNoCase(name, n)) return true;
    return false;
}

} // namespace

// ---- what is kept per connection ---------------------------------------------------

struct ClientStatementGuard::State {
    Clock::time_point statementStart = statementNow(); // of the program's own statement running
    bool fenced = false;                               // a guard stands
    Clock::time_point deadline;                        // the guard's
    Clock::time_point fenceStart;                      // when the guard began
    bool holdsLongPlace = false;                       // one of the long-running share
    bool *timedOut = nullptr;                          // the guard's flag
    bool ranClientStatement = false;                   // since the connection was last handed on
    bool writeOpen = false;                            // the guard holds the transaction of a client's write
    bool wasAutocommit = true;                         // when the guard began
    int baseline[kLimitCount] = {};                    // limits outside the fence
    int saved[kLimitCount] = {};
    std::shared_ptr<const HiddenList> hidden;
    // How a read of a hidden column is answered while the guard stands: noted
    // (and read as NULL) while prepareStatement checks a statement, NULL for
    // the statement it found to only read, refused otherwise, so that a
    // statement prepared past the check, or prepared again after a schema
    // change, can never read one.
    enum class HiddenRead { Refuse, Note, Null } hiddenRead = HiddenRead::Refuse;
    QByteArray hiddenSeen;                // "table.column", the first one the checked statement reads
    QByteArray viewMade;                  // the view the checked statement creates
    ::sqlite3_stmt *tempCheck = nullptr;  // readyForReuse's, prepared once for the connection's life
    ClientFunctions *functions = nullptr; // our built-ins on the connection (ClientFunctions.h)
};

namespace {

using State = ClientStatementGuard::State;

std::mutex g_statesMutex;
std::unordered_map<::sqlite3 *, std::unique_ptr<State>> &states() {
    static auto *m = new std::unordered_map<::sqlite3 *, std::unique_ptr<State>>; // outlives every thread
    return *m;
}

// The guards standing on the calling thread's connections.
thread_local std::vector<std::pair<::sqlite3 *, State *>> t_fenced;

State *fencedOnThisThread(::sqlite3 *h) {
    for (const auto &[handle, state] : t_fenced)
        if (handle == h) return state;
    return nullptr;
}

State *findState(::sqlite3 *h) {
    std::lock_guard l(g_statesMutex);
    auto it = states().find(h);
    return it == states().end() ? nullptr : it->second.get();
}

// The program's own statements: a statement starts its clock at its first
// step (a trigger's program, whose trace text is a comment, does not). A
// write may wait there for the log's checkpointer (WalCheckpointer.h).
int onTrace(unsigned type, void *ctx, void *p, void *x) {
    if (type != SQLITE_TRACE_STMT) return 0;
    const char *sql = static_cast<const char *>(x);
    if (sql && sql[0] == '-' && sql[1] == '-') return 0;
    static_cast<State *>(ctx)->statementStart = statementNow();
    t_interruption.clear();
    t_refusedMemory = false;
    beforeStatement(static_cast<::sqlite3_stmt *>(p));
    return 0;
}

// A non-zero answer interrupts the statement: it fails like any failing
// statement, with the reason in t_interruption. Asked between steps of
// SQLite's machine and, as they work, by the built-ins of ClientFunctions.h.
int onProgress(void *ctx) {
    State *s = static_cast<State *>(ctx);
    const auto now = statementNow();
    if (!s->fenced) {
        if (now - s->statementStart < ownStatementDeadline()) return 0;
        t_interruption = QStringLiteral("interrupted: the statement ran past its deadline of %1")
                             .arg(seconds(ownStatementDeadline()));
        return 1;
    }
    if (now >= s->deadline) {
        if (s->timedOut) *s->timedOut = true;
        t_interruption =
            QStringLiteral("interrupted: the statement ran past its deadline of %1 ([SERVICE] StatementTimeout)")
                .arg(seconds(clientStatementDeadline()));
        return 1;
    }
    if (s->holdsLongPlace) return 0;
    // However many run long, part of the pool stays for statements that end
    // quickly: past the long time a statement needs a place in the long
    // share, and while none is free it may not run past a quarter of it.
    const auto ran = now - s->fenceStart;
    const auto longAfter = longStatementTime();
    if (ran < longAfter / 4) return 0;
    if (ran < longAfter ? g_longRunning.load() < longShare() : takeLongPlace()) {
        s->holdsLongPlace = ran >= longAfter;
        // Its worker steps aside from the ones kept for short calls too.
        if (s->holdsLongPlace) os::workTurnedLong();
        return 0;
    }
    t_interruption = QStringLiteral("interrupted: %1 statements are running long already ([LIMITS] LongStatements); "
                                    "beside them a statement may run %2 at most")
                         .arg(longShare())
                         .arg(seconds(std::chrono::duration_cast<std::chrono::milliseconds>(longAfter / 4)));
    return 1;
}

int authorize(void *ctx, int action, const char *a, const char *b, const char *dbName, const char *) {
    State *s = static_cast<State *>(ctx);
    if (!s->fenced) return SQLITE_OK; // the program's own statements
    auto hidden = [s](const char *table, const char *column) {
        for (const auto &[t, c] : *s->hidden)
            if (equalsNoCase(table, t.constData()) && (!column || equalsNoCase(column, c.constData()))) return true;
        return false;
    };
    switch (action) {
    case SQLITE_ATTACH: // VACUUM, with or without INTO, attaches its target and lands here too
    case SQLITE_DETACH:
        return SQLITE_DENY;
    case SQLITE_PRAGMA:
        // a: the pragma, b: its argument (null when it is only read).
        if (actingPragma(a)) return SQLITE_DENY;
        if (b && !readingPragmaWithArgument(a)) return SQLITE_DENY;
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        // b: the function's name. fts3_tokenizer() hands out or takes code
        // addresses; refused in both forms.
        return equalsNoCase(b, "load_extension") || equalsNoCase(b, "fts3_tokenizer") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        // The schema tables are written by CREATE and DROP of the system's own
        // tables; SQLite refuses direct writes to them while writable_schema,
        // a PRAGMA refused above, is off. The other sqlite_ tables (sequence,
        // statistics) are refused here.
        return startsWithNoCase(a, "sqlite_") && !isSchemaTable(a) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_READ:
        // a: the table, b: the column. The raw pages of the file would show a
        // hidden column whole, their statistics its length.
        if (equalsNoCase(a, "sqlite_dbpage") || equalsNoCase(a, "dbstat")) return SQLITE_DENY;
        if (!hidden(a, b)) return SQLITE_OK;
        switch (s->hiddenRead) {
        case State::HiddenRead::Note:
            if (s->hiddenSeen.isEmpty()) s->hiddenSeen = QByteArray(a) + '.' + QByteArray(b ? b : "");
            return SQLITE_IGNORE;
        case State::HiddenRead::Null:
            return SQLITE_IGNORE;
        case State::HiddenRead::Refuse:
            break;
        }
        return SQLITE_DENY;
    case SQLITE_ALTER_TABLE:
        // b: the table. Renaming it or its hidden column would uncover it.
        return hidden(b, nullptr) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
        // A temporary object lives on with the pooled connection and stands in
        // front of the database's own tables in the statements of whoever
        // takes the connection next.
        return SQLITE_DENY;
    case SQLITE_CREATE_TRIGGER:
        // A trigger runs later inside other callers' statements, the
        // program's own included, outside this fence.
        return SQLITE_DENY;
    case SQLITE_CREATE_VTABLE:
        // A virtual table runs its module's code and statements of its own
        // (fts3's tokenizers among them) with every later reader.
        return SQLITE_DENY;
    case SQLITE_CREATE_VIEW:
        // a: the view. Its body is resolved only when it is read: the check
        // reads it (prepareStatement).
        if (equalsNoCase(dbName, "temp")) return SQLITE_DENY;
        if (s->hiddenRead == State::HiddenRead::Note) s->viewMade = a ? a : "";
        return SQLITE_OK;
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
        return equalsNoCase(dbName, "temp") ? SQLITE_DENY : SQLITE_OK;
    default:
        return SQLITE_OK;
    }
}

// Settings that hold for every statement on the connection, the program's own
// included; none of them is one the program needs.
State *secure(::sqlite3 *h) {
    configureSqliteMemory();
    ::sqlite3_db_config(h, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    ::sqlite3_db_config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    ::sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    ::sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    State *s;
    bool fresh = false;
    {
        std::lock_guard l(g_statesMutex);
        auto &slot = states()[h];
        if (!slot) {
            slot = std::make_unique<State>();
            for (int i = 0; i < kLimitCount; ++i) slot->baseline[i] = ::sqlite3_limit(h, kClientLimits[i].id, -1);
            fresh = true;
        }
        s = slot.get();
    }
    // Installed once for the connection's life, idle while no guard stands:
    // installing an authorizer makes SQLite prepare every statement of the
    // connection again, the kept ones of the statement cache too.
    if (fresh) {
        ::sqlite3_set_authorizer(h, &authorize, s);
        s->functions = installClientFunctions(h, &onProgress, s);
    }
    installBusyHandler(h); // waits up to the deadlines kept here
    if (!s->fenced) {
        ::sqlite3_trace_v2(h, SQLITE_TRACE_STMT, &onTrace, s);
        ::sqlite3_progress_handler(h, kProgressSteps, &onProgress, s);
    }
    return s;
}

// What the view that create makes reads of the hidden columns: the first one
// it reads, or why its body could not be judged. SQLite resolves a view's
// body only when the view is read, so the view is made for a moment, inside a
// savepoint, and read; a body that cannot be read cannot be judged, and is
// refused.
struct ViewCheck {
    QByteArray hidden;
    QString unchecked;
};

ViewCheck checkView(::sqlite3 *h, State *s, ::sqlite3_stmt *create) {
    const QByteArray view = s->viewMade;
    ViewCheck check;
    const auto failed = [&](const char *step) {
        check.unchecked = QStringLiteral("%1 (%2)").arg(QString::fromUtf8(::sqlite3_errmsg(h)), QLatin1String(step));
    };
    if (::sqlite3_exec(h, "SAVEPOINT kesta_view_check", nullptr, nullptr, nullptr) != SQLITE_OK) {
        failed("no savepoint");
        return check;
    }
    ::sqlite3_stmt *make = nullptr;
    if (::sqlite3_prepare_v2(h, ::sqlite3_sql(create), -1, &make, nullptr) != SQLITE_OK || !make) {
        failed("the view could not be made");
    } else if (::sqlite3_step(make) != SQLITE_DONE) {
        failed("the view could not be made");
    } else {
        s->hiddenSeen.clear();
        const QByteArray read = "SELECT * FROM main.\"" + QByteArray(view).replace('"', "\"\"") + '"';
        ::sqlite3_stmt *probe = nullptr;
        if (::sqlite3_prepare_v2(h, read.constData(), -1, &probe, nullptr) != SQLITE_OK || !probe)
            failed("its columns could not be resolved");
        else
            check.hidden = s->hiddenSeen;
        ::sqlite3_finalize(probe);
    }
    ::sqlite3_finalize(make);
    ::sqlite3_exec(h, "ROLLBACK TO kesta_view_check; RELEASE kesta_view_check", nullptr, nullptr, nullptr);
    return check;
}

} // namespace

bool prepareStatement(QSqlQuery &q, const QString &sql) {
    ::sqlite3 *h = t_fenced.empty() ? nullptr : sqliteHandle(q);
    State *s = h ? fencedOnThisThread(h) : nullptr;
    if (!s) return q.prepare(sql);
    s->hiddenRead = State::HiddenRead::Note;
    s->hiddenSeen.clear();
    s->viewMade.clear();
    if (!q.prepare(sql)) {
        s->hiddenRead = State::HiddenRead::Refuse;
        return false;
    }
    ::sqlite3_stmt *st = sqliteStatement(q);
    const bool readOnly = st && ::sqlite3_stmt_readonly(st);
    QString unchecked;
    if (!readOnly && st && !s->viewMade.isEmpty() && s->hiddenSeen.isEmpty()) {
        const ViewCheck view = checkView(h, s, st);
        s->hiddenSeen = view.hidden;
        unchecked = view.unchecked;
    }
    const QByteArray seen = s->hiddenSeen;
    s->hiddenRead = readOnly ? State::HiddenRead::Null : State::HiddenRead::Refuse;
    if (!unchecked.isEmpty()) {
        q.finish();
        throw kesta::DatabaseError(QStringLiteral("not authorized: the view %1 cannot be checked: %2")
                                       .arg(QString::fromUtf8(s->viewMade), unchecked));
    }
    if (!readOnly && !seen.isEmpty()) {
        q.finish();
        throw kesta::DatabaseError(
            QStringLiteral("not authorized: a statement that writes may not read %1").arg(QString::fromUtf8(seen)));
    }
    // A write runs in a transaction the guard commits only once the call's
    // answer is whole (ClientStatementGuard::commit): an answer refused on the
    // way leaves nothing behind.
    if (!readOnly && st && ::sqlite3_get_autocommit(h)) {
        if (::sqlite3_exec(h, "SAVEPOINT kesta_client_write", nullptr, nullptr, nullptr) != SQLITE_OK) {
            const QString why = QString::fromUtf8(::sqlite3_errmsg(h));
            q.finish();
            throw kesta::DatabaseError(why);
        }
        s->writeOpen = true;
    }
    return true;
}

void setStatementClock(StatementClock now) { g_now = now ? now : &Clock::now; }

Clock::time_point statementClockNow() { return statementNow(); }

void setClientStatementDeadline(std::chrono::milliseconds d) { g_clientDeadlineMs = d.count() > 0 ? d.count() : 30000; }

std::chrono::milliseconds clientStatementDeadline() { return std::chrono::milliseconds(g_clientDeadlineMs.load()); }

void setOwnStatementDeadline(std::chrono::milliseconds d) { g_ownDeadlineMs = d.count() > 0 ? d.count() : 30000; }

std::chrono::milliseconds ownStatementDeadline() { return std::chrono::milliseconds(g_ownDeadlineMs.load()); }

void setLongStatementTime(std::chrono::milliseconds d) { g_longAfterMs = d.count() > 0 ? d.count() : 1000; }

std::chrono::milliseconds longStatementTime() { return std::chrono::milliseconds(g_longAfterMs.load()); }

void setLongStatementShare(int n) { g_longShare = std::max(0, n); }

int longStatementShare() { return longShare(); }

int longStatementsRunning() { return g_longRunning.load(); }

QString interruptionReason() { return t_interruption; }

bool largeAllocationAllowed() {
    // A client's statement past its deadline (or beside too many long ones)
    // gets no more large blocks: SQLite's operators (||, CAST, a column read
    // from overflow pages) do their work inside one step, where the progress
    // handler is not asked, but most of them need memory for it.
    for (const auto &[handle, state] : t_fenced) {
        if (onProgress(state) == 0) continue;
        t_refusedMemory = true;
        return false;
    }
    return true;
}

QString stoppedText(const QString &sqliteText) {
    if (sqliteText == QLatin1String("interrupted") || sqliteText == QLatin1String("database is locked") ||
        (t_refusedMemory && sqliteText == QLatin1String("out of memory")))
        return t_interruption;
    return {};
}

QString nothingChanged(const QString &message) { return message + QStringLiteral("; nothing was changed"); }

void setHiddenColumns(const QList<HiddenColumn> &columns) {
    auto list = std::make_shared<HiddenList>();
    for (const HiddenColumn &c : columns) list->emplace_back(c.table.toUtf8(), c.column.toUtf8());
    std::lock_guard l(g_hiddenMutex);
    g_hidden = std::move(list);
}

void secureConnection(const QSqlDatabase &db) {
    if (::sqlite3 *h = sqliteHandle(db)) secure(h);
}

void forgetConnection(const QSqlDatabase &db) {
    ::sqlite3 *h = sqliteHandle(db);
    if (!h) return;
    std::unique_ptr<State> gone;
    {
        std::lock_guard l(g_statesMutex);
        auto it = states().find(h);
        if (it == states().end()) return;
        gone = std::move(it->second);
        states().erase(it);
    }
    detachClientFunctions(gone->functions);
    ::sqlite3_finalize(gone->tempCheck);
    ::sqlite3_progress_handler(h, 0, nullptr, nullptr);
    ::sqlite3_trace_v2(h, 0, nullptr, nullptr);
    ::sqlite3_set_authorizer(h, nullptr, nullptr);
}

bool readyForReuse(const QSqlDatabase &db) {
    ::sqlite3 *h = sqliteHandle(db);
    State *s = h ? findState(h) : nullptr;
    if (!s || !s->ranClientStatement) return true;
    if (s->fenced) return false;
    s->ranClientStatement = false;
    // A transaction the guard could not end while a statement was still open.
    if (!::sqlite3_get_autocommit(h) && ::sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    for (int i = 0; i < kLimitCount; ++i)
        if (::sqlite3_limit(h, kClientLimits[i].id, -1) != s->baseline[i]) return false;
    // Nothing may stand in the temporary schema: the authorizer refuses
    // creating it, this makes sure.
    if (!s->tempCheck &&
        ::sqlite3_prepare_v2(h, "SELECT 1 FROM temp.sqlite_master LIMIT 1", -1, &s->tempCheck, nullptr) != SQLITE_OK) {
        ::sqlite3_finalize(s->tempCheck);
        s->tempCheck = nullptr;
        return false;
    }
    const int step = ::sqlite3_step(s->tempCheck);
    ::sqlite3_reset(s->tempCheck);
    return step == SQLITE_DONE;
}

ClientStatementGuard::ClientStatementGuard(const QSqlDatabase &db) {
    // One step of SQLite cannot be interrupted, and an I/O thread serves
    // thousands of connections: a client's statement never runs there.
    if (os::threadRole() == os::ThreadRole::Io)
        throw kesta::DatabaseError(QStringLiteral("A client's statement may not run on an I/O thread of the endpoint"));
    ::sqlite3 *h = sqliteHandle(db);
    if (!h) return;
    State *s = secure(h);
    if (s->fenced) return; // an outer guard stands
    handle_ = h;
    state_ = s;
    s->fenced = true;
    s->fenceStart = statementNow();
    s->deadline = s->fenceStart + clientStatementDeadline();
    s->holdsLongPlace = false;
    t_interruption.clear();
    s->timedOut = &timedOut_;
    s->ranClientStatement = true;
    s->wasAutocommit = ::sqlite3_get_autocommit(h) != 0;
    s->hidden = hiddenColumns();
    s->hiddenRead = State::HiddenRead::Refuse;
    t_fenced.emplace_back(h, s);
    for (int i = 0; i < kLimitCount; ++i) s->saved[i] = ::sqlite3_limit(h, kClientLimits[i].id, kClientLimits[i].value);
}

ClientStatementGuard::~ClientStatementGuard() {
    if (!handle_) return;
    std::erase_if(t_fenced, [this](const auto &f) { return f.first == handle_; });
    for (int i = 0; i < kLimitCount; ++i) ::sqlite3_limit(handle_, kClientLimits[i].id, state_->saved[i]);
    state_->fenced = false;
    state_->timedOut = nullptr;
    state_->writeOpen = false;
    if (state_->holdsLongPlace) {
        state_->holdsLongPlace = false;
        --g_longRunning;
    }
    state_->hidden.reset();
    state_->statementStart = statementNow();
    // A transaction the client's statement began ends with the call, undone.
    // Should a statement still be open and the rollback fail, the pool does it
    // or closes the connection (readyForReuse).
    if (state_->wasAutocommit && !::sqlite3_get_autocommit(handle_))
        ::sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void ClientStatementGuard::commit() {
    if (!handle_ || !state_->writeOpen) return;
    state_->writeOpen = false;
    if (::sqlite3_get_autocommit(handle_)) return; // the client's own COMMIT or ROLLBACK ended it
    if (::sqlite3_exec(handle_, "RELEASE kesta_client_write", nullptr, nullptr, nullptr) != SQLITE_OK) {
        state_->writeOpen = true; // undone when the guard goes
        throw kesta::DatabaseError(QString::fromUtf8(::sqlite3_errmsg(handle_)));
    }
}

bool ClientStatementGuard::holdsWrite() const { return handle_ && state_->writeOpen; }

std::shared_ptr<const void> statementFence(const QSqlDatabase &db) {
    if (t_fenced.empty()) return nullptr;
    ::sqlite3 *h = sqliteHandle(db);
    State *s = h ? fencedOnThisThread(h) : nullptr;
    return s ? std::shared_ptr<const void>(s->hidden) : nullptr;
}

LockDeadline lockDeadline(::sqlite3 *h) {
    State *s = findState(h);
    if (!s) return LockDeadline::Unknown;
    const auto now = statementNow();
    if (s->fenced ? now < s->deadline : now - s->statementStart < ownStatementDeadline()) return LockDeadline::Waiting;
    if (s->fenced && s->timedOut) *s->timedOut = true;
    t_interruption =
        s->fenced ? QStringLiteral("database is locked: another connection held it past the statement's deadline of %1 "
                                   "([SERVICE] StatementTimeout)")
                        .arg(seconds(clientStatementDeadline()))
                  : QStringLiteral("database is locked: another connection held it past the statement's deadline of %1")
                        .arg(seconds(ownStatementDeadline()));
    return LockDeadline::Passed;
}

} // namespace db
