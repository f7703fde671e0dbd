/*
 * Provides a SQL function, kesta_gate, that holds any statement calling it while the gate is
 * closed, so tests can keep statements paused mid-run and count them. All state is in process-wide
 * globals guarded by g_mutex, and g_changed is notified on every entry, exit and opening. The
 * constructor closes the gate, and the assert allows only one SqlGate at a time. The destructor
 * opens the gate so that held statements can finish.
 */
#include "tests/support/SqlGate.h"

#include "tests/support/Wait.h"

#include <sqlite3.h>

#include <cassert>
#include <condition_variable>
#include <mutex>

namespace testsupport {

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_closed = false;
bool g_exists = false;
int g_inside = 0;

void gate(sqlite3_context *context, int, sqlite3_value **) {
    std::unique_lock l(g_mutex);
    ++g_inside;
    g_changed.notify_all();
    // Waiting callers count in g_inside until open() clears g_closed.
    g_changed.wait(l, [] { return !g_closed; });
    --g_inside;
    g_changed.notify_all();
    sqlite3_result_int(context, 1);
}

int registerGate(sqlite3 *db, const char **, const sqlite3_api_routines *) {
    // Takes no arguments; through sqlite3_auto_extension it is added to each connection opened
    // after install().
    return sqlite3_create_function_v2(db, "kesta_gate", 0, SQLITE_UTF8, nullptr, &gate, nullptr, nullptr, nullptr);
}

} // namespace

void SqlGate::install() {
    // SQLite keeps one entry per function however often it is added.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&registerGate));
}

SqlGate::SqlGate() {
    install();
    std::lock_guard l(g_mutex);
    assert(!g_exists);
    g_exists = true;
    g_closed = true;
}

SqlGate::~SqlGate() {
    open();
    std::lock_guard l(g_mutex);
    g_exists = false;
}

bool SqlGate::waitUntilInside(int count) {
    std::unique_lock l(g_mutex);
    // Returns false if fewer than `count` callers have arrived within kHangGuard.
    return g_changed.wait_for(l, kHangGuard, [count] { return g_inside >= count; });
}

int SqlGate::inside() const {
    std::lock_guard l(g_mutex);
    return g_inside;
}

void SqlGate::open() {
    {
        std::lock_guard l(g_mutex);
        g_closed = false;
    }
    g_changed.notify_all();
}

} // namespace testsupport
