/*
 * Applies the [LIMITS] section to the connection pool, the sessions, the login throttle, the
 * statement and answer budgets, and the HTTP server. Most keys go through positive, which keeps
 * the current value when a key is missing or not above zero. A few keys treat 0 as "follow another
 * setting" instead. The HTTP limits are copied, changed and handed back in a single setLimits
 * call.
 */
#include "server/host/ServiceLimits.h"

#include "platform/db/ClientStatement.h"
#include "platform/db/ConnectionPool.h"
#include "platform/ini/IniFile.h"
#include "platform/remoting/AnswerBudget.h"
#include "platform/remoting/HttpServer.h"
#include "platform/remoting/LoginThrottle.h"
#include "platform/remoting/Session.h"

namespace norvex {

void ApplyServiceLimits(const ini::IniFile &config, remoting::HttpServer &http, remoting::SessionManager &sessions,
                        remoting::LoginThrottle &logins) {
    auto positive = [&](const QString &key, int fallback) {
        const int v = config.readInteger(kSectionLimits, key, fallback);
        // For example, DBPoolSize=0 or -3 keeps the pool's current maxPerDatabase().
        return v > 0 ? v : fallback;
    };
    db::ConnectionPool::setMaxPerDatabase(positive(kKeyDbPoolSize, db::ConnectionPool::maxPerDatabase()));
    sessions.setMaxSessions(positive(kKeyMaxSessions, sessions.maxSessions()));
    sessions.setSessionsPerAccount(positive(kKeySessionsPerAccount, sessions.sessionsPerAccount()));
    logins.setLimits(positive(kKeyWrongPasswordsPerIP, logins.perAddress()),
                     positive(kKeyWrongPasswordsPerAccount, logins.perAccount()));
    // Without its own value, the bound of unproved sessions follows MaxSessions.
    sessions.setMaxUnprovedSessions(positive(kKeyMaxUnprovedSessions, 0));
    sessions.setUnprovedSessionsPerAddress(positive(kKeyUnprovedSessionsPerIP, sessions.unprovedSessionsPerAddress()));
    constexpr std::size_t MB = 1024 * 1024;
    // For megabyte keys, the fallback is the current byte value divided by MB, and the result is
    // multiplied back. A current 300 MB limit gives a fallback of 300, and DBHeapMB=512 sets
    // 536870912 bytes. The multiplication is done in qint64 so that values above 2047 do not
    // overflow int.
    db::setDatabaseHeapLimit(qint64(positive(kKeyDBHeapMB, int(db::databaseHeapLimit() / qint64(MB)))) * qint64(MB));
    remoting::setAnswerLimits(std::size_t(positive(kKeyAnswerMB, int(remoting::answerLimit() / MB))) * MB,
                              std::size_t(positive(kKeyAnswersInFlightMB, int(remoting::answersInFlightLimit() / MB))) *
                                  MB);
    db::setLongStatementTime(
        std::chrono::milliseconds(positive(kKeyLongStatementMs, int(db::longStatementTime().count()))));
    // Without its own value, the share follows the pool.
    db::setLongStatementShare(std::max(0, config.readInteger(kSectionLimits, kKeyLongStatements, 0)));

    remoting::HttpServer::Limits l = http.limits();
    l.workers = positive(kKeyWorkers, l.workers);
    // A worker whose statement holds a place of the long-running share steps
    // aside: as many threads again stand by for the short calls meanwhile.
    l.longWorkers = db::longStatementShare();
    // This is read back from the db setting made just above, so setLongStatementTime must come
    // first.
    l.longRequest = db::longStatementTime();
    l.maxBody = std::size_t(positive(kKeyMaxBodyMB, int(l.maxBody / MB))) * MB;
    l.bodyBudget = std::size_t(positive(kKeyBodyBudgetMB, int(l.bodyBudget / MB))) * MB;
    // Without their own values, the reserve and one address's share follow the budget.
    const int share = config.readInteger(kSectionLimits, kKeyBodyBudgetPerIPMB, 0);
    // For this key and the reserve, a value of 0 or less stores 0, meaning "follow the budget",
    // rather than keeping the old value.
    l.bodyBudgetPerAddress = share > 0 ? std::size_t(share) * MB : 0;
    const int reserve = config.readInteger(kSectionLimits, kKeyBodyReserveMB, 0);
    l.bodyReserve = reserve > 0 ? std::size_t(reserve) * MB : 0;
    // MinBodyRate is taken as it stands, with no megabyte conversion.
    l.minBodyRate = std::size_t(positive(kKeyMinBodyRate, int(l.minBodyRate)));
    l.maxConnections = positive(kKeyMaxConnections, l.maxConnections);
    l.maxPerAddress = positive(kKeyMaxConnectionsPerIP, l.maxPerAddress);
    l.requestSeconds = positive(kKeyRequestTimeout, l.requestSeconds);
    l.idleSeconds = positive(kKeyIdleTimeout, l.idleSeconds);
    http.setLimits(l);
}

} // namespace norvex
