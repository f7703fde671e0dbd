#include "server/console/MobileAreaRefresh.h"

#include "platform/Exception.h"
#include "platform/db/Connection.h"
#include "platform/db/PreparedWrite.h"
#include "platform/db/Query.h"
#include "platform/ini/IniFile.h"
#include "platform/mdb/AccessDatabase.h"
#include "server/host/ServerConfig.h"

#include <QSqlDatabase>
#include <QSqlQuery>

namespace norvex {

namespace {

struct Cancelled {};

int countRows(const QSqlDatabase &db) {
    QSqlQuery q = db::exec(db, QStringLiteral("select id from main.tbmobilelist"));
    int n = 0;
    while (q.next()) ++n;
    return n;
}

// Empties tbmobilelist and fills it from the reader, the first row already
// read. One transaction: an error or a cancel part-way leaves the old rows.
void replaceRows(QSqlDatabase &db, mdb::RowReader &rows, QStringList row, const std::atomic<bool> *cancel) {
    if (!db.transaction()) throw kesta::DatabaseError(db::errorText(db.lastError()));
    try {
        db::exec(db, QStringLiteral("delete from main.tbmobilelist"));
        // Values go in bound, as read: a quote in a city name is just a character.
        db::PreparedWrite insert(db, QStringLiteral("Insert into main.tbmobilelist (num,city,code)  values (?,?,?)"));
        int n = 0;
        do {
            if (cancel && (++n & 1023) == 0 && cancel->load()) throw Cancelled{};
            insert.run(row);
        } while (rows.next(row));
        if (!db.commit()) throw kesta::DatabaseError(db::errorText(db.lastError()));
    } catch (...) {
        db.rollback();
        throw;
    }
}

} // namespace

MobileAreaOutcome RefreshMobileAreaTable(const MobileAreaRefresh &r) {
    try {
        if (!r.source || !r.source->connected()) return MobileAreaOutcome::SourceClosed;
        QSqlDatabase db = r.target->forThisThread();
        if (countRows(db) >= kMobileAreaThreshold) return MobileAreaOutcome::AlreadyFilled;

        if (r.balloon) r.balloon(kMobileAreaUpdating);

        std::unique_ptr<mdb::RowSource> source = r.source->source();
        std::unique_ptr<mdb::RowReader> rows =
            source->select(QStringLiteral("dm_mobile"),
                           {QStringLiteral("mobilenumber"), QStringLiteral("mobilearea"), QStringLiteral("areacode")});
        QStringList row;
        if (rows->next(row)) replaceRows(db, *rows, row, r.cancel);
        rows.reset();

        ini::IniFile(r.configFile).writeBool(QStringLiteral("System"), kKeyUpdateDB, true);

        if (r.balloon) r.balloon(kMobileAreaUpdated);
        return MobileAreaOutcome::Copied;
    } catch (const Cancelled &) {
        return MobileAreaOutcome::Cancelled;
    } catch (...) {
        // Silent by design: the next start tries again, updateDB being unwritten.
        return MobileAreaOutcome::Failed;
    }
}

} // namespace norvex
