/*
 * Groups row writes into transactions so that every statement written before a failure stays in
 * the database. write opens a transaction on demand, runs the statement through a PreparedWrite
 * cached per SQL text, and keeps a copy in pending_ until commitIfFull or finish commits. A failed
 * statement calls recover, which rolls back and replays pending_ in a fresh transaction.
 * Statements of a failed commit or replay move from written_ to lost_. Reads go through read, or
 * through readPrepared with a QSqlQuery cached per SQL text.
 */
#include "server/batch/BatchWriter.h"

#include "platform/Exception.h"
#include "platform/db/PreparedWrite.h"
#include "platform/text/LocaleText.h"

#include <QSqlError>

namespace norvex::batch {

QString Statement::text() const {
    QString out;
    out.reserve(sql.size() + 16 * values.size());
    qsizetype next = 0;
    bool quoted = false;
    for (const QChar c : sql) {
        // A '?' inside a quoted literal is copied as is. For example, "set a=? where b='?'" with
        // O'Neil gives "set a='O''Neil' where b='?'". Extra values are ignored, and markers
        // without a value stay '?'.
        if (c == u'\'') quoted = !quoted;
        if (c == u'?' && !quoted && next < values.size()) {
            QString v = values.at(next++).toString();
            v.replace(u'\'', QStringLiteral("''"));
            out += u'\'' + v + u'\'';
        } else {
            out += c;
        }
    }
    return out;
}

QString storedDateTime(const QSqlDatabase &db, const QDateTime &t) {
    if (db.driverName() == QLatin1String("QSQLITE")) return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return text::dateTimeText(t);
}

// The size is raised to at least 1. At 1, begin never opens a transaction, so pending_ stays empty
// and recover does nothing.
BatchWriter::BatchWriter(QSqlDatabase db, int batchSize) : db_(std::move(db)), batchSize_(qMax(1, batchSize)) {}

BatchWriter::~BatchWriter() {
    // An error that left the run unfinished: keep what was written.
    if (inTransaction_) db_.commit();
}

db::PreparedWrite &BatchWriter::writer(const QString &sql) {
    auto it = writers_.find(sql);
    if (it == writers_.end()) it = writers_.insert(sql, std::make_shared<db::PreparedWrite>(db_, sql));
    // The PreparedWrite lives behind a shared pointer, so the returned reference stays put as the
    // hash grows.
    return **it;
}

QSqlQuery &BatchWriter::prepared(const QString &sql) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        if (!q.prepare(db::ownStatement(db_, sql))) throw kesta::DatabaseError(db::errorText(q.lastError()));
        it = prepared_.insert(sql, q);
    }
    return *it;
}

void BatchWriter::begin() {
    if (batchSize_ > 1 && !inTransaction_) {
        if (!db_.transaction()) throw kesta::DatabaseError(db::errorText(db_.lastError()));
        inTransaction_ = true;
    }
}

void BatchWriter::write(const Statement &statement) {
    begin();
    try {
        // written_ and pending_ change only after the statement succeeds, so the failed one is
        // never replayed or counted.
        writer(statement.sql).run(statement.values);
    } catch (const kesta::Exception &) {
        recover();
        throw;
    }
    ++written_;
    if (inTransaction_) pending_.push_back(statement);
}

QSqlQuery BatchWriter::read(const Statement &statement) { return db::exec(db_, statement.sql, statement.values); }

QSqlQuery &BatchWriter::readPrepared(const Statement &statement) {
    QSqlQuery &q = prepared(statement.sql);
    // Finishing releases the previous result before new values are bound.
    q.finish();
    for (qsizetype i = 0; i < statement.values.size(); ++i) q.bindValue(int(i), statement.values.at(i));
    if (!q.exec()) {
        const QString message = db::errorText(q.lastError());
        q.finish();
        throw kesta::DatabaseError(message);
    }
    return q;
}

void BatchWriter::commitIfFull() {
    if (int(pending_.size()) >= batchSize_) commit();
}

void BatchWriter::finish() { commit(); }

void BatchWriter::commit() {
    if (!inTransaction_) return;
    // Cleared before the commit, so a failed commit still leaves the next write to open a fresh
    // transaction.
    inTransaction_ = false;
    if (db_.commit()) {
        pending_.clear();
        return;
    }
    const QString message = db::errorText(db_.lastError());
    db_.rollback();
    lost_ += int(pending_.size());
    written_ -= int(pending_.size());
    pending_.clear();
    throw kesta::DatabaseError(message);
}

// A failed statement undoes only itself in most cases, but some errors (a full
// disk, a busy database) roll the whole transaction back. Rolling back and
// writing the batch's earlier statements again gives the same end state either way.
void BatchWriter::recover() {
    if (!inTransaction_) return;
    inTransaction_ = false;
    // Open read results are finished so none stays active on the connection across the rollback.
    for (auto &q : prepared_) q.finish();
    db_.rollback();
    if (pending_.empty()) return;
    bool ok = db_.transaction();
    try {
        if (ok)
            for (const Statement &s : pending_) writer(s.sql).run(s.values);
    } catch (const kesta::Exception &) {
        ok = false;
    }
    if (ok) ok = db_.commit();
    if (!ok) {
        db_.rollback();
        lost_ += int(pending_.size());
        written_ -= int(pending_.size());
    }
    pending_.clear();
}

} // namespace norvex::batch
