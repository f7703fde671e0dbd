#include "platform/db/BulkInsert.h"

#include "platform/Exception.h"
#include "platform/db/Query.h"
#include "platform/db/SqliteHandle.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

namespace db {

struct BulkInsert::Native {
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    ~Native() { sqlite3_finalize(stmt); }
    [[noreturn]] void fail() const {
        throw kesta::DatabaseError(QString::fromUtf8(sqlite3_errmsg(db)));
    }
};


BulkInsert::BulkInsert(const QSqlDatabase &db, const QString &sql) : query_(db) {
    if (sqlite3 *handle = sqliteHandle(db)) {
        native_ = std::make_unique<Native>();
        native_->db = handle;
        const QByteArray text = sql.toUtf8();
        if (sqlite3_prepare_v2(handle, text.constData(), static_cast<int>(text.size()), &native_->stmt, nullptr) !=
                SQLITE_OK ||
            !native_->stmt)
            native_->fail();
        markers_ = sqlite3_bind_parameter_count(native_->stmt);
        return;
    }
    query_.setForwardOnly(true);
    if (!query_.prepare(ownStatement(db, sql))) throw kesta::DatabaseError(errorText(query_.lastError()));
    markers_ = static_cast<int>(sql.count(QLatin1Char('?')));
}

BulkInsert::~BulkInsert() = default;

void BulkInsert::add(const QStringList &values) {
    if (native_) {
        sqlite3_stmt *s = native_->stmt;
        sqlite3_reset(s);
        for (int i = 0; i < markers_; ++i) {
            const QByteArray v = values.value(i).toUtf8();
            if (sqlite3_bind_text(s, i + 1, v.constData(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
                native_->fail();
        }
        if (sqlite3_step(s) != SQLITE_DONE) native_->fail();
        return;
    }
    for (int i = 0; i < markers_; ++i) query_.bindValue(i, values.value(i));
    if (!query_.exec()) throw kesta::DatabaseError(errorText(query_.lastError()));
}

} // namespace db
