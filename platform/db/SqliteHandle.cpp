#include "platform/db/SqliteHandle.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlResult>
#include <QVariant>

#include <sqlite3.h>

#include <cstring>

namespace db {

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

} // namespace db
