#pragma once
// The service without a window: the endpoint with its dispatchers, sessions
// and event log, the day's log, the console connection whose settings the data
// module copies, the upload and recording folders, and the data module. The
// console's main window holds one and shows it; tests and benches start one on
// their own. One host at a time per process: it registers the services' class
// factories, which are named process-wide.
#include "platform/db/Connection.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/LoginThrottle.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/Session.h"
#include "server/service/HTTPChatLibrary_Intf.h"
#include "server/service/ServerConsole.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <mutex>

namespace ini {
class IniFile;
}

namespace norvex {

class ServiceHost : public QObject, public ServerConsole {
    Q_OBJECT
public:
    // The program folder (with a trailing '/') defaults to the executable's.
    explicit ServiceHost(const QString &programDir = QString(), QObject *parent = nullptr);
    ~ServiceHost() override;
    ServiceHost(const ServiceHost &) = delete;
    ServiceHost &operator=(const ServiceHost &) = delete;

    const QString &programDir() const { return programDir_; }

    // The endpoint: binary and SOAP messages of HTTPChatService, SOAP of the
    // application-server service; port 8099 until configured.
    remoting::TROServer &server() { return server_; }
    remoting::SessionManager &sessions() { return *sessions_; }
    remoting::LoginThrottle &logins() { return *logins_; }
    // The console's database connection: the data module copies its settings.
    db::Connection &consoleConnection() { return connection_; }

    // The per-user data folder and its configuration file, made when missing.
    void ensureConfig();
    // The endpoint's settings: port, [LIMITS], the code page, [SERVICE].
    void configureEndpoint(const ini::IniFile &config);
    // Makes the event log (once) and switches the endpoint on. A taken port
    // raises and leaves it off, with the event log kept for a later start.
    void openEndpoint();
    // The event log alone, for a caller that opens the endpoint itself; made
    // once for the host's life.
    void makeEventLog();
    // The console connection's settings, then the recording and upload
    // folders. Server and database are in place before the scrambled user and
    // password are read: a value that cannot be unscrambled raises with them
    // already set.
    void readDatabaseSettings(const ini::IniFile &config);
    void readFolders(const ini::IniFile &config);
    // Makes the data module from the console connection's settings as they are
    // now; until then data operations answer that the server is starting.
    void startDataModule();
    // The whole start-up of a host without a window, on the configuration file
    // of the user's profile (made when missing), with the first start's
    // database (norvex::CreateStartDatabase).
    void start();

    bool active() const { return server_.Active(); }
    void setActive(bool on) { server_.setActive(on); }

    // Sends a server event to the clients; raises when the endpoint never opened.
    void writeServerEvent(const std::function<void(IHTTPChatServerEvents_Writer &)> &write);

    void setUpdatedir(const QString &dir);
    void setRecfileDir(const QString &dir);

    // ServerConsole
    void WriteLog(const QString &text) override; // the day's log
    void sendmsg(const QString &sessionId, const QString &userId) override;
    void SendMobilemsg(const QString &mobile, const QString &call, const QString &calltype) override;
    QString updatedir() const override;
    QString recfileDir() const override;
    db::ConnectionSettings consoleConnectionSettings() const override;
    remoting::EventRepository *EventRepository() const override;
    remoting::SessionManager *SessionManager() const override;
    remoting::LoginThrottle *LoginThrottle() const override;

signals:
    // A session was registered for events or unregistered from them, or was
    // deleted (IsExpired: by the sweep). Emitted on the thread that did it (a
    // request's, the sweeper's): connect queued to reach the window thread.
    void sessionAdded(const QUuid &address);
    void sessionRemoved(const QUuid &address);
    void sessionDeleted(const QUuid &address, bool IsExpired);

private:
    QString programDir_;
    db::Connection connection_{QStringLiteral("UniConnection1")};
    std::unique_ptr<remoting::SessionManager> sessions_;
    std::unique_ptr<remoting::LoginThrottle> logins_;
    std::unique_ptr<remoting::EventRepository> events_;
    remoting::TROServer server_;
    mutable std::mutex foldersMutex_; // request threads read the folders
    QString updatedir_, recfileDir_;
};

} // namespace norvex
