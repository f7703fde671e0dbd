/*
 * Finds and runs stored procedures on two kinds of database. On SQLite, the name is looked up in a
 * registry of C++ bodies that the whole process shares behind a mutex. On other databases, the
 * parameters are read from INFORMATION_SCHEMA and the procedure runs in an EXEC batch. StoredProc
 * loads its parameters lazily through params(), and execute() clears the outputs, runs the
 * procedure and keeps its rows in rows_. ResultRows reads forward from whichever source it holds,
 * checked in this order: a live QSqlQuery, a RowSource, or rows held in memory.
 */
#include "platform/db/StoredProc.h"

#include "platform/Exception.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"

#include <QHash>
#include <QSqlField>
#include <QStringList>

#include <mutex>

namespace db {

namespace {

// The name without blanks around it and the leading '@'s. A view: names are
// looked up many times a call.
QStringView bareParamName(QStringView name) {
    // Strips every leading '@', so " @@Size " gives "Size".
    name = name.trimmed();
    while (name.startsWith(u'@')) name = name.sliced(1);
    return name;
}

// "dbo.[Proc];1" -> {"dbo", "Proc"}
QStringList procNameParts(const QString &name) {
    // Anything from the first ';' on goes before splitting, so "Proc;1" and "Proc" name the same
    // procedure.
    QString n = name.trimmed();
    const qsizetype semicolon = n.indexOf(QLatin1Char(';'));
    if (semicolon >= 0) n.truncate(semicolon);
    QStringList parts = n.split(QLatin1Char('.'));
    for (QString &p : parts) {
        p = p.trimmed();
        // A part is unquoted only when it both opens with '[' and closes with ']', and each "]]"
        // inside becomes "]": "[a]]b]" gives "a]b".
        if (p.startsWith(QLatin1Char('[')) && p.endsWith(QLatin1Char(']')))
            p = p.mid(1, p.size() - 2).replace(QStringLiteral("]]"), QStringLiteral("]"));
    }
    return parts;
}

// Undoes the unquoting above, so "a]b" gives "[a]]b]".
QString bracketed(QString part) {
    return QLatin1Char('[') + part.replace(QLatin1Char(']'), QStringLiteral("]]")) + QLatin1Char(']');
}

// The message shows the unquoted parts, so "dbo.[Proc];1" is reported as 'dbo.Proc'.
kesta::Exception procNotFound(const QString &name) {
    return kesta::DatabaseError(
        QStringLiteral("Could not find stored procedure '%1'.").arg(procNameParts(name).join(QLatin1Char('.'))));
}

// --- the SQLite procedures --------------------------------------------------

struct SqliteProcedure {
    QList<ProcParam> declared;
    SqliteProcedureBody body;
};

// byName is read and written only while mutex is held.
struct SqliteRegistry {
    std::mutex mutex;
    QHash<QString, SqliteProcedure> byName;
};

SqliteRegistry &sqliteRegistry() {
    static SqliteRegistry registry;
    return registry;
}

// The schema is dropped and case ignored, so "dbo.Proc" and "PROC;2" share the key "proc". split
// always yields at least one part, so last() has an element.
QString sqliteKey(const QString &name) {
    const QStringList parts = procNameParts(name);
    return parts.last().toLower();
}

// Hands back a copy made under the lock, so the body runs unlocked and is not affected by a later
// register or unregister.
std::optional<SqliteProcedure> findSqliteProcedure(const QString &name) {
    SqliteRegistry &r = sqliteRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.byName.constFind(sqliteKey(name));
    if (it == r.byName.constEnd()) return std::nullopt;
    return *it;
}

bool isSqlite(const QSqlDatabase &db) { return db.driverName() == QLatin1String("QSQLITE"); }

// --- SQL Server ---------------------------------------------------------------

QMetaType::Type sqlServerKind(const QString &dataType) {
    // Matching ignores case. Every type whose name contains "date" (datetime2, smalldatetime, ...)
    // maps to QDateTime. Any type not listed here, such as nvarchar, maps to QString.
    const QString t = dataType.toLower();
    if (t == QLatin1String("int") || t == QLatin1String("smallint") || t == QLatin1String("tinyint"))
        return QMetaType::Int;
    if (t == QLatin1String("bigint")) return QMetaType::LongLong;
    if (t == QLatin1String("bit")) return QMetaType::Bool;
    if (t == QLatin1String("float") || t == QLatin1String("real") || t == QLatin1String("decimal") ||
        t == QLatin1String("numeric") || t == QLatin1String("money") || t == QLatin1String("smallmoney"))
        return QMetaType::Double;
    if (t.contains(QLatin1String("date")) || t == QLatin1String("time")) return QMetaType::QDateTime;
    if (t.contains(QLatin1String("binary")) || t == QLatin1String("image")) return QMetaType::QByteArray;
    return QMetaType::QString;
}

// The result goes into DECLARE of an output variable. A length of -1 gives "(max)", 50 gives
// "nvarchar(50)", and a null length reads as 0 and becomes "(1)". decimal with 18 and 4 gives
// "decimal(18,4)".
QString sqlServerTypeText(const QString &dataType, const QVariant &maxLength, const QVariant &precision,
                          const QVariant &scale) {
    const QString t = dataType.toLower();
    if (t.endsWith(QLatin1String("char")) || t.endsWith(QLatin1String("binary"))) {
        const int len = maxLength.toInt();
        return t + (len < 0 ? QStringLiteral("(max)") : QStringLiteral("(%1)").arg(qMax(1, len)));
    }
    if (t == QLatin1String("decimal") || t == QLatin1String("numeric"))
        return t + QStringLiteral("(%1,%2)").arg(precision.toInt()).arg(scale.toInt());
    return t;
}

} // namespace

// --- ProcParam ----------------------------------------------------------------

namespace {
// A linear scan in which the first match wins; "pagesize" finds "@PageSize".
ProcParam *findIn(QList<ProcParam> &params, const QString &name) {
    const QStringView bare = bareParamName(name);
    for (ProcParam &p : params)
        if (bareParamName(p.name).compare(bare, Qt::CaseInsensitive) == 0) return &p;
    return nullptr;
}
} // namespace

ProcParam &procParam(QList<ProcParam> &params, const QString &name) {
    if (ProcParam *p = findIn(params, name)) return *p;
    throw kesta::DatabaseError(QStringLiteral("Parameter '%1' not found").arg(name));
}

// A string like "abc" fails toInt and raises ConvertError; a null value raises before any
// conversion is tried.
int ProcParam::asInteger() const {
    if (isNull())
        throw kesta::Exception(QStringLiteral("Could not convert variant of type (Null) into type (Integer)"),
                               QStringLiteral("EVariantTypeCastError"));
    bool ok = false;
    const int v = value.toInt(&ok);
    if (!ok) throw kesta::ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(value.toString()));
    return v;
}

// --- ResultRows ---------------------------------------------------------------

ResultRows::ResultRows(QSqlQuery query) : columns_(query.record()) {
    // The query is shared, so every copy of these rows steps one and the same cursor.
    query_ = std::make_shared<QSqlQuery>(std::move(query));
}

ResultRows::ResultRows(QSqlRecord columns, std::shared_ptr<RowSource> source)
    : source_(std::move(source)), columns_(std::move(columns)) {}

ResultRows::ResultRows(QSqlRecord columns, QList<QVariantList> rows)
    : columns_(std::move(columns)), held_(std::move(rows)) {}

bool ResultRows::next() {
    if (query_) return query_->next();
    if (source_) return source_->next();
    // Held rows start at -1. With two rows, next() gives 0, then 1, then sets row_ to 2 and
    // returns false; a default-constructed ResultRows returns false at once.
    if (row_ + 1 >= held_.size()) {
        row_ = held_.size();
        return false;
    }
    ++row_;
    return true;
}

QVariant ResultRows::value(int column) const {
    if (query_) return query_->value(column);
    if (source_) return source_->value(column);
    // Before the first row or past the last one, the value is null.
    if (row_ < 0 || row_ >= held_.size()) return {};
    return held_.at(row_).value(column);
}

QVariant ResultRows::value(const QString &column) const {
    // An unknown column name gives null, not an error.
    const int i = int(columns_.indexOf(column));
    return i < 0 ? QVariant() : value(i);
}

QSqlRecord ResultRows::record() const {
    if (query_) return query_->record();
    // For held or RowSource rows, the current values are copied into a copy of the columns.
    QSqlRecord r = columns_;
    for (int i = 0; i < r.count(); ++i) r.setValue(i, value(i));
    return r;
}

// --- StoredProc -----------------------------------------------------------------

StoredProc::StoredProc(Connection &connection, QString name) : connection_(connection), name_(std::move(name)) {}

void StoredProc::setName(const QString &name) {
    // Drops the old procedure's rows first; the parameters are reloaded on their next use.
    close();
    name_ = name;
    params_.clear();
    paramsLoaded_ = false;
}

// Only this object's share goes; another copy of the rows keeps a live query or source open.
void StoredProc::close() { rows_ = ResultRows(); }

void StoredProc::refreshParams() {
    QSqlDatabase db = connection_.forThisThread();
    if (isSqlite(db)) {
        const auto proc = findSqliteProcedure(name_);
        if (!proc) throw procNotFound(name_);
        // On SQLite, the parameters are a copy of those registered.
        params_ = proc->declared;
    } else {
        loadSqlServerParams(db);
    }
    // Set only after loading succeeds, so after a throw the next params() loads again.
    paramsLoaded_ = true;
}

QList<ProcParam> &StoredProc::params() {
    if (!paramsLoaded_) refreshParams();
    return params_;
}

ProcParam *StoredProc::findParam(const QString &name) { return findIn(params(), name); }

ProcParam &StoredProc::paramByName(const QString &name) { return procParam(params(), name); }

void StoredProc::registerSqliteProcedure(const QString &name, QList<ProcParam> declared, SqliteProcedureBody body) {
    SqliteRegistry &r = sqliteRegistry();
    std::lock_guard lock(r.mutex);
    // insert replaces any entry with the same key, so registering "dbo.X" replaces "X".
    r.byName.insert(sqliteKey(name), {std::move(declared), std::move(body)});
}

void StoredProc::unregisterSqliteProcedure(const QString &name) {
    SqliteRegistry &r = sqliteRegistry();
    std::lock_guard lock(r.mutex);
    r.byName.remove(sqliteKey(name));
}

ResultRows &StoredProc::execute() {
    // The previous run's live read is released before the next run starts.
    close();
    params(); // loads them when not yet loaded
    // An output left unset by this run must read as null, not as the last run's.
    for (ProcParam &p : params_)
        if (p.direction == ParamDirection::Output) p.value = QVariant();

    QSqlDatabase db = connection_.forThisThread();
    if (isSqlite(db)) {
        const auto proc = findSqliteProcedure(name_);
        if (!proc) throw procNotFound(name_);
        // The body writes its outputs straight into params_.
        rows_ = proc->body(db, params_);
    } else {
        rows_ = executeSqlServer(db);
    }
    return rows_;
}

void StoredProc::loadSqlServerParams(QSqlDatabase &db) {
    const QStringList parts = procNameParts(name_);
    const QString proc = parts.last();
    const QString schema = parts.size() > 1 ? parts.at(parts.size() - 2) : QString();
    const QString schemaCondition = schema.isEmpty() ? QString() : QStringLiteral(" AND SPECIFIC_SCHEMA = ?");
    // The keys bind in the order of the '?' markers: the name first, then the schema when one is
    // given. Without a schema, a procedure of that name in any schema matches.
    QVariantList keys{proc};
    if (!schema.isEmpty()) keys << schema;

    QSqlQuery exists = exec(db,
                            QStringLiteral("SELECT COUNT(*) FROM INFORMATION_SCHEMA.ROUTINES "
                                           "WHERE ROUTINE_TYPE = 'PROCEDURE' AND SPECIFIC_NAME = ?") +
                                schemaCondition,
                            keys);
    // No row, or a count of 0, means not found.
    if (!exists.next() || exists.value(0).toInt() == 0) throw procNotFound(name_);

    // Only positions from 1 on are read, in the order they were declared.
    QSqlQuery q = exec(db,
                       QStringLiteral("SELECT PARAMETER_NAME, PARAMETER_MODE, DATA_TYPE, "
                                      "CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE "
                                      "FROM INFORMATION_SCHEMA.PARAMETERS "
                                      "WHERE SPECIFIC_NAME = ? AND ORDINAL_POSITION > 0") +
                           schemaCondition + QStringLiteral(" ORDER BY ORDINAL_POSITION"),
                       keys);
    QList<ProcParam> params;
    while (q.next()) {
        ProcParam p;
        p.name = q.value(0).toString();
        const QString mode = q.value(1).toString().toUpper();
        // SQL Server reports its OUTPUT parameters as INOUT.
        p.direction = mode == QLatin1String("IN")    ? ParamDirection::Input
                      : mode == QLatin1String("OUT") ? ParamDirection::Output
                                                     : ParamDirection::InputOutput;
        const QString dataType = q.value(2).toString();
        p.type = QMetaType(sqlServerKind(dataType));
        p.sqlType = sqlServerTypeText(dataType, q.value(3), q.value(4), q.value(5));
        params << p;
    }
    // Assigned only after every row is read, so a throw leaves the earlier list.
    params_ = params;
}

ResultRows StoredProc::executeSqlServer(QSqlDatabase &db) {
    // Through ODBC, SQL Server hands out output parameters only after every row
    // of the result set has been read, and Qt reads them right after the call. So
    // the call runs in a batch that selects the outputs as a last result set.
    QStringList declarations, arguments, outputs;
    // For @A as input and @B as an int output, this builds "DECLARE @kesta_out0 int = ?;", then
    // "EXEC ... @A = ?, @B = @kesta_out0 OUTPUT", then "SELECT @kesta_out0". The values bind in
    // that same order: declarations first, then arguments.
    QVariantList declarationValues, argumentValues;
    int n = 0;
    for (const ProcParam &p : params_) {
        // A null is bound as a null of the declared kind.
        const QVariant value = p.isNull() ? QVariant(p.type) : p.value;
        if (!p.isOutput()) {
            arguments << p.name + QStringLiteral(" = ?");
            argumentValues << value;
            continue;
        }
        const QString var = QStringLiteral("@kesta_out%1").arg(n++);
        declarations << QStringLiteral("DECLARE %1 %2 = ?;").arg(var, p.sqlType);
        declarationValues << value;
        arguments << p.name + QStringLiteral(" = ") + var + QStringLiteral(" OUTPUT");
        outputs << var;
    }
    QStringList nameParts = procNameParts(name_);
    // Each part is quoted again, so "dbo.[Proc];1" runs as [dbo].[Proc].
    for (QString &part : nameParts) part = bracketed(part);

    // SET NOCOUNT ON stops the server from sending row counts for the statements in the batch.
    QString batch = QStringLiteral("SET NOCOUNT ON;\n") + declarations.join(QLatin1Char('\n')) +
                    QStringLiteral("\nEXEC ") + nameParts.join(QLatin1Char('.')) + QLatin1Char(' ') +
                    arguments.join(QStringLiteral(", ")) + QStringLiteral(";\n");
    if (!outputs.isEmpty()) batch += QStringLiteral("SELECT ") + outputs.join(QStringLiteral(", ")) + QLatin1Char(';');

    QSqlQuery q = exec(db, batch, declarationValues + argumentValues);

    struct Held {
        QSqlRecord columns;
        QList<QVariantList> rows;
    };
    QList<Held> sets;
    // continue in a do-while goes to the loop condition, so a result that is not a select is
    // skipped and the next one is still fetched.
    do {
        if (!q.isSelect()) continue;
        Held set{q.record(), {}};
        const int columns = int(set.columns.count());
        while (q.next()) {
            QVariantList row;
            row.reserve(columns);
            for (int i = 0; i < columns; ++i) row << q.value(i);
            set.rows << row;
        }
        sets << set;
    } while (q.nextResult());
    // Checked once, after every result has been read.
    if (q.lastError().isValid()) throw kesta::DatabaseError(connection_.errorText(q.lastError()));

    if (!outputs.isEmpty()) {
        if (sets.isEmpty()) throw kesta::DatabaseError(QStringLiteral("%1 returned no output values").arg(name_));
        // The last set is the SELECT of the outputs. Its first row fills the outputs in declared
        // order, and a missing value gives null.
        const Held last = sets.takeLast();
        const QVariantList values = last.rows.value(0);
        int k = 0;
        for (ProcParam &p : params_)
            if (p.isOutput()) p.value = values.value(k++);
    }
    // Only the procedure's first result set is kept; any later ones are dropped.
    if (sets.isEmpty()) return ResultRows();
    return ResultRows(sets.first().columns, sets.first().rows);
}

} // namespace db
