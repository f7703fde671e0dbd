// The [LIMITS] section of the configuration file reaches the endpoint, the
// database pool and the session manager; wrong values keep the defaults.
#include "server/host/ServiceLimits.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/ConnectionPool.h"
#include "platform/ini/IniFile.h"
#include "platform/remoting/AnswerBudget.h"
#include "platform/remoting/HttpServer.h"
#include "platform/remoting/LoginThrottle.h"
#include "platform/remoting/Session.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace norvex;

TEST(ServiceLimits, KeysReachTheirPlacesAndBadValuesKeepTheDefaults) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Serverconfig.ini"));
    // These are process-wide settings shared with other tests, so they are saved here and put back
    // at the end.
    const int poolBefore = db::ConnectionPool::maxPerDatabase();
    const qint64 heapBefore = db::databaseHeapLimit();
    {
        // The block ends the writer's lifetime before the file is opened again for
        // ApplyServiceLimits.
        ini::IniFile f(path);
        f.writeInteger(kSectionLimits, kKeyDbPoolSize, 7);
        f.writeInteger(kSectionLimits, kKeyWorkers, 3);
        f.writeInteger(kSectionLimits, kKeyMaxBodyMB, 8);
        f.writeInteger(kSectionLimits, kKeyBodyBudgetMB, 100);
        f.writeInteger(kSectionLimits, kKeyMaxSessions, 5000);
        f.writeInteger(kSectionLimits, kKeySessionsPerAccount, 3);
        f.writeInteger(kSectionLimits, kKeyWrongPasswordsPerIP, -4); // not positive: default
        f.writeInteger(kSectionLimits, kKeyWrongPasswordsPerAccount, 200);
        f.writeInteger(kSectionLimits, kKeyUnprovedSessionsPerIP, 50);
        f.writeInteger(kSectionLimits, kKeyBodyReserveMB, 16);
        f.writeInteger(kSectionLimits, kKeyMaxConnections, 900);
        f.writeInteger(kSectionLimits, kKeyMaxConnectionsPerIP, 0);                // not positive: default
        f.writeString(kSectionLimits, kKeyRequestTimeout, QStringLiteral("soon")); // no number: default
        f.writeInteger(kSectionLimits, kKeyIdleTimeout, 12);
        f.writeInteger(kSectionLimits, kKeyBodyBudgetPerIPMB, 32);
        f.writeInteger(kSectionLimits, kKeyMinBodyRate, 2048);
        f.writeInteger(kSectionLimits, kKeyDBHeapMB, 256);
        f.writeInteger(kSectionLimits, kKeyAnswerMB, 16);
        f.writeInteger(kSectionLimits, kKeyAnswersInFlightMB, 48);
        f.writeInteger(kSectionLimits, kKeyLongStatementMs, 2000);
        f.writeInteger(kSectionLimits, kKeyLongStatements, 5);
    }
    remoting::HttpServer http;
    remoting::SessionManager sessions;
    remoting::LoginThrottle logins;
    // Taken from a fresh server before applying, so the rejected keys are compared with its real
    // defaults rather than fixed numbers.
    const remoting::HttpServer::Limits defaults = http.limits();
    ApplyServiceLimits(ini::IniFile(path), http, sessions, logins);
    const remoting::HttpServer::Limits l = http.limits();
    EXPECT_EQ(db::ConnectionPool::maxPerDatabase(), 7);
    EXPECT_EQ(l.workers, 3);
    // Megabyte values are scaled by 1024 × 1024: 8 becomes 8388608 bytes.
    EXPECT_EQ(l.maxBody, 8u * 1024 * 1024);
    EXPECT_EQ(l.bodyBudget, 100u * 1024 * 1024);
    EXPECT_EQ(sessions.maxSessions(), 5000);
    EXPECT_EQ(sessions.maxUnprovedSessions(), 5000); // not given: follows MaxSessions
    EXPECT_EQ(sessions.unprovedSessionsPerAddress(), 50);
    EXPECT_EQ(sessions.sessionsPerAccount(), 3);
    // The value -4 was rejected, so the per-address count stays at 10.
    EXPECT_EQ(logins.perAddress(), 10);
    EXPECT_EQ(logins.perAccount(), 200);
    EXPECT_EQ(l.bodyReserve, 16u * 1024 * 1024);
    EXPECT_EQ(l.maxConnections, 900);
    // A value of 0 for connections per address is rejected and the default kept.
    EXPECT_EQ(l.maxPerAddress, defaults.maxPerAddress);
    // "soon" has no number, so the request timeout keeps its default.
    EXPECT_EQ(l.requestSeconds, defaults.requestSeconds);
    EXPECT_EQ(l.idleSeconds, 12);
    EXPECT_EQ(l.bodyBudgetPerAddress, 32u * 1024 * 1024);
    EXPECT_EQ(l.minBodyRate, 2048u);
    EXPECT_EQ(db::databaseHeapLimit(), qint64(256) * 1024 * 1024);
    EXPECT_EQ(remoting::answerLimit(), 16u * 1024 * 1024);
    EXPECT_EQ(remoting::answersInFlightLimit(), 48u * 1024 * 1024);
    EXPECT_EQ(db::longStatementTime(), std::chrono::milliseconds(2000));
    EXPECT_EQ(db::longStatementShare(), 5);
    // Restores the shared settings: the pool size and heap limit get their saved values, while the
    // answer limits and long-statement settings are reset by passing zeros.
    db::ConnectionPool::setMaxPerDatabase(poolBefore);
    db::setDatabaseHeapLimit(heapBefore);
    remoting::setAnswerLimits(0, 0);
    db::setLongStatementTime(std::chrono::milliseconds(0));
    db::setLongStatementShare(0);
}
