/*
 * Runs one statement on the SQLite handle behind a QSqlDatabase and streams each row to a
 * callback: column 0 as an integer and column 1 as text.
 */
#include "platform/db/TextScan.h"

#include "platform/Exception.h"
#include "platform/db/Backup.h"

#include <sqlite3.h>

namespace db {

void scanTaggedTexts(const QSqlDatabase &database, const QString &sql,
                     const std::function<void(int tag, const QString *text)> &row) {
    sqlite3 *handle = sqliteHandle(database);
    if (!handle) throw kesta::DatabaseError(QStringLiteral("No SQLite connection to read from"));
    sqlite3_stmt *statement = nullptr;
    const QByteArray text = sql.toUtf8();
    // Passing the length means the text needs no terminating NUL.
    if (sqlite3_prepare_v2(handle, text.constData(), int(text.size()), &statement, nullptr) != SQLITE_OK)
        throw kesta::DatabaseError(QString::fromUtf8(sqlite3_errmsg(handle)));
    int rc;
    // One string is reused for every row, so the pointer handed to row is valid only during that
    // call.
    QString value;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const int tag = sqlite3_column_int(statement, 0);
        if (sqlite3_column_type(statement, 1) == SQLITE_TEXT) {
            const auto *chars = static_cast<const char16_t *>(sqlite3_column_text16(statement, 1));
            // The byte count divided by 2 gives the number of UTF-16 units.
            value = QString::fromUtf16(chars, sqlite3_column_bytes16(statement, 1) / 2);
            row(tag, &value);
        } else {
            row(tag, nullptr);
        }
    }
    // The error text is taken before finalize, while the handle still holds it.
    const QString error = rc == SQLITE_DONE ? QString() : QString::fromUtf8(sqlite3_errmsg(handle));
    sqlite3_finalize(statement);
    if (!error.isNull()) throw kesta::DatabaseError(error);
}

} // namespace db
