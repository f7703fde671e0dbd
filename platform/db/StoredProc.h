#pragma once
// A stored-procedure dataset in place of the ADO one: the procedure's declared
// parameters by name, its outputs and the rows of its result set. SQL Server
// runs the procedure itself; SQLite has none, so the program registers the
// procedures it needs there, done in C++ with the same parameters.
#include <QList>
#include <QMetaType>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace db {

class Connection;

enum class ParamDirection { Input, Output, InputOutput };

// One declared parameter.
struct ProcParam {
    QString name; // as declared, with the '@' ("@PageSize")
    ParamDirection direction = ParamDirection::Input;
    QMetaType type;  // the declared kind (Int, QString, ...)
    QString sqlType; // the declared type in the database's words ("int")
    QVariant value;  // null until set; outputs are set by execute()

    bool isOutput() const { return direction != ParamDirection::Input; }
    bool isNull() const { return !value.isValid() || value.isNull(); }
    // The value as a 32-bit integer. Raises EVariantTypeCastError when it is
    // null and EConvertError when it is no number.
    int asInteger() const;
    QString asString() const { return value.toString(); }
};

// The parameter of that name (without case, with or without the '@'). Raises
// EDatabaseError "Parameter 'X' not found" (X as given) when there is none.
ProcParam &procParam(QList<ProcParam> &params, const QString &name);

// Rows read forward from a source of the program's own (a kept statement
// stepped straight in SQLite): the next row, and a value of the current one.
class RowSource {
public:
    virtual ~RowSource() = default;
    virtual bool next() = 0;
    virtual QVariant value(int column) const = 0;
};

// The rows of a result, read forward once. Live from the database, or held in
// memory where the database gives the outputs only after the rows (SQL Server):
// either way only the result's own rows, never more.
class ResultRows {
public:
    ResultRows() = default;
    explicit ResultRows(QSqlQuery query);                     // active, before its first row
    ResultRows(QSqlRecord columns, QList<QVariantList> rows); // held
    // Rows from a source of their own, with the columns they have; the source
    // lives until the last copy of these rows goes.
    ResultRows(QSqlRecord columns, std::shared_ptr<RowSource> source);

    // Names and field kinds of the columns (values empty); there even with no rows.
    const QSqlRecord &columns() const { return columns_; }
    int columnCount() const { return int(columns_.count()); }
    bool next();
    QVariant value(int column) const;
    QVariant value(const QString &column) const;
    // The current row with its values.
    QSqlRecord record() const;

private:
    std::shared_ptr<QSqlQuery> query_; // live
    std::shared_ptr<RowSource> source_;
    QSqlRecord columns_;
    QList<QVariantList> held_;
    qsizetype row_ = -1;
};

// A procedure done in C++ on SQLite: reads its inputs from params, sets its
// outputs there and returns its result set (an empty ResultRows for none).
// Runs on the calling thread's connection.
using SqliteProcedureBody = std::function<ResultRows(QSqlDatabase &db, QList<ProcParam> &params)>;

// Runs on the calling thread's connection: the live rows belong to that thread.
// Read them and close() on the same thread before another thread executes (a
// live SQLite result also holds its read snapshot until closed).
class StoredProc {
public:
    explicit StoredProc(Connection &connection, QString name = {});

    // "Proc", "Proc;1" or "dbo.Proc": the procedure number after ';' is dropped.
    const QString &name() const { return name_; }
    void setName(const QString &name); // forgets the parameters and the result

    // Loads the declared parameters from the database; values are null.
    void refreshParams();
    // The declared parameters, loaded on first use.
    QList<ProcParam> &params();
    // Names compare without case and without the '@'. Raises EDatabaseError
    // "Parameter 'X' not found" (X as given) when the procedure has none such.
    ProcParam &paramByName(const QString &name);
    ProcParam *findParam(const QString &name);

    // Runs the procedure with the parameters' values. When it returns, the
    // outputs are set and rows() holds the result set before its first row.
    // Raises EDatabaseError with the driver's text.
    ResultRows &execute();
    ResultRows &rows() { return rows_; }
    void close(); // drops the result

    // Adds or replaces a procedure of the SQLite provider.
    static void registerSqliteProcedure(const QString &name, QList<ProcParam> declared, SqliteProcedureBody body);
    static void unregisterSqliteProcedure(const QString &name);

private:
    ResultRows executeSqlServer(QSqlDatabase &db);
    void loadSqlServerParams(QSqlDatabase &db);

    Connection &connection_;
    QString name_;
    QList<ProcParam> params_;
    bool paramsLoaded_ = false;
    ResultRows rows_;
};

} // namespace db
