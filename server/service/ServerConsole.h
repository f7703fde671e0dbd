#pragma once
// What the service needs of the administration console. The service host
// implements it; tests may implement it without a host. The service's class
// factories hand it to every object they make.
#include "platform/db/Connection.h"

#include <QString>

namespace remoting {
class EventRepository;
class LoginThrottle;
class SessionManager;
} // namespace remoting

namespace norvex {

// sendmsg, SendMobilemsg, updatedir, recfileDir, EventRepository and
// SessionManager are called by operations that run on the endpoint's I/O
// threads: they answer from memory and never wait (for the window thread
// above all). WriteLog may block; only operations that run on workers call it.
class ServerConsole {
public:
    virtual ~ServerConsole() = default;

    virtual void WriteLog(const QString &text) = 0;
    // Ask an agent's earlier session to close (mandatory-close event).
    virtual void sendmsg(const QString &sessionId, const QString &userId) = 0;
    virtual void SendMobilemsg(const QString &mobile, const QString &call, const QString &calltype) = 0;
    // The upload root; read at every call because the settings dialog may change it.
    virtual QString updatedir() const = 0;
    // The recording folder (PBX/RecfileDir).
    virtual QString recfileDir() const = 0;
    // The console connection's settings, which the data module copies when it is made.
    virtual db::ConnectionSettings consoleConnectionSettings() const = 0;
    virtual remoting::EventRepository *EventRepository() const = 0;
    virtual remoting::SessionManager *SessionManager() const = 0;
    // The count of wrong passwords that Userlogin and the console's
    // administrator check share (docs/access.md).
    virtual remoting::LoginThrottle *LoginThrottle() const = 0;
};

} // namespace norvex
