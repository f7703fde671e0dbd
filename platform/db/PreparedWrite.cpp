#include "platform/db/PreparedWrite.h"

#include "platform/Exception.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/Query.h"
#include "platform/db/SqliteHandle.h"

#include <QDateTime>
#include <QSqlError>
#include <QUuid>
#include <QVariant>

#include <sqlite3.h>

namespace db {

struct PreparedWrite::Native {
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    ~Native() { sqlite3_finalize(stmt); }
    // The error as Qt's driver would give it (errorText), the statement left reset.
    [[noreturn]] void fail() const {
        QString text = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_reset(stmt);
        if (const QString why = stoppedText(text); !why.isEmpty()) text = why;
        throw kesta::DatabaseError(text);
    }
    void bindText(int i, const QString &text) const {
        const QByteArray v = text.toUtf8();
        if (sqlite3_bind_text(stmt, i, v.constData(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
            fail();
    }
    // As Qt's SQLite driver binds a value: a null one as NULL, whole numbers
    // of these types and doubles as numbers, bytes as a blob, anything else as
    // its text.
    void bind(int i, const QVariant &v) const {
        int rc = SQLITE_OK;
        if (isNullValue(v)) {
            rc = sqlite3_bind_null(stmt, i);
        } else {
            switch (v.typeId()) {
            case QMetaType::Bool:
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
                rc = sqlite3_bind_int64(stmt, i, v.toLongLong());
                break;
            case QMetaType::Double:
                rc = sqlite3_bind_double(stmt, i, v.toDouble());
                break;
            case QMetaType::QByteArray: {
                const QByteArray b = v.toByteArray();
                rc = sqlite3_bind_blob(stmt, i, b.constData(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::QDateTime:
                return bindText(i, v.toDateTime().toString(Qt::ISODateWithMs));
            case QMetaType::QTime:
                return bindText(i, v.toTime().toString(u"hh:mm:ss.zzz"));
            default:
                return bindText(i, v.toString());
            }
        }
        if (rc != SQLITE_OK) fail();
    }
    // What Qt's drivers bind as NULL: a null variant, and a null text, bytes,
    // date, id or an invalid date-time or time.
    static bool isNullValue(const QVariant &v) {
        if (v.isNull()) return true;
        switch (v.typeId()) {
        case QMetaType::QString:
            return static_cast<const QString *>(v.constData())->isNull();
        case QMetaType::QByteArray:
            return static_cast<const QByteArray *>(v.constData())->isNull();
        case QMetaType::QDateTime:
            return !static_cast<const QDateTime *>(v.constData())->isValid();
        case QMetaType::QDate:
            return static_cast<const QDate *>(v.constData())->isNull();
        case QMetaType::QTime:
            return !static_cast<const QTime *>(v.constData())->isValid();
        case QMetaType::QUuid:
            return static_cast<const QUuid *>(v.constData())->isNull();
        default:
            return false;
        }
    }
};

PreparedWrite::PreparedWrite(const QSqlDatabase &db, const QString &sql) : query_(db) {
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

PreparedWrite::~PreparedWrite() = default;

void PreparedWrite::run(const QStringList &texts) {
    for (int i = 0; i < markers_; ++i)
        native_ ? native_->bindText(i + 1, texts.value(i)) : query_.bindValue(i, texts.value(i));
    step();
}

void PreparedWrite::run(const QVariantList &values) {
    for (int i = 0; i < markers_; ++i)
        native_ ? native_->bind(i + 1, values.value(i)) : query_.bindValue(i, values.value(i));
    step();
}

void PreparedWrite::step() {
    if (native_) {
        // Reset at once: a statement left pending would stand in the way of a rollback.
        if (sqlite3_step(native_->stmt) != SQLITE_DONE) native_->fail();
        sqlite3_reset(native_->stmt);
        return;
    }
    const bool ok = query_.exec();
    const QString error = ok ? QString() : errorText(query_.lastError());
    query_.finish();
    if (!ok) throw kesta::DatabaseError(error);
}

} // namespace db
