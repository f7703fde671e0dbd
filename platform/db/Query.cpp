#include "platform/db/Query.h"

#include "platform/Exception.h"
#include "platform/db/Connection.h"

namespace db {

namespace {

QSqlQuery run(const QSqlDatabase &db, const QString &sql, const QVariantList &values,
              const Connection *connection) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    bool ok;
    if (values.isEmpty()) {
        ok = q.exec(sql);
    } else {
        ok = q.prepare(sql);
        if (ok) {
            for (const QVariant &v : values) q.addBindValue(v);
            ok = q.exec();
        }
    }
    if (!ok) {
        const QSqlError e = q.lastError();
        throw kesta::DatabaseError(connection ? connection->errorText(e) : errorText(e));
    }
    return q;
}

} // namespace

QString errorText(const QSqlError &e) {
    QString text = e.databaseText().trimmed();
    if (text.isEmpty()) text = e.driverText().trimmed();
    if (text.isEmpty()) text = e.text().trimmed();
    return text;
}

QSqlQuery exec(Connection &connection, const QString &sql, const QVariantList &values) {
    return run(connection.forThisThread(), sql, values, &connection);
}

QSqlQuery exec(const QSqlDatabase &db, const QString &sql, const QVariantList &values) {
    return run(db, sql, values, nullptr);
}

} // namespace db
