#include "platform/db/Query.h"

#include "platform/Exception.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/Connection.h"

namespace db {

namespace {

bool isIdentifierChar(QChar c) { return c.isLetterOrNumber() || c == u'_' || c == u'$' || c == u'.'; }

QSqlQuery run(const QSqlDatabase &db, const QString &statement, const QVariantList &values,
              const Connection *connection) {
    const QString sql = ownStatement(db, statement);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Other databases run a text without values directly, as they always did.
    const bool direct = values.isEmpty() && db.driverName() != QLatin1String("QSQLITE");
    bool ok = direct ? q.exec(sql) : prepareStatement(q, sql); // fenced when a client's fragments are in it
    if (ok && !direct) {
        for (const QVariant &v : values) q.addBindValue(v);
        ok = q.exec();
    }
    if (!ok) {
        const QSqlError e = q.lastError();
        throw kesta::DatabaseError(connection ? connection->errorText(e) : errorText(e));
    }
    return q;
}

} // namespace

QString ownStatement(const QSqlDatabase &db, const QString &sql) {
    if (db.driverName() == QLatin1String("QSQLITE")) return sql;
    static const QString qualifier = QStringLiteral("main.");
    QString out;
    out.reserve(sql.size());
    bool quoted = false;
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        if (c == u'\'') quoted = !quoted;
        if (!quoted && (i == 0 || !isIdentifierChar(sql.at(i - 1))) &&
            QStringView(sql).mid(i, qualifier.size()).compare(qualifier, Qt::CaseInsensitive) == 0) {
            i += qualifier.size() - 1;
            continue;
        }
        out += c;
    }
    return out;
}

QString errorText(const QSqlError &e) {
    QString text = e.databaseText().trimmed();
    if (const QString why = stoppedText(text); !why.isEmpty()) return why;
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
