#pragma once
// Settings of the remote service's safety fence in Serverconfig.ini, section
// [SERVICE]: whether a session must prove an agent with Userlogin before the
// rest of the service opens to it, and the deadline of a client's statement
// (and of each of the server's own statements).
#include <QString>

namespace ini {
class IniFile;
}

namespace norvex {

inline const QString kSectionService = QStringLiteral("SERVICE");
inline const QString kKeyRequireUserlogin = QStringLiteral("RequireUserlogin"); // 1 (default) or 0
inline const QString kKeyStatementTimeout = QStringLiteral("StatementTimeout"); // seconds, default 30

inline constexpr int kDefaultStatementTimeoutSeconds = 30;

// Reads both settings and puts them in force for the whole process.
void ApplyServiceSettings(const ini::IniFile &config);

} // namespace norvex
