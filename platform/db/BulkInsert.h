#pragma once
// One prepared insert run for many rows of text values. On SQLite it goes
// through SQLite's own statement API on the connection's handle, which spares
// Qt's per-row bookkeeping (about half the time of a large fill); elsewhere
// through QSqlQuery. Values are always bound, never spliced into the text.
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <memory>

namespace db {

class BulkInsert {
public:
    // Prepares sql on db (which belongs to the calling thread); raises
    // kesta::Exception (EDatabaseError) when it cannot.
    BulkInsert(const QSqlDatabase &db, const QString &sql);
    ~BulkInsert();
    BulkInsert(const BulkInsert &) = delete;
    BulkInsert &operator=(const BulkInsert &) = delete;

    // Runs the statement with values bound in order to its '?' markers (a
    // missing value binds an empty text); raises like the constructor.
    void add(const QStringList &values);

private:
    struct Native;
    std::unique_ptr<Native> native_;
    QSqlQuery query_;
    int markers_ = 0;
};

} // namespace db
