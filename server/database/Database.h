#pragma once
// The product's database as the platform's connections need it: the schema a
// new SQLite database is filled with (db/schema-sqlite.sql), the per-user
// folder the databases live in, the tables a backup must hold to be restored,
// and the paging procedure PageShowOne, which SQLite lacks. The platform knows
// none of them: they are handed in here.
#include <QString>
#include <QStringList>

namespace db {
struct ConnectionSettings;
}

namespace norvex {

// The per-user data folder under the home folder: configuration, log,
// backups and the SQLite databases.
inline const QString kDataFolderName = QStringLiteral("Velmaro.NET");

// Hands the schema, the folder and PageShowOne to the platform. The program
// calls it at start-up, before it opens a database; later calls do nothing.
void InstallDatabase();

// The tables a file must hold to be taken for one of this program's databases.
const QStringList &DatabaseTables();

// At start-up: the SQLite database of the per-user folder is made when its file
// is missing, as on the first start; a database anywhere else is never made
// here (the database settings make one when the administrator asks for it).
// True when it made one. Raises as db::Connection::createSqliteDatabase.
bool CreateStartDatabase(const db::ConnectionSettings &s);

} // namespace norvex
