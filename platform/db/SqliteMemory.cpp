#include "platform/db/SqliteMemory.h"

#include "platform/db/ClientStatement.h"

#include <sqlite3.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace db {

namespace {

constexpr qint64 kDefaultHeapLimit = qint64(512) << 20;

std::atomic<qint64> g_limit{kDefaultHeapLimit}; // 0: none
std::atomic<qint64> g_used{0};
std::atomic<bool> g_counted{false};
std::once_flag g_configured;

// The block sizes are the C library's own (malloc_usable_size), so a free
// gives back exactly what its allocation took, and SQLite, which asks for a
// block's size, is told what it may really use.
qint64 blockSize(void *p) { return qint64(::malloc_usable_size(p)); }

// Takes bytes from the bound; false (and nothing taken) past it.
bool take(qint64 bytes) {
    const qint64 limit = g_limit.load(std::memory_order_relaxed);
    const qint64 now = g_used.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (limit > 0 && bytes > 0 && now > limit) {
        g_used.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// Blocks from this size on are asked of the fence first: a statement that
// must stop gets none (largeAllocationAllowed).
constexpr int kLargeBlock = 64 * 1024;

void *allocate(int n) {
    if (n >= kLargeBlock && !largeAllocationAllowed()) return nullptr;
    void *p = std::malloc(std::size_t(n));
    if (!p) return nullptr;
    if (take(blockSize(p))) return p;
    std::free(p);
    return nullptr;
}

void release(void *p) {
    if (!p) return;
    g_used.fetch_sub(blockSize(p), std::memory_order_relaxed);
    std::free(p);
}

// SQLite's contract: p is never null, n never 0; on failure p stays as it was.
void *reallocate(void *p, int n) {
    const qint64 before = blockSize(p);
    const qint64 growth = qint64(n) - before;
    if (n >= kLargeBlock && growth > 0 && !largeAllocationAllowed()) return nullptr;
    if (growth > 0 && !take(growth)) return nullptr;
    void *q = std::realloc(p, std::size_t(n));
    if (!q) {
        if (growth > 0) g_used.fetch_sub(growth, std::memory_order_relaxed);
        return nullptr;
    }
    // What the block really grew or shrank by, beside what was taken for it.
    g_used.fetch_add(blockSize(q) - before - std::max<qint64>(growth, 0), std::memory_order_relaxed);
    return q;
}

int sizeOf(void *p) { return int(blockSize(p)); }
int roundUp(int n) { return (n + 7) & ~7; }
int noInit(void *) { return SQLITE_OK; }
void noShutdown(void *) {}

const sqlite3_mem_methods kMethods = {&allocate, &release, &reallocate, &sizeOf,
                                      &roundUp,  &noInit,  &noShutdown, nullptr};

// Before main: before anything in the process can have opened a database.
const bool g_atStart = (configureSqliteMemory(), true);

} // namespace

void configureSqliteMemory() {
    std::call_once(g_configured, [] {
        // Both or neither: counting without the allocator would count nothing.
        const bool counted = ::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK &&
                             ::sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) == SQLITE_OK;
        g_counted = counted;
        if (!counted) {
            // Too late: SQLite is initialized with its statistics on (the
            // MEMSTATUS setting cannot have taken either). Its own limit keeps
            // the bound.
            ::sqlite3_hard_heap_limit64(g_limit.load());
        }
    });
}

bool sqliteMemoryCounted() {
    configureSqliteMemory();
    return g_counted;
}

qint64 databaseHeapUsed() { return sqliteMemoryCounted() ? g_used.load() : qint64(::sqlite3_memory_used()); }

void setDatabaseHeapLimit(qint64 bytes) {
    configureSqliteMemory();
    g_limit = std::max<qint64>(0, bytes);
    if (!g_counted) ::sqlite3_hard_heap_limit64(g_limit.load());
}

qint64 databaseHeapLimit() { return g_limit.load(); }

} // namespace db
