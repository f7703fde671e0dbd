#include "platform/db/SqliteHandle.h"

#include "platform/db/LockWait.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlResult>
#include <QVariant>

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

namespace db {

namespace {

// SQLite's own automatic checkpoint runs at this many frames; the hook below
// takes its place and keeps its rhythm.
constexpr int kAutoCheckpointFrames = 1000;

int pageSizeOf(sqlite3 *db) {
    sqlite3_stmt *st = nullptr;
    int size = 4096;
    if (sqlite3_prepare_v2(db, "PRAGMA main.page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        size = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return size > 0 ? size : 4096;
}

// A truncating checkpoint; without `wait` the busy handler is off for the one
// call, so a database in use is left alone at once.
bool truncateNow(sqlite3 *db, const char *schema, bool wait) {
    if (!wait) sqlite3_busy_handler(db, nullptr, nullptr);
    const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (!wait) installBusyHandler(db);
    return rc == SQLITE_OK;
}

// Called after every commit with the frames the log now holds.
int onCommit(void *limit, sqlite3 *db, const char *schema, int frames) {
    if (frames < kAutoCheckpointFrames) return SQLITE_OK;
    int logFrames = 0, backfilled = 0;
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &backfilled);
    if (logFrames > static_cast<int>(reinterpret_cast<std::intptr_t>(limit))) truncateNow(db, schema, false);
    return SQLITE_OK;
}

} // namespace

sqlite3 *sqliteHandle(const QSqlQuery &q) {
    const QSqlDriver *driver = q.driver();
    if (!driver) return nullptr;
    const QVariant v = driver->handle();
    if (!v.isValid() || std::strcmp(v.typeName(), "sqlite3*") != 0) return nullptr;
    return *static_cast<sqlite3 *const *>(v.constData());
}

sqlite3_stmt *sqliteStatement(const QSqlQuery &q) {
    const QSqlResult *r = q.result();
    if (!r) return nullptr;
    const QVariant v = r->handle();
    if (!v.isValid() || std::strcmp(v.typeName(), "sqlite3_stmt*") != 0) return nullptr;
    return *static_cast<sqlite3_stmt *const *>(v.constData());
}

sqlite3 *sqliteHandle(const QSqlDatabase &db) {
    if (db.driverName() != QLatin1String("QSQLITE") || !db.isOpen() || !db.driver()) return nullptr;
    const QVariant v = db.driver()->handle();
    if (!v.isValid() || std::strcmp(v.typeName(), "sqlite3*") != 0) return nullptr;
    return *static_cast<sqlite3 *const *>(v.constData());
}

void installWalBound(sqlite3 *db) {
    if (!db) return;
    const QByteArray limit = "PRAGMA journal_size_limit=" + QByteArray::number(kWalSizeLimit);
    sqlite3_exec(db, limit.constData(), nullptr, nullptr, nullptr);
    // A frame is a page and its header of 24 bytes.
    const std::intptr_t limitFrames = kWalSizeLimit / (pageSizeOf(db) + 24);
    sqlite3_wal_hook(db, &onCommit, reinterpret_cast<void *>(limitFrames));
}

bool truncateWal(const QSqlDatabase &db, bool wait) {
    sqlite3 *h = sqliteHandle(db);
    return h && truncateNow(h, "main", wait);
}

} // namespace db
