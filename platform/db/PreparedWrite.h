#pragma once
// One prepared statement that writes, run for many rows: prepared once, its
// values bound anew for each row, never spliced into the text. On SQLite it
// goes through SQLite's own statement API on the connection's handle, which
// spares Qt's per-row bookkeeping (about half the time of a large fill);
// elsewhere through QSqlQuery.
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>

namespace db {

class PreparedWrite {
public:
    // Prepares sql on db (which belongs to the calling thread); raises
    // kesta::Exception (EDatabaseError) when it cannot.
    PreparedWrite(const QSqlDatabase &db, const QString &sql);
    ~PreparedWrite();
    PreparedWrite(const PreparedWrite &) = delete;
    PreparedWrite &operator=(const PreparedWrite &) = delete;

    // Runs the statement with values bound in order to its '?' markers; raises
    // like the constructor. Texts: a missing one binds an empty text. Values:
    // as Qt binds them (a null or missing one binds NULL).
    void run(const QStringList &texts);
    void run(const QVariantList &values);

private:
    struct Native;
    void step();
    std::unique_ptr<Native> native_;
    QSqlQuery query_;
    int markers_ = 0;
};

} // namespace db
