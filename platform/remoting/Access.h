#pragma once
// Who may call what. A session becomes an agent's by a successful Userlogin;
// until then it may call only the operations its invoker opens before login
// (the platform's own, and those the service names). The check can be turned
// off for sites whose older clients never call Userlogin.
#include <QString>

namespace remoting {

class TROInvoker;
class TRORemoteDataModule;

inline const QString kNotLoggedIn = QStringLiteral("Not logged in: call Userlogin first");

// On by default; process-wide.
void setLoginRequired(bool required);
bool loginRequired();

// Raises kNotLoggedIn (EROException) when the caller of obj's current request
// may not run operation; does nothing otherwise.
void CheckCaller(const TROInvoker &invoker, const QString &operation, const TRORemoteDataModule &obj);

} // namespace remoting
