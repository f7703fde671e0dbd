// SQL Server cannot run on the build machines: only what can be checked without
// one is tested here.
#include "platform/Exception.h"
#include "platform/db/Connection.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace {

bool freeTdsInstalled() {
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QODBC"))) return false;
    const QString folder = qEnvironmentVariable("ODBCSYSINI", QStringLiteral("/etc"));
    QFile ini(folder + QStringLiteral("/odbcinst.ini"));
    return ini.open(QIODevice::ReadOnly) && ini.readAll().contains("[FreeTDS]");
}

db::ConnectionSettings sqlServer(const QString &server, const QString &password) {
    db::ConnectionSettings s;
    s.provider = db::kProviderSqlServer;
    s.server = server;
    s.database = QStringLiteral("phonecall");
    s.username = QStringLiteral("sa");
    s.password = password;
    return s;
}

} // namespace

TEST(DbSqlServer, ConnectStringSplitsPortAndQuotesValues) {
    struct Case {
        QString server, password, expected;
    };
    const Case cases[] = {
        {"db.example,1433", "pw",
         "DRIVER={FreeTDS};SERVER=db.example;PORT=1433;DATABASE=phonecall;UID=sa;PWD=pw;"
         "TDS_Version=7.4;ClientCharset=UTF-8"},
        {" host\\inst ", "a;b}c=",
         "DRIVER={FreeTDS};SERVER=host\\inst;DATABASE=phonecall;UID=sa;PWD={a;b}}c=};"
         "TDS_Version=7.4;ClientCharset=UTF-8"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(db::Connection::sqlServerConnectString(sqlServer(k.server, k.password)), k.expected);
}

// A server that refuses, and one that takes the connection but never answers:
// both must fail within the login timeout, never hang, and never show the password.
TEST(DbSqlServer, UnreachableServerFailsWithoutThePassword) {
    if (!freeTdsInstalled()) GTEST_SKIP() << "FreeTDS ODBC driver not installed";

    QTcpServer refusing;
    ASSERT_TRUE(refusing.listen(QHostAddress::LocalHost));
    const quint16 refusedPort = refusing.serverPort();
    refusing.close();
    QTcpServer silent; // the kernel accepts; nothing ever answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));

    const QString password = QStringLiteral("Zq7;secret}Pw");
    const QString servers[] = {QStringLiteral("127.0.0.1,%1").arg(refusedPort),
                               QStringLiteral("127.0.0.1,%1").arg(silent.serverPort())};
    for (const QString &server : servers) {
        SCOPED_TRACE(server.toStdString());
        db::Connection c(QStringLiteral("mssql"));
        c.setSettings(sqlServer(server, password));
        // Against the silent one only the login timeout ends the attempt (the
        // test's own time limit catches one that was not applied).
        try {
            c.open();
            ADD_FAILURE() << "connected";
        } catch (const kesta::Exception &e) {
            EXPECT_EQ(e.className(), QStringLiteral("EDatabaseError"));
            EXPECT_FALSE(e.message().isEmpty());
            EXPECT_FALSE(e.message().contains(QStringLiteral("secret"))) << e.what();
        }
        EXPECT_FALSE(c.connected());
        EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("mssql")));
    }
}
