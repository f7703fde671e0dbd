/*
 * Names the [LIMITS] keys and declares ApplyServiceLimits, which ServiceHost::configureEndpoint
 * calls before the endpoint opens.
 */
#pragma once
// The endpoint's and the database's limits, read from the configuration file's
// section [LIMITS] at start-up (docs/settings.md). A key that is missing or not
// a positive number leaves its default.
#include <QString>

namespace ini {
class IniFile;
}
namespace remoting {
// Forward declarations suffice, because the declaration below only takes references.
class HttpServer;
class LoginThrottle;
class SessionManager;
} // namespace remoting

namespace norvex {

// Like the sections in ServerConfig.h, this name is matched without regard to case.
inline const QString kSectionLimits = QStringLiteral("LIMITS");
inline const QString kKeyDbPoolSize = QStringLiteral("DBPoolSize");
inline const QString kKeyWorkers = QStringLiteral("Workers");
// Keys ending in MB are in megabytes and are multiplied by 1024*1024 before use. MinBodyRate and
// LongStatementMs are used as they stand.
inline const QString kKeyMaxBodyMB = QStringLiteral("MaxBodyMB");
inline const QString kKeyBodyBudgetMB = QStringLiteral("BodyBudgetMB");
inline const QString kKeyMaxSessions = QStringLiteral("MaxSessions");
inline const QString kKeySessionsPerAccount = QStringLiteral("SessionsPerAccount");
inline const QString kKeyWrongPasswordsPerIP = QStringLiteral("WrongPasswordsPerIP");
inline const QString kKeyWrongPasswordsPerAccount = QStringLiteral("WrongPasswordsPerAccount");
inline const QString kKeyMaxUnprovedSessions = QStringLiteral("MaxUnprovedSessions");
inline const QString kKeyUnprovedSessionsPerIP = QStringLiteral("UnprovedSessionsPerIP");
inline const QString kKeyMaxConnections = QStringLiteral("MaxConnections");
inline const QString kKeyMaxConnectionsPerIP = QStringLiteral("MaxConnectionsPerIP");
inline const QString kKeyRequestTimeout = QStringLiteral("RequestTimeout");
inline const QString kKeyIdleTimeout = QStringLiteral("IdleTimeout");
// When missing or not positive, this key and BodyReserveMB are set to 0 so the server derives them
// from BodyBudgetMB. Other keys keep their default instead.
inline const QString kKeyBodyBudgetPerIPMB = QStringLiteral("BodyBudgetPerIPMB");
inline const QString kKeyBodyReserveMB = QStringLiteral("BodyReserveMB");
inline const QString kKeyMinBodyRate = QStringLiteral("MinBodyRate");
inline const QString kKeyDBHeapMB = QStringLiteral("DBHeapMB");
inline const QString kKeyAnswerMB = QStringLiteral("AnswerMB");
inline const QString kKeyAnswersInFlightMB = QStringLiteral("AnswersInFlightMB");
inline const QString kKeyLongStatementMs = QStringLiteral("LongStatementMs");
// A missing or negative value gives 0, which makes the long-running share follow the pool. The
// same share sets the HTTP server's extra standby workers.
inline const QString kKeyLongStatements = QStringLiteral("LongStatements");

// The pool, heap, answer and statement limits are set through static and free functions, so they
// apply beyond the three objects passed in.
void ApplyServiceLimits(const ini::IniFile &config, remoting::HttpServer &http, remoting::SessionManager &sessions,
                        remoting::LoginThrottle &logins);

} // namespace norvex
