/*
 * Implements the datasets a provider reads through: TQuery runs SQL text on a db::Connection, and
 * TStoredProcDataSet wraps a db::StoredProc. It also converts parameters to and from the [name,
 * value, direction] arrays used by remote calls. TQuery finds ":name" markers outside quotes and
 * binds values by name when there are any; otherwise it binds them by position. Setting the
 * statement closes the dataset and clears its parameters, so parameters must be set after the
 * text. Open must succeed before Rows is used. UpdateTable reports one table only when the
 * statement or the procedure's fromstr clearly names exactly one.
 */
#include "platform/provider/DataSet.h"

#include "platform/Exception.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

namespace provider {

QVariant paramsToVariant(const Params &params) {
    QVariantList list;
    for (const Param &p : params) list << QVariant(QVariantList{p.name, p.value, p.direction});
    return list;
}

Params paramsFromVariant(const QVariant &v) {
    Params out;
    // An absent or null parameter value gives an empty list rather than an error.
    if (!v.isValid() || v.isNull()) return out;
    if (v.typeId() != QMetaType::QVariantList)
        throw kesta::Exception(QStringLiteral("Parameters must be an array of [name, value, direction]"));
    for (const QVariant &e : v.toList()) {
        const QVariantList item = e.toList();
        if (e.typeId() != QMetaType::QVariantList || item.size() < 2 || item.size() > 3 ||
            item[0].typeId() != QMetaType::QString)
            throw kesta::Exception(QStringLiteral("Parameters must be an array of [name, value, direction]"));
        Param p;
        p.name = item[0].toString();
        while (p.name.startsWith(QLatin1Char(':')) || p.name.startsWith(QLatin1Char('@'))) p.name.remove(0, 1);
        p.value = item[1];
        // A JSON-style null becomes an invalid QVariant, which is the null that packets and
        // bindings use.
        if (p.value.typeId() == QMetaType::Nullptr) p.value = QVariant();
        if (item.size() == 3) p.direction = item[2].toInt();
        out << p;
    }
    return out;
}

namespace {

// ":name" markers outside quotes, in order of first appearance.
QStringList namedMarkers(const QString &sql) {
    QStringList names;
    QChar quote;
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql[i];
        if (!quote.isNull()) {
            // Inside quotes, only the matching quote ends the quoted run, so markers inside 'a:b'
            // or "x:y" are ignored.
            if (c == quote) quote = QChar();
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            continue;
        }
        // A colon counts only when a letter or underscore follows it and another colon does not
        // precede it. In "x::int", the first colon is followed by ':' and the second is preceded
        // by ':', so neither starts a marker.
        if (c == QLatin1Char(':') && i + 1 < sql.size() && (sql[i + 1].isLetter() || sql[i + 1] == QLatin1Char('_')) &&
            (i == 0 || sql[i - 1] != QLatin1Char(':'))) {
            qsizetype j = i + 1;
            while (j < sql.size() && (sql[j].isLetterOrNumber() || sql[j] == QLatin1Char('_'))) ++j;
            const QString n = sql.mid(i + 1, j - i - 1);
            // Names are kept once each, in the spelling of their first appearance, with case
            // ignored.
            if (!names.contains(n, Qt::CaseInsensitive)) names << n;
            // Skips past the name so that the loop resumes at the character after it.
            i = j - 1;
        }
    }
    return names;
}

kesta::Exception noDatabase() { return kesta::DatabaseError(QStringLiteral("No database name is set")); }

} // namespace

QString singleTableOf(const QString &select) {
    // Matches SELECT ... FROM, one table name (plain, [bracketed] or "quoted"), an optional alias
    // that is not a keyword, then the end of the text or WHERE, ORDER or GROUP. For example,
    // "select * from [Order Lines] o where x=1" gives "Order Lines", while "from t1, t2" or a join
    // does not match and gives empty.
    static const QRegularExpression re(
        QStringLiteral("^\\s*select\\b.*?\\bfrom\\s+([A-Za-z_][\\w.]*|\\[[^\\]]+\\]|\"[^\"]+\")"
                       "(?:\\s+(?:as\\s+)?(?!where\\b|order\\b|group\\b)[A-Za-z_]\\w*)?"
                       "\\s*(?:;\\s*)?(?:$|\\bwhere\\b|\\border\\b|\\bgroup\\b)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    const auto m = re.match(select);
    if (!m.hasMatch()) return {};
    QString t = m.captured(1);
    if ((t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) ||
        (t.startsWith(QLatin1Char('"')) && t.endsWith(QLatin1Char('"'))))
        t = t.mid(1, t.size() - 2);
    return t;
}

// ---- TQuery -----------------------------------------------------------------------

TQuery::TQuery(QString name, db::Connection *connection) : TDataSet(std::move(name)), connection_(connection) {}

void TQuery::SetCommandText(const QString &text) {
    // Closing first releases any open result of the old text. Parameters belong to that text, so
    // they are cleared too.
    Close();
    sql_ = text;
    params_.clear();
    positional_.clear();
    Delivered = 0;
}

void TQuery::setStatement(const QString &sql, const QVariantList &values) {
    SetCommandText(sql);
    // Set after SetCommandText, because that call clears the positional values.
    positional_ = values;
}

Params TQuery::GetParams() {
    Params out;
    for (const QString &n : namedMarkers(sql_)) {
        Param p;
        p.name = n;
        for (const Param &given : params_)
            if (given.name.compare(n, Qt::CaseInsensitive) == 0) p.value = given.value;
        out << p;
    }
    return out;
}

QSqlDatabase TQuery::Database() {
    if (!connection_) throw noDatabase();
    return connection_->forThisThread();
}

QString TQuery::ErrorText(const QSqlError &e) const {
    return connection_ ? connection_->errorText(e) : db::errorText(e);
}

QString TQuery::UpdateTable() const { return singleTableOf(sql_); }

QSqlQuery TQuery::run() {
    QSqlDatabase db = Database();
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Other databases run a text without values directly, as they always did.
    const bool values = !(params_.isEmpty() && positional_.isEmpty());
    // SQLite always goes through a prepared statement, while other drivers run a text that has no
    // values directly.
    const bool direct = !values && db.driverName() != QLatin1String("QSQLITE");
    bool ok = direct ? q.exec(sql_) : db::prepareStatement(q, sql_); // the text as sent
    if (ok && values) {
        const QStringList named = namedMarkers(sql_);
        if (!named.isEmpty()) {
            for (const QString &n : named) {
                QVariant v;
                for (const Param &p : params_)
                    if (p.name.compare(n, Qt::CaseInsensitive) == 0) v = p.value;
                // Each named marker is bound, and a marker with no matching parameter is bound to
                // a null.
                q.bindValue(QLatin1Char(':') + n, v);
            }
        } else {
            // Without named markers, positional values bind first and given parameters after them,
            // in that order.
            for (const QVariant &v : positional_) q.addBindValue(v);
            for (const Param &p : params_) q.addBindValue(p.value);
        }
    }
    if (ok && !direct) ok = q.exec();
    if (!ok) throw kesta::DatabaseError(ErrorText(q.lastError()));
    return q;
}

void TQuery::Open() {
    Close();
    QSqlQuery q = run();
    // The query has already run at this point, so a statement that is not a SELECT has taken
    // effect before it is refused.
    if (!q.isSelect()) throw kesta::DatabaseError(QStringLiteral("CommandText does not return a result set"));
    rows_.emplace(std::move(q));
}

void TQuery::Close() { rows_.reset(); }

db::ResultRows &TQuery::Rows() {
    if (!rows_)
        throw kesta::DatabaseError(QStringLiteral("%1: Cannot perform this operation on a closed dataset").arg(Name()));
    return *rows_;
}

void TQuery::ExecSQL() {
    Close();
    run();
}

// ---- TStoredProcDataSet ----------------------------------------------------------------

TStoredProcDataSet::TStoredProcDataSet(QString name, db::Connection &connection)
    : TDataSet(std::move(name)), connection_(connection), proc_(connection) {}

Params TStoredProcDataSet::GetParams() {
    Params out;
    for (const db::ProcParam &p : proc_.params()) {
        Param q;
        q.name = p.name;
        while (q.name.startsWith(QLatin1Char('@'))) q.name.remove(0, 1);
        q.value = p.value;
        // Any direction that is neither input nor output maps to pdInputOutput.
        q.direction = p.direction == db::ParamDirection::Input    ? pdInput
                      : p.direction == db::ParamDirection::Output ? pdOutput
                                                                  : pdInputOutput;
        out << q;
    }
    return out;
}

void TStoredProcDataSet::SetParams(const Params &params) {
    for (const Param &p : params) proc_.paramByName(p.name).value = p.value;
}

void TStoredProcDataSet::Open() {
    Close();
    proc_.execute();
    // active_ and Delivered are set only after execute returns, so a failing procedure leaves the
    // dataset closed.
    active_ = true;
    Delivered = 0;
}

void TStoredProcDataSet::Close() {
    proc_.close();
    active_ = false;
}

void TStoredProcDataSet::ExecSQL() {
    Close();
    proc_.execute();
    proc_.close();
}

QSqlDatabase TStoredProcDataSet::Database() { return connection_.forThisThread(); }

QString TStoredProcDataSet::ErrorText(const QSqlError &e) const { return connection_.errorText(e); }

QString TStoredProcDataSet::UpdateTable() const {
    // findParam is not const, hence the cast; the lookup does not change the parameter.
    auto &self = const_cast<db::StoredProc &>(proc_);
    if (db::ProcParam *from = self.findParam(QStringLiteral("fromstr"))) {
        // Only a lone identifier, optionally dotted, counts as a table. "dbo.Orders" is returned,
        // while "Orders o" or a join gives empty.
        static const QRegularExpression plain(QStringLiteral("^\\s*([A-Za-z_][\\w.]*)\\s*$"));
        const auto m = plain.match(from->asString());
        if (m.hasMatch()) return m.captured(1);
    }
    return {};
}

} // namespace provider
