#include "platform/db/ClientStatement.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <unordered_set>

namespace db {

namespace {

std::atomic<long long> g_deadlineMs{30000};

// Connections fenced by a guard of this thread; an inner guard leaves them be.
thread_local std::unordered_set<::sqlite3 *> t_fenced;

// Virtual machine steps between two looks at the clock: often enough to stop
// within milliseconds, rare enough to cost nothing measurable.
constexpr int kProgressSteps = 1000;

bool startsWithNoCase(const char *s, const char *prefix) {
    return s && ::sqlite3_strnicmp(s, prefix, int(std::strlen(prefix))) == 0;
}

bool equalsNoCase(const char *s, const char *t) { return s && ::sqlite3_stricmp(s, t) == 0; }

bool isSchemaTable(const char *table) {
    return equalsNoCase(table, "sqlite_master") || equalsNoCase(table, "sqlite_schema") ||
           equalsNoCase(table, "sqlite_temp_master") || equalsNoCase(table, "sqlite_temp_schema");
}

// PRAGMAs that only report, even when given an argument (a table or index name,
// a row limit).
bool readingPragmaWithArgument(const char *name) {
    static const char *const names[] = {"table_info",       "table_xinfo", "table_list",   "index_info",
                                        "index_xinfo",      "index_list",  "foreign_key_list",
                                        "foreign_key_check", "integrity_check", "quick_check"};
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

void setClientStatementDeadline(std::chrono::milliseconds d) { g_deadlineMs = d.count() > 0 ? d.count() : 30000; }

std::chrono::milliseconds clientStatementDeadline() { return std::chrono::milliseconds(g_deadlineMs.load()); }

ClientStatementGuard::ClientStatementGuard(const QSqlDatabase &db) {
    ::sqlite3 *h = sqliteHandle(db);
    if (!h || !t_fenced.insert(h).second) return;
    handle_ = h;
    deadline_ = std::chrono::steady_clock::now() + clientStatementDeadline();
    // The SQL function load_extension() stays off whatever the driver was built with.
    ::sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    ::sqlite3_set_authorizer(h, &ClientStatementGuard::authorize, this);
    ::sqlite3_progress_handler(h, kProgressSteps, &ClientStatementGuard::progress, this);
}

ClientStatementGuard::~ClientStatementGuard() {
    if (!handle_) return;
    ::sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
    ::sqlite3_set_authorizer(handle_, nullptr, nullptr);
    t_fenced.erase(handle_);
}

int ClientStatementGuard::authorize(void *, int action, const char *a, const char *b, const char *,
                                    const char *) {
    switch (action) {
    case SQLITE_ATTACH:   // VACUUM, with or without INTO, attaches its target and lands here too
    case SQLITE_DETACH:
        return SQLITE_DENY;
    case SQLITE_PRAGMA:
        // a: the pragma, b: its argument (null when it is only read).
        if (actingPragma(a)) return SQLITE_DENY;
        if (b && !readingPragmaWithArgument(a)) return SQLITE_DENY;
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        // b: the function's name.
        return equalsNoCase(b, "load_extension") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        // The schema tables are written by CREATE and DROP of the system's own
        // tables; SQLite refuses direct writes to them while writable_schema,
        // a PRAGMA refused above, is off. The other sqlite_ tables (sequence,
        // statistics) are refused here.
        return startsWithNoCase(a, "sqlite_") && !isSchemaTable(a) ? SQLITE_DENY : SQLITE_OK;
    default:
        return SQLITE_OK;
    }
}

int ClientStatementGuard::progress(void *self) {
    auto *g = static_cast<ClientStatementGuard *>(self);
    if (std::chrono::steady_clock::now() < g->deadline_) return 0;
    g->timedOut_ = true;
    return 1;   // interrupts the statement: it fails like any failing statement
}

} // namespace db
