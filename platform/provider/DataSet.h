#pragma once
// The datasets a provider reads from and writes through: a query on a named
// connection, a stored procedure, and a query on a connection that names no
// database. Each has a guard: a call that uses a dataset holds it throughout,
// so calls on one dataset never interleave while different datasets run in
// parallel. Results belong to the calling thread's connection: whoever opens a
// dataset closes it before the call returns.
#include "platform/db/StoredProc.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <mutex>
#include <optional>

namespace db {
class Connection;
}

namespace provider {

enum ParamDirection { pdInput = 1, pdOutput = 2, pdInputOutput = 3 };

struct Param {
    QString name; // without ':' or '@'
    QVariant value;
    int direction = pdInput;
};
using Params = QList<Param>;

// Parameters as the application-server operations carry them: an array of
// [name, value, direction] arrays (docs/data-packets.md, section 6).
QVariant paramsToVariant(const Params &params);
Params paramsFromVariant(const QVariant &v);

class TDataSet {
public:
    explicit TDataSet(QString name) : name_(std::move(name)) {}
    virtual ~TDataSet() = default;
    TDataSet(const TDataSet &) = delete;
    TDataSet &operator=(const TDataSet &) = delete;

    const QString &Name() const { return name_; }
    std::recursive_mutex &Guard() { return guard_; }

    // The statement (a procedure's name for a stored procedure); changing it closes.
    virtual QString CommandText() const = 0;
    virtual void SetCommandText(const QString &text) = 0;
    virtual Params GetParams() = 0;
    virtual void SetParams(const Params &params) = 0;

    // Runs the statement; its result set is then in Rows(), before the first row.
    // Raises when the statement gives no result set.
    virtual void Open() = 0;
    virtual void Close() = 0;
    virtual bool Active() const = 0;
    virtual db::ResultRows &Rows() = 0;
    // Runs the statement without a result set.
    virtual void ExecSQL() = 0;

    // The calling thread's connection (opened on first use; raises when it cannot).
    virtual QSqlDatabase Database() = 0;
    // Error text of the connection, without secrets.
    virtual QString ErrorText(const QSqlError &e) const = 0;
    // The table the rows come from when the statement reads one table; else empty.
    virtual QString UpdateTable() const = 0;

    // Rows a provider has handed out since the last reset (fetching in parts).
    int Delivered = 0;

private:
    QString name_;
    std::recursive_mutex guard_;
};

// A query on a db::Connection; with no connection it stands for a connection
// that names no database, and every use fails with that connection's error.
class TQuery : public TDataSet {
public:
    TQuery(QString name, db::Connection *connection);

    QString CommandText() const override { return sql_; }
    void SetCommandText(const QString &text) override;
    Params GetParams() override;
    void SetParams(const Params &params) override { params_ = params; }
    void Open() override;
    void Close() override;
    bool Active() const override { return rows_.has_value(); }
    db::ResultRows &Rows() override;
    void ExecSQL() override;
    QSqlDatabase Database() override;
    QString ErrorText(const QSqlError &e) const override;
    QString UpdateTable() const override;

    // The statement with values bound in order to its '?' markers.
    void setStatement(const QString &sql, const QVariantList &values);

private:
    QSqlQuery run();

    db::Connection *connection_;
    QString sql_;
    Params params_;
    QVariantList positional_;
    std::optional<db::ResultRows> rows_;
};

class TStoredProcDataSet : public TDataSet {
public:
    TStoredProcDataSet(QString name, db::Connection &connection);

    db::StoredProc &Proc() { return proc_; }
    QString CommandText() const override { return proc_.name(); }
    void SetCommandText(const QString &text) override {
        proc_.setName(text);
        active_ = false;
        Delivered = 0;
    }
    Params GetParams() override;
    void SetParams(const Params &params) override;
    void Open() override;
    void Close() override;
    bool Active() const override { return active_; }
    db::ResultRows &Rows() override { return proc_.rows(); }
    void ExecSQL() override;
    QSqlDatabase Database() override;
    QString ErrorText(const QSqlError &e) const override;
    // The @fromstr of a paging procedure when it names one table.
    QString UpdateTable() const override;

private:
    db::Connection &connection_;
    db::StoredProc proc_;
    bool active_ = false;
};

// The table a SELECT statement reads when it reads exactly one; else empty.
QString singleTableOf(const QString &select);

} // namespace provider
