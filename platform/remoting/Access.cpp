/*
 * Decides whether the caller of a request may run an operation, using a process-wide switch and a
 * declared login operation whose name goes into the refusal text. CheckCaller lets the call
 * through when the switch is off, when the invoker opens the operation before login, when the
 * session is an agent's, or when the session manager trusts the client; otherwise it throws.
 */
#include "platform/remoting/Access.h"

#include "platform/remoting/Message.h"
#include "platform/remoting/Service.h"
#include "platform/remoting/Session.h"

#include <atomic>
#include <mutex>

namespace remoting {

namespace {
std::atomic<bool> g_loginRequired{true};

// Function-local statics give the mutex and the name one instance each, built on first use.
std::mutex &loginOperationMutex() {
    static std::mutex m;
    return m;
}
QString &loginOperation() {
    static QString op;
    return op;
}
} // namespace

void setLoginRequired(bool required) { g_loginRequired = required; }

bool loginRequired() { return g_loginRequired; }

void setLoginOperation(const QString &operation) {
    std::lock_guard l(loginOperationMutex());
    loginOperation() = operation;
}

QString notLoggedInText() {
    std::lock_guard l(loginOperationMutex());
    const QString &op = loginOperation();
    // An empty name, before any setLoginOperation, gives the bare text; a declared "Login" gives
    // "Not logged in: call Login first".
    return op.isEmpty() ? QStringLiteral("Not logged in") : QStringLiteral("Not logged in: call %1 first").arg(op);
}

void CheckCaller(const TROInvoker &invoker, const QString &operation, const TRORemoteDataModule &obj) {
    if (!loginRequired() || invoker.OpenBeforeLogin(operation)) return;
    const remoting::Session *s = obj.Session();
    if (s && s->IsAgent()) return;
    if (obj.SessionManager && obj.SessionManager->IsTrusted(obj.ClientID())) return;
    throw ROException(notLoggedInText());
}

} // namespace remoting
