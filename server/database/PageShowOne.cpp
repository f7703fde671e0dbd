#include "server/database/PageShowOne.h"

#include "platform/Exception.h"
#include "platform/db/StatementCache.h"
#include "platform/db/StoredProc.h"

#include <climits>

namespace norvex {

namespace {

using db::ParamDirection;
using db::ProcParam;

ProcParam declare(const char *name, ParamDirection direction, QMetaType::Type type, const char *sqlType) {
    ProcParam p;
    p.name = QString::fromLatin1(name);
    p.direction = direction;
    p.type = QMetaType(type);
    p.sqlType = QString::fromLatin1(sqlType);
    return p;
}

// The fragments are joined as sent; only the page size and offset are bound.
db::ResultRows pageShowOne(QSqlDatabase &database, QList<ProcParam> &params) {
    const ProcParam &sizeParam = db::procParam(params, QStringLiteral("PageSize"));
    bool ok = false;
    const int pageSize = sizeParam.value.toInt(&ok);
    if (sizeParam.isNull() || !ok || pageSize < 1)
        throw kesta::DatabaseError(QStringLiteral("PageShowOne: @PageSize must be at least 1"));
    const int pageCurrent = qMax(1, db::procParam(params, QStringLiteral("PageCurrent")).value.toInt());

    const QString fdName = db::procParam(params, QStringLiteral("FdName")).asString().trimmed();
    const QString from = db::procParam(params, QStringLiteral("fromstr")).asString();
    const QString select = db::procParam(params, QStringLiteral("selectstr")).asString();
    const QString orderBy = db::procParam(params, QStringLiteral("orderbystr")).asString().trimmed();
    const QString where = db::procParam(params, QStringLiteral("wherestr")).asString().trimmed();

    const QString whereClause = where.isEmpty() ? QString() : QStringLiteral("\nWHERE ") + where;
    const QString order = orderBy.isEmpty() ? fdName : orderBy;
    const QString orderClause = order.isEmpty() ? QString() : QStringLiteral("\nORDER BY ") + order;

    // Both statements are the connection's to keep: a client pages through
    // the same query, only the page's bounds change. The count stays open
    // until the page has begun, so that both read one snapshot of the
    // database (and SQLite takes its read lock once).
    db::ResultRows count = db::execCached(database, QStringLiteral("SELECT COUNT(*) FROM ") + from + whereClause);
    const qint64 rows = count.next() ? count.value(0).toLongLong() : 0;
    const qint64 pages = (rows + pageSize - 1) / pageSize;
    db::procParam(params, QStringLiteral("CountRows")).value = int(qMin<qint64>(rows, INT_MAX));
    db::procParam(params, QStringLiteral("CountPage")).value = int(qMin<qint64>(pages, INT_MAX));

    // LIMIT/OFFSET walks the skipped rows in the order's index without reading
    // their columns; fast enough for deep pages of a million rows (bench/db).
    const qint64 offset = qint64(pageCurrent - 1) * pageSize;
    db::ResultRows page = db::execCached(database,
                                         QStringLiteral("SELECT ") + select + QStringLiteral("\nFROM ") + from +
                                             whereClause + orderClause + QStringLiteral("\nLIMIT ? OFFSET ?"),
                                         {pageSize, offset});
    count = db::ResultRows();
    return page;
}

} // namespace

void RegisterPageShowOne() {
    using D = ParamDirection;
    db::StoredProc::registerSqliteProcedure(QStringLiteral("PageShowOne"),
                                            {declare("@PageSize", D::Input, QMetaType::Int, "int"),
                                             declare("@PageCurrent", D::Input, QMetaType::Int, "int"),
                                             declare("@FdName", D::Input, QMetaType::QString, "nvarchar(1000)"),
                                             declare("@fromstr", D::Input, QMetaType::QString, "nvarchar(max)"),
                                             declare("@selectstr", D::Input, QMetaType::QString, "nvarchar(max)"),
                                             declare("@orderbystr", D::Input, QMetaType::QString, "nvarchar(max)"),
                                             declare("@wherestr", D::Input, QMetaType::QString, "nvarchar(max)"),
                                             declare("@CountRows", D::InputOutput, QMetaType::Int, "int"),
                                             declare("@CountPage", D::InputOutput, QMetaType::Int, "int")},
                                            pageShowOne);
}

} // namespace norvex
