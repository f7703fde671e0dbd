#pragma once
// Who may call what. A session becomes an agent's once the service proves its
// agent (Session::SetAgent); until then it may call only the operations its
// invoker opens before login (the platform's own, and those the service's
// declaration marks). The check can be turned off for sites whose older
// clients never prove an agent.
#include <QString>

namespace remoting {

class TROInvoker;
class TRORemoteDataModule;

// On by default; process-wide.
void setLoginRequired(bool required);
bool loginRequired();

// The operation by which a session proves its agent, as the service declares
// it; a refused caller is told to call it first. Process-wide.
void setLoginOperation(const QString &operation);
// "Not logged in: call <operation> first"; "Not logged in" while none is declared.
QString notLoggedInText();

// Raises notLoggedInText() (EROException) when the caller of obj's current
// request may not run operation; does nothing otherwise.
void CheckCaller(const TROInvoker &invoker, const QString &operation, const TRORemoteDataModule &obj);

} // namespace remoting
