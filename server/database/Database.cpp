/*
 * Hands the product's SQLite defaults and the PageShowOne procedure to the platform once per
 * process, and lists the tables a database must hold.
 */
#include "server/database/Database.h"

#include "platform/db/Connection.h"
#include "server/database/PageShowOne.h"

#include "norvex_sqlite_schema.h"

#include <QDir>

#include <mutex>

namespace norvex {

void InstallDatabase() {
    static std::once_flag once;
    // call_once makes later calls do nothing, even when they come from several threads.
    std::call_once(once, [] {
        db::setSqliteDefaults(
            {[] { return QDir::homePath() + QLatin1Char('/') + kDataFolderName; }, QString::fromUtf8(kSqliteSchema)});
        RegisterPageShowOne();
    });
}

const QStringList &DatabaseTables() {
    static const QStringList tables{QStringLiteral("tuser"),        QStringLiteral("calltask"),
                                    QStringLiteral("coustgroup"),   QStringLiteral("coustinfo"),
                                    QStringLiteral("tbmobilelist"), QStringLiteral("tpbxset")};
    return tables;
}

bool CreateStartDatabase(const db::ConnectionSettings &s) {
    // A server name that is not blank means a database elsewhere. The && stops there, so
    // createSqliteDatabase is never called for such a database.
    return s.server.trimmed().isEmpty() && db::Connection::createSqliteDatabase(s);
}

} // namespace norvex
