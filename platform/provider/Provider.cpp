#include "platform/provider/Provider.h"

#include "platform/db/ClientStatement.h"
#include "platform/db/StatementCache.h"

#include "platform/Exception.h"

#include <QHash>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QSqlRecord>

#include <memory>

namespace provider {

namespace {

// "orders", "dbo.orders": letters, digits and '_', parts joined by dots.
bool isPlainName(const QString &name) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)*$"));
    return plain.match(name).hasMatch();
}

// Names in a delta come from the client: they are always quoted here, and a
// quote inside a name is doubled, so a name can never end its quoting early.
// (The drivers' own escaping passes names that look quoted already.)
QString quoted(const QSqlDatabase &db, const QString &name, QSqlDriver::IdentifierType type) {
    const bool sqlite = db.driverName() == QLatin1String("QSQLITE");
    auto one = [sqlite](QString part) {
        return sqlite ? QLatin1Char('"') + part.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"')
                      : QLatin1Char('[') + part.replace(QLatin1Char(']'), QStringLiteral("]]")) + QLatin1Char(']');
    };
    if (type == QSqlDriver::TableName && isPlainName(name)) {
        QStringList parts = name.split(QLatin1Char('.'));
        for (QString &p : parts) p = one(p);
        return parts.join(QLatin1Char('.'));
    }
    return one(name);
}

QStringList primaryKeyOf(const QSqlDatabase &db, const QString &table) {
    QStringList keys;
    if (!isPlainName(table)) return keys; // only names the catalogue can hold are looked up
    const QSqlIndex idx = db.primaryIndex(table);
    for (int i = 0; i < idx.count(); ++i) keys << idx.fieldName(i);
    return keys;
}

// What the database's catalogue says about one column of a table.
struct ColumnFacts {
    bool notNull = false;
    bool madeByDatabase = false; // identity, or SQLite's INTEGER PRIMARY KEY
    qint32 length = 0;           // declared length of a character column
};

qint32 declaredLength(const QString &type) {
    static const QRegularExpression sized(QStringLiteral("char\\s*\\(\\s*(\\d+)\\s*\\)"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = sized.match(type);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

// Keyed by the column name in lower case. Empty for names the catalogue cannot hold.
QHash<QString, ColumnFacts> columnFactsOf(const QSqlDatabase &db, const QString &table) {
    QHash<QString, ColumnFacts> facts;
    if (!isPlainName(table)) return facts;
    const QSqlRecord columns = db.record(table);
    for (int i = 0; i < columns.count(); ++i) {
        const QSqlField f = columns.field(i);
        ColumnFacts c;
        c.notNull = f.requiredStatus() == QSqlField::Required;
        c.madeByDatabase = f.isAutoValue();
        c.length = f.length() > 0 && fieldTypeOf(f.metaType()) == FieldType::String ? qint32(f.length()) : 0;
        facts.insert(f.name().toLower(), c);
    }
    QSqlQuery q(db);
    if (db.driverName() == QLatin1String("QSQLITE")) {
        // The driver reports no lengths, and SQLite keeps the declared type as written.
        if (!q.exec(QStringLiteral("PRAGMA table_info(%1)")
                        .arg(quoted(db, table.section(QLatin1Char('.'), -1), QSqlDriver::TableName))))
            return facts;
        int keyColumns = 0;
        QString integerKey;
        while (q.next()) {
            ColumnFacts &c = facts[q.value(1).toString().toLower()];
            const QString type = q.value(2).toString();
            c.length = declaredLength(type);
            c.notNull = q.value(3).toInt() != 0;
            c.madeByDatabase = false; // the driver calls every integer key column so
            if (q.value(5).toInt() > 0) {
                ++keyColumns;
                if (type.compare(QLatin1String("integer"), Qt::CaseInsensitive) == 0)
                    integerKey = q.value(1).toString();
            }
        }
        // Only a single-column INTEGER PRIMARY KEY is the row id that SQLite fills.
        if (keyColumns == 1 && !integerKey.isEmpty()) facts[integerKey.toLower()].madeByDatabase = true;
    } else if (db.driverName() == QLatin1String("QODBC")) {
        q.prepare(QStringLiteral("SELECT name FROM sys.identity_columns WHERE object_id = OBJECT_ID(?)"));
        q.addBindValue(table);
        if (q.exec())
            while (q.next()) facts[q.value(0).toString().toLower()].madeByDatabase = true;
    }
    return facts;
}

// What fieldsOf needs of a table's catalogue. Read once per connection and
// kept until the schema changes: reading it costs more than a short query.
struct TableFacts {
    QStringList keys;
    QHash<QString, ColumnFacts> columns;
};

std::shared_ptr<const TableFacts> tableFactsOf(const QSqlDatabase &db, const QString &table) {
    return std::static_pointer_cast<const TableFacts>(
        db::schemaFacts(db, QStringLiteral("provider.table\n") + table.toLower(), [&] {
            auto facts = std::make_shared<TableFacts>();
            facts->keys = primaryKeyOf(db, table);
            facts->columns = columnFactsOf(db, table);
            return std::shared_ptr<const void>(std::move(facts));
        }));
}

} // namespace

TDataSetProvider::TDataSetProvider(QString name, TDataSet *dataSet, unsigned options)
    : name_(std::move(name)), dataSet_(dataSet), options_(options) {}

void TDataSetProvider::useCommandText(const QString &commandText) {
    if (commandText.isEmpty()) return;
    if (!(options_ & poAllowCommandText))
        throw kesta::DatabaseError(QStringLiteral("CommandText changes are not allowed"));
    dataSet_->SetCommandText(commandText);
}

QList<FieldDef> TDataSetProvider::fieldsOf(const QSqlRecord &columns, const QString &table) {
    static const TableFacts none;
    std::shared_ptr<const TableFacts> known;
    if (!table.isEmpty()) {
        try {
            known = tableFactsOf(dataSet_->Database(), table);
        } catch (const kesta::Exception &) {}
    }
    const QStringList &keys = known ? known->keys : none.keys;
    const QHash<QString, ColumnFacts> &facts = known ? known->columns : none.columns;
    QList<FieldDef> fields;
    for (int i = 0; i < columns.count(); ++i) {
        const QSqlField f = columns.field(i);
        FieldDef d;
        d.name = f.name();
        d.type = fieldTypeOf(f.metaType());
        d.size = d.type == FieldType::String && f.length() > 0 ? qint32(f.length()) : 0;
        bool required = f.requiredStatus() == QSqlField::Required;
        bool made = f.isAutoValue();
        if (const auto c = facts.constFind(d.name.toLower()); c != facts.cend()) {
            if (d.type == FieldType::String && c->length > 0) d.size = c->length;
            required = c->notNull;
            made = made || c->madeByDatabase;
        }
        if (made) required = false;
        if (required) d.flags |= ffRequired;
        if (made) d.flags |= ffAutoInc;
        if (f.isReadOnly()) d.flags |= ffReadOnly;
        if (keys.contains(d.name, Qt::CaseInsensitive)) d.flags |= ffKey;
        fields << d;
    }
    if (fields.isEmpty())
        throw kesta::DatabaseError(QStringLiteral("%1: the result has no fields").arg(dataSet_->Name()));
    return fields;
}

QByteArray TDataSetProvider::GetRecords(int count, int &recsOut, int options, const QString &commandText,
                                        const Params *params) {
    std::lock_guard guard(dataSet_->Guard());
    db::ClientStatementGuard fence(dataSet_->Database()); // statements come from the client
    recsOut = 0;
    useCommandText(commandText);
    if (params && !params->isEmpty()) {
        dataSet_->Close();
        dataSet_->SetParams(*params);
    }
    const bool reset = options & grReset;
    try {
        if (!dataSet_->Active()) {
            const int skip = reset ? 0 : dataSet_->Delivered;
            dataSet_->Open();
            db::ResultRows &rows = dataSet_->Rows();
            for (int i = 0; i < skip && rows.next(); ++i) {}
            dataSet_->Delivered = skip;
        } else if (reset && dataSet_->Delivered > 0) {
            dataSet_->Open();
        }
        db::ResultRows &rows = dataSet_->Rows();
        const QString table = dataSet_->UpdateTable();
        PacketWriter w(table, fieldsOf(rows.columns(), table));
        recsOut = count == 0 ? 0 : w.addRows(rows, count < 0 ? -1 : count);
        dataSet_->Delivered = (count < 0 || recsOut < count) ? 0 : dataSet_->Delivered + recsOut;
        dataSet_->Close();
        QByteArray packet = w.finish();
        fence.commit(); // the answer is whole: what the statement wrote stands
        return packet;
    } catch (const kesta::Exception &e) {
        dataSet_->Close();
        if (!fence.holdsWrite()) throw;
        throw kesta::Exception(db::nothingChanged(e.message()), e.className());
    } catch (...) {
        dataSet_->Close();
        throw;
    }
}

QByteArray TDataSetProvider::ApplyUpdates(const QByteArray &deltaBytes, int maxErrors, int &errorCount) {
    std::lock_guard guard(dataSet_->Guard());
    const db::ClientStatementGuard fence(dataSet_->Database()); // statements come from the client
    errorCount = 0;
    const DeltaPacket delta = decodeDelta(deltaBytes);
    if (delta.errors) throw InvalidPacket(QStringLiteral("not a delta"));
    QString table = delta.table.trimmed();
    if (table.isEmpty()) table = dataSet_->UpdateTable();
    if (table.isEmpty() && !delta.rows.isEmpty())
        throw kesta::DatabaseError(QStringLiteral("Unable to resolve records: no table name"));
    dataSet_->Close();
    const DeltaPacket errors = delta.rows.isEmpty()
                                   ? DeltaPacket{table, delta.fields, {}, true}
                                   : applyDelta(dataSet_->Database(), *dataSet_, delta, table, maxErrors, errorCount);
    return encodeDelta(errors);
}

Params TDataSetProvider::GetParams() {
    std::lock_guard guard(dataSet_->Guard());
    return dataSet_->GetParams();
}

void TDataSetProvider::Execute(const QString &commandText, Params &params) {
    std::lock_guard guard(dataSet_->Guard());
    db::ClientStatementGuard fence(dataSet_->Database()); // statements come from the client
    useCommandText(commandText);
    dataSet_->Close();
    if (!params.isEmpty()) dataSet_->SetParams(params);
    try {
        dataSet_->ExecSQL();
        params = dataSet_->GetParams();
        fence.commit();
    } catch (const kesta::Exception &e) {
        if (!fence.holdsWrite()) throw;
        throw kesta::Exception(db::nothingChanged(e.message()), e.className());
    }
}

QByteArray TDataSetProvider::RowRequest(const QByteArray &rowBytes, int requestType) {
    std::lock_guard guard(dataSet_->Guard());
    const db::ClientStatementGuard fence(dataSet_->Database()); // statements come from the client
    const DataPacket row = decodePacket(rowBytes);
    if (!(requestType & rrRefresh)) return rowBytes;
    QString table = row.table.trimmed();
    if (table.isEmpty()) table = dataSet_->UpdateTable();
    if (table.isEmpty()) throw kesta::DatabaseError(QStringLiteral("Unable to refresh: no table name"));
    QSqlDatabase db = dataSet_->Database();
    QList<int> keys;
    for (int i = 0; i < row.fields.size(); ++i)
        if (row.fields[i].isKey()) keys << i;
    if (keys.isEmpty()) {
        const QStringList pk = primaryKeyOf(db, table);
        for (const QString &k : pk)
            if (row.fieldIndex(k) >= 0) keys << row.fieldIndex(k);
    }
    if (keys.isEmpty()) throw kesta::DatabaseError(QStringLiteral("Unable to refresh: no key fields"));

    QStringList columns;
    for (const FieldDef &f : row.fields) columns << quoted(db, f.name, QSqlDriver::FieldName);
    QStringList where;
    for (int k : keys) where << quoted(db, row.fields[k].name, QSqlDriver::FieldName) + QStringLiteral(" = ?");
    const QString sql = QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") +
                        quoted(db, table, QSqlDriver::TableName) + QStringLiteral(" WHERE ") +
                        where.join(QStringLiteral(" AND "));
    PacketWriter w(table, row.fields);
    for (const QVariantList &r : row.rows) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        bool ok = db::prepareStatement(q, sql);
        for (int k : keys) q.addBindValue(r.value(k));
        if (ok) ok = q.exec();
        if (!ok) throw kesta::DatabaseError(dataSet_->ErrorText(q.lastError()));
        if (q.next()) {
            QVariantList cells;
            for (int i = 0; i < row.fields.size(); ++i) cells << q.value(i);
            w.addRow(cells);
        }
    }
    return w.finish();
}

// ---- resolver ---------------------------------------------------------------------------

namespace {

struct Statement {
    QString sql;
    QVariantList values;
    bool mustHit = false; // a modify or delete that changes nothing failed
    bool skip = false;
};

class Resolver {
public:
    Resolver(QSqlDatabase db, const DeltaPacket &d, const QString &table) : db_(std::move(db)), d_(d) {
        table_ = quoted(db_, table, QSqlDriver::TableName);
        for (int i = 0; i < d_.fields.size(); ++i)
            if (d_.fields[i].isKey()) keys_ << i;
        if (keys_.isEmpty()) {
            for (const QString &k : primaryKeyOf(db_, table))
                if (d_.fieldIndex(k) >= 0) keys_ << d_.fieldIndex(k);
        }
        if (keys_.isEmpty()) {
            for (int i = 0; i < d_.fields.size(); ++i)
                if (d_.fields[i].type != FieldType::Blob) keys_ << i;
        }
    }

    Statement statementFor(const DeltaRow &row) const {
        Statement s;
        switch (row.change) {
        case RowChange::Insert: {
            QStringList cols, marks;
            for (int i = 0; i < d_.fields.size(); ++i) {
                if (!row.assigned.testBit(i)) continue;
                cols << column(i);
                marks << QStringLiteral("?");
                s.values << value(i, row.current.value(i));
            }
            s.sql = cols.isEmpty()
                        ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(table_)
                        : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                              .arg(table_, cols.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
            return s;
        }
        case RowChange::Modify: {
            QStringList sets;
            for (int i = 0; i < d_.fields.size(); ++i) {
                if (!row.assigned.testBit(i)) continue;
                sets << column(i) + QStringLiteral(" = ?");
                s.values << value(i, row.current.value(i));
            }
            if (sets.isEmpty()) {
                s.skip = true;
                return s;
            }
            s.sql =
                QStringLiteral("UPDATE %1 SET %2").arg(table_, sets.join(QStringLiteral(", "))) + where(row, s.values);
            s.mustHit = true;
            return s;
        }
        case RowChange::Delete:
            s.sql = QStringLiteral("DELETE FROM %1").arg(table_) + where(row, s.values);
            s.mustHit = true;
            return s;
        }
        return s;
    }

private:
    QString column(int i) const { return quoted(db_, d_.fields[i].name, QSqlDriver::FieldName); }
    QVariant value(int i, const QVariant &v) const {
        QVariant out = toFieldValue(d_.fields[i], v);
        if (!out.isValid()) return QVariant(QMetaType(QMetaType::QString)); // a typed null binds as NULL
        return out;
    }
    QString where(const DeltaRow &row, QVariantList &values) const {
        QStringList parts;
        for (int k : keys_) {
            const QVariant orig = row.original.value(k);
            if (!orig.isValid() || orig.isNull()) {
                parts << column(k) + QStringLiteral(" IS NULL");
            } else {
                parts << column(k) + QStringLiteral(" = ?");
                values << value(k, orig);
            }
        }
        return QStringLiteral(" WHERE ") + parts.join(QStringLiteral(" AND "));
    }

    QSqlDatabase db_;
    const DeltaPacket &d_;
    QString table_;
    QList<int> keys_;
};

} // namespace

DeltaPacket applyDelta(QSqlDatabase db, TDataSet &errorSource, const DeltaPacket &d, const QString &table,
                       int maxErrors, int &errorCount) {
    errorCount = 0;
    DeltaPacket errors;
    errors.table = table;
    errors.fields = d.fields;
    errors.errors = true;

    Resolver resolver(db, d, table);
    if (!db.transaction()) throw kesta::DatabaseError(errorSource.ErrorText(db.lastError()));
    bool aborted = false;
    for (const DeltaRow &row : d.rows) {
        QString failure;
        try {
            const Statement s = resolver.statementFor(row);
            if (s.skip) continue;
            QSqlQuery q(db);
            bool ok = db::prepareStatement(q, s.sql);
            if (ok) {
                for (const QVariant &v : s.values) q.addBindValue(v);
                ok = q.exec();
            }
            if (!ok)
                failure = errorSource.ErrorText(q.lastError());
            else if (s.mustHit && q.numRowsAffected() == 0)
                failure = QStringLiteral("Record not found or changed by another user");
        } catch (const kesta::Exception &e) {
            failure = e.message();
        }
        if (failure.isEmpty()) continue;
        ++errorCount;
        DeltaRow e = row;
        e.error = failure;
        errors.rows << e;
        if (maxErrors >= 0 && errorCount > maxErrors) {
            aborted = true;
            break;
        }
    }
    if (aborted) {
        db.rollback();
    } else if (!db.commit()) {
        const QString text = errorSource.ErrorText(db.lastError());
        db.rollback();
        throw kesta::DatabaseError(text);
    }
    return errors;
}

} // namespace provider
