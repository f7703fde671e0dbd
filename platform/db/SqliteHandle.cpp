#include "platform/db/SqliteHandle.h"

#include <QSqlDriver>
#include <QVariant>

#include <cstring>

namespace db {

sqlite3 *sqliteHandle(const QSqlDatabase &db) {
    if (db.driverName() != QLatin1String("QSQLITE") || !db.isOpen() || !db.driver()) return nullptr;
    const QVariant v = db.driver()->handle();
    if (!v.isValid() || std::strcmp(v.typeName(), "sqlite3*") != 0) return nullptr;
    return *static_cast<sqlite3 *const *>(v.constData());
}

} // namespace db
