#pragma once
// The settings of an SQLite database in a folder, as tests and benchmarks
// open one. Header-only, for the programs without a test framework.
#include "platform/db/Connection.h"

namespace testsupport {

// folder empty: the program's own data folder.
inline db::ConnectionSettings sqliteIn(const QString &folder, const QString &name = QStringLiteral("phonecall")) {
    db::ConnectionSettings s;
    s.provider = db::kProviderSqlite;
    s.server = folder;
    s.database = name;
    return s;
}

// The same for a database made here when missing (opening never makes one),
// with the schema the program handed in (norvex::InstallDatabase).
inline db::ConnectionSettings newSqliteIn(const QString &folder, const QString &name = QStringLiteral("phonecall")) {
    const db::ConnectionSettings s = sqliteIn(folder, name);
    db::Connection::createSqliteDatabase(s);
    return s;
}

} // namespace testsupport
