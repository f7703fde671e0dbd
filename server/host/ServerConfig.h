#pragma once
// The per-user data folder and the configuration file Serverconfig.ini: names,
// sections and keys, and the rule that creates the file at start-up.
#include <QString>

namespace norvex {

// Sections and keys. Names match without regard to case, so these spellings
// also reach "system", "database", "backday", "port" and the like.
inline const QString kSectionSystem = QStringLiteral("SYSTEM");
inline const QString kSectionDatabase = QStringLiteral("DATABASE");
inline const QString kSectionPbx = QStringLiteral("PBX");

inline const QString kKeyPort = QStringLiteral("PORT");
inline const QString kKeyAutoRun = QStringLiteral("AutoRun");
inline const QString kKeyUpdateRecDir = QStringLiteral("updaterecdir");
inline const QString kKeyUpdateDB = QStringLiteral("updateDB");
inline const QString kKeyServer = QStringLiteral("SERVER");
inline const QString kKeyDbName = QStringLiteral("DBNAME");
inline const QString kKeyUserName = QStringLiteral("USERNAME");
inline const QString kKeyPassword = QStringLiteral("PASSWORD");
inline const QString kKeyProvider = QStringLiteral("PROVIDER"); // absent: "SQL Server"
inline const QString kKeyCodePage = QStringLiteral("CodePage"); // absent or empty: from the locale
inline const QString kKeyDatabaseBack = QStringLiteral("databaseback");
inline const QString kKeyBackDay = QStringLiteral("backDay");
inline const QString kKeyDataBackDir = QStringLiteral("databackdir");
inline const QString kKeyBackDir = QStringLiteral("backdir");
inline const QString kKeyRecdataDir = QStringLiteral("RecdataDir");
inline const QString kKeyRecfileDir = QStringLiteral("RecfileDir");
inline const QString kKeyPhoneid = QStringLiteral("Phoneid");

// "<profile>/Velmaro.NET", the per-user data folder; without an argument the
// current user's profile.
QString userDataDir();
QString userDataDir(const QString &profileDir);
// "<data folder>/Serverconfig.ini", the one name every reader and writer uses.
QString configFilePath();
QString configFilePath(const QString &profileDir);
// "<data folder>/Log" and "<data folder>/Databack".
QString logDir(const QString &profileDir);
QString defaultBackupDir(const QString &profileDir);
// The copy beside the program ("<program folder>ServerConfig.ini"): the
// template of a new per-user file; the switch settings write to it as well.
QString programConfigFilePath(const QString &programDir);

// Creates the per-user configuration file at start-up when there is none: the
// folder (one level), else nothing if the file exists, else a copy of the
// program folder's template, else the defaults. Folder and copy failures are
// silent (readers fall back to their defaults); a default that cannot be
// written raises kesta::IniFileError naming the file, the keys written so far
// staying in it. The file is readable and writable by its owner only.
void EnsureServerConfig(const QString &profileDir, const QString &programDir);

} // namespace norvex
