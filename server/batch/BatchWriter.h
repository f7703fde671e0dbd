#pragma once
// Writes the statements of a batch run in transactions of a few thousand rows
// instead of one commit per row, with the end state of one commit per row: when
// a statement fails, the statements before it stay written.
#include "platform/db/Query.h"

#include <QDateTime>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

#include <memory>
#include <vector>

namespace db {
class PreparedWrite;
}

namespace norvex::batch {

// A statement as composed for one row, with its values bound to the '?' markers.
struct Statement {
    QString sql;
    QVariantList values;
    // The statement as text, values in single quotes (quotes doubled), for the log.
    QString text() const;
};

// The value a run writes into a DATETIME column for `t`. SQLite keeps dates as
// text and compares and sorts them as text: they take the form the columns'
// default writes, "yyyy-MM-dd HH:mm:ss", whatever the locale. SQL Server
// converts the locale's text (short date, long time) to a date itself.
QString storedDateTime(const QSqlDatabase &db, const QDateTime &t);

class BatchWriter {
public:
    // batchSize 1 commits every statement on its own.
    explicit BatchWriter(QSqlDatabase db, int batchSize = 4000);
    ~BatchWriter();
    BatchWriter(const BatchWriter &) = delete;
    BatchWriter &operator=(const BatchWriter &) = delete;

    // Runs a statement that changes rows. On failure the statements before it
    // are made to stay written (see recover) and the error is raised.
    void write(const Statement &statement);
    // Runs a statement that reads; the result is a forward-only query.
    QSqlQuery read(const Statement &statement);
    // The same for reads that repeat row after row: prepared once per run; the
    // query stays valid until the same statement is read again.
    QSqlQuery &readPrepared(const Statement &statement);
    // Commits what is pending once the batch is full; raises when the commit fails
    // (the pending statements are then lost: see lost()).
    void commitIfFull();
    // Commits everything pending.
    void finish();
    // Statements written and not undone by a failed commit.
    int written() const { return written_; }
    // Statements undone because their batch could not be committed.
    int lost() const { return lost_; }
    const QSqlDatabase &database() const { return db_; }

private:
    db::PreparedWrite &writer(const QString &sql);
    QSqlQuery &prepared(const QString &sql);
    void begin();
    void commit();
    void recover();

    QSqlDatabase db_;
    int batchSize_;
    bool inTransaction_ = false;
    std::vector<Statement> pending_;
    QHash<QString, std::shared_ptr<db::PreparedWrite>> writers_; // statements that write, prepared once a run
    QHash<QString, QSqlQuery> prepared_;                         // and those that read
    int written_ = 0;
    int lost_ = 0;
};

} // namespace norvex::batch
