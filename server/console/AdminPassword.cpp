#include "server/console/AdminPassword.h"

#include "platform/Exception.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/ini/IniFile.h"
#include "platform/os/ProgramFolder.h"
#include "server/database/Database.h"
#include "server/host/ServerConfig.h"
#include "server/host/ServerUtilities.h"

#include <QSqlQuery>
#include <QTextStream>

#include <termios.h>
#include <unistd.h>

namespace norvex {

void SetAdminPassword(const QString &password, const QString &programDir) {
    if (password.isEmpty()) throw kesta::Exception(QStringLiteral("The administrator password must not be empty"));
    for (QChar c : password) {
        // The scrambled form keeps eight bits per character: a wider one would
        // match other characters as well.
        if (c.unicode() > 0xFF || c.unicode() < 0x20)
            throw kesta::Exception(QStringLiteral("The administrator password may hold single-byte characters only"));
    }
    // The same configuration and database the program uses at start-up.
    const QString profile = GetUserProfileDir();
    EnsureServerConfig(profile, programDir.isEmpty() ? os::programDir() : programDir);
    ini::IniFile config(configFilePath(profile));
    db::ConnectionSettings cs;
    cs.provider = config.readString(kSectionDatabase, kKeyProvider, db::kProviderSqlServer);
    cs.server = config.readString(kSectionDatabase, kKeyServer, QString());
    cs.database = config.readString(kSectionDatabase, kKeyDbName, QStringLiteral("Phonecall"));
    cs.username = UnscrambleConfigValue(config.readString(kSectionDatabase, kKeyUserName, QString()));
    cs.password = UnscrambleConfigValue(config.readString(kSectionDatabase, kKeyPassword, QString()));

    // On a fresh install this is the first start's database.
    CreateStartDatabase(cs);
    db::Connection connection(QStringLiteral("AdminPassword"));
    connection.setSettings(cs);
    connection.open();
    const QString scrambled = ScramblePassword(password);
    QSqlQuery updated =
        db::exec(connection, QStringLiteral("update main.tuser set apassword=? where aname='admin'"), {scrambled});
    if (updated.numRowsAffected() <= 0)
        db::exec(connection, QStringLiteral("insert into main.tuser (aname, apassword) values ('admin', ?)"),
                 {scrambled});
    connection.close();
}

int SetAdminPasswordMain(std::FILE *in) {
    InstallDatabase();
    QTextStream err(stderr);
    // Typed at a terminal, the password is not echoed.
    const bool terminal = ::isatty(fileno(in));
    termios saved{};
    if (terminal && ::tcgetattr(fileno(in), &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(fileno(in), TCSANOW, &quiet);
        err << "Administrator password: " << Qt::flush;
    }
    QTextStream input(in);
    QString password = input.readLine();
    if (terminal) {
        ::tcsetattr(fileno(in), TCSANOW, &saved);
        err << "\n";
    }
    if (password.endsWith(QLatin1Char('\r'))) password.chop(1);
    try {
        SetAdminPassword(password);
    } catch (const std::exception &e) {
        err << kesta::messageOf(e) << "\n";
        return 1;
    }
    err << "The administrator password is set.\n";
    return 0;
}

} // namespace norvex
