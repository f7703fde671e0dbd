#include "platform/remoting/Access.h"

#include "platform/remoting/Message.h"
#include "platform/remoting/Service.h"
#include "platform/remoting/Session.h"

#include <atomic>

namespace remoting {

namespace {
std::atomic<bool> g_loginRequired{true};
}

void setLoginRequired(bool required) { g_loginRequired = required; }

bool loginRequired() { return g_loginRequired; }

void CheckCaller(const TROInvoker &invoker, const QString &operation, const TRORemoteDataModule &obj) {
    if (!loginRequired() || invoker.OpenBeforeLogin(operation)) return;
    const remoting::Session *s = obj.Session();
    if (s && s->IsAgent()) return;
    if (obj.SessionManager && obj.SessionManager->IsTrusted(obj.ClientID())) return;
    throw ROException(kNotLoggedIn);
}

} // namespace remoting
