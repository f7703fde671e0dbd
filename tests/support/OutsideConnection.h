#pragma once
// A connection of another program to a database file, straight through SQLite
// (the operator's sqlite3 shell, a tool): it takes and holds locks as the test
// says, outside the program's pool and hooks. Header-only.
#include <QFile>
#include <QString>

#include <sqlite3.h>

namespace testsupport {

class OutsideConnection {
public:
    explicit OutsideConnection(const QString &file) {
        sqlite3_open_v2(QFile::encodeName(file).constData(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    }
    ~OutsideConnection() { sqlite3_close_v2(db_); }
    OutsideConnection(const OutsideConnection &) = delete;
    OutsideConnection &operator=(const OutsideConnection &) = delete;

    bool exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3 *db_ = nullptr;
};

} // namespace testsupport
