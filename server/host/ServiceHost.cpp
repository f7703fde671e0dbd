/*
 * Runs the server without a window. The constructor wires the dispatchers, the pool-release hooks,
 * the session manager and the class factories. start() then runs the start-up in order:
 * configuration file, endpoint settings, opening the endpoint, database settings, the first
 * start's database, folders, data module. The event log is made lazily, once, and writeServerEvent
 * depends on it. The folder fields are shared with request threads under foldersMutex_. The
 * destructor tears things down in the order their dependencies require.
 */
#include "server/host/ServiceHost.h"

#include "platform/Exception.h"
#include "platform/db/ConnectionPool.h"
#include "platform/ini/IniFile.h"
#include "platform/os/ProfileDir.h"
#include "platform/os/ProgramFolder.h"
#include "platform/remoting/Types.h"
#include "platform/text/CodePage.h"
#include "server/database/Database.h"
#include "server/host/ServerConfig.h"
#include "server/host/ServerLog.h"
#include "server/host/ServerUtilities.h"
#include "server/host/ServiceLimits.h"
#include "server/host/ServiceSettings.h"
#include "server/service/AppServerLibrary_Intf.h"
#include "server/service/AppServerService.h"
#include "server/service/DataModule.h"
#include "server/service/HTTPChatService_Impl.h"

namespace norvex {

ServiceHost::ServiceHost(const QString &programDir, QObject *parent)
    : QObject(parent), programDir_(programDir.isEmpty() ? os::programDir() : programDir),
      sessions_(std::make_unique<remoting::SessionManager>()), logins_(std::make_unique<remoting::LoginThrottle>()) {
    // 8099 holds only until configureEndpoint reads the configured port, whose fallback is the
    // same value.
    server_.setPort(8099);
    server_.setServiceDefinition(HTTPChatLibraryRodl());
    server_.addBinDispatcher(QStringLiteral("Bin"), QStringLiteral("BINMessage"));
    server_.addSoapDispatcher(QStringLiteral("SOAP"), QStringLiteral("ROSOAPMessage1"));
    AddAppServerSoapDispatcher(server_);
    // Requests and the session sweep take database connections on their own
    // threads; each gives them back to the pool when it is done.
    server_.setRequestDone(&db::ConnectionPool::releaseThread);
    server_.setErrorLog([this](const QString &text) { WriteLog(text); });
    sessions_->AfterSweep = &db::ConnectionPool::releaseThread;
    sessions_->setSessionDuration(std::chrono::minutes(1));
    sessions_->OnSessionDeleted = [this](const QUuid &id, bool expired) { emit sessionDeleted(id, expired); };
    // These factories are registered under process-wide names, which limits a process to one host;
    // the destructor unregisters them.
    RegisterHTTPChatServiceFactory(*this);
    RegisterRODataSnapModuleFactory(*this);
}

ServiceHost::~ServiceHost() {
    // No request thread may run into what goes below.
    server_.setActive(false);
    DestroyRODataSnapModule1();
    // The pooled objects hold the event log and the session manager.
    remoting::UnregisterClassFactory(kHTTPChatServiceName);
    remoting::UnregisterClassFactory(kpelixIAppServerName);
    // The event log unhooks itself from the session manager: it goes first.
    events_.reset();
    sessions_.reset();
}

void ServiceHost::ensureConfig() { EnsureServerConfig(os::userProfileDir(), programDir_); }

void ServiceHost::configureEndpoint(const ini::IniFile &config) {
    server_.setPort(config.readInteger(kSectionSystem, kKeyPort, 8099));
    ApplyServiceLimits(config, server_.Http(), *sessions_, *logins_);
    // The site's 8-bit code page, before the endpoint serves its first
    // AnsiString; the service definition hands it out.
    text::setAnsiCodeset(config.readString(kSectionSystem, kKeyCodePage, QString()));
    server_.setServiceDefinition(HTTPChatLibraryRodl());
    ApplyServiceSettings(config);
}

void ServiceHost::makeEventLog() {
    // Pooled service objects keep the log they were made with: it is made once.
    if (events_) return;
    events_ = std::make_unique<remoting::EventRepository>(sessions_.get());
    events_->OnAfterAddSession = [this](remoting::EventRepository *, const QUuid &id) { emit sessionAdded(id); };
    events_->OnAfterRemoveSession = [this](remoting::EventRepository *, const QUuid &id) { emit sessionRemoved(id); };
}

void ServiceHost::openEndpoint() {
    makeEventLog();
    // A taken port raises here; the log stays for a later start.
    server_.setActive(true);
}

void ServiceHost::readDatabaseSettings(const ini::IniFile &config) {
    db::ConnectionSettings cs;
    cs.provider = config.readString(kSectionDatabase, kKeyProvider, db::kProviderSqlServer);
    cs.server = config.readString(kSectionDatabase, kKeyServer, QString());
    cs.database = config.readString(kSectionDatabase, kKeyDbName, QStringLiteral("Phonecall"));
    // setSettings is applied after each step. If UnscrambleConfigValue throws, server and database
    // (and, on the password, the user) are already in place.
    connection_.setSettings(cs);
    cs.username = UnscrambleConfigValue(config.readString(kSectionDatabase, kKeyUserName, QString()));
    connection_.setSettings(cs);
    cs.password = UnscrambleConfigValue(config.readString(kSectionDatabase, kKeyPassword, QString()));
    connection_.setSettings(cs);
}

void ServiceHost::readFolders(const ini::IniFile &config) {
    setRecfileDir(config.readString(kSectionPbx, kKeyRecfileDir, QString()));
    QString upload = config.readString(kSectionSystem, kKeyUpdateRecDir, QString());
    // An empty updaterecdir falls back to "ClientRecFiles/" in the program folder, which already
    // ends with '/'.
    if (upload.isEmpty()) upload = programDir_ + QStringLiteral("ClientRecFiles/");
    setUpdatedir(upload);
}

void ServiceHost::startDataModule() { CreateRODataSnapModule1(*this); }

void ServiceHost::start() {
    // Order matters here. The file must exist before it is read, the code page must be set before
    // the endpoint serves, and the database settings must precede CreateStartDatabase and the data
    // module that copies them. If openEndpoint raises on a taken port, none of the later steps
    // run.
    ensureConfig();
    const ini::IniFile config(configFilePath());
    configureEndpoint(config);
    openEndpoint();
    readDatabaseSettings(config);
    CreateStartDatabase(connection_.settings());
    readFolders(config);
    startDataModule();
}

void ServiceHost::writeServerEvent(const std::function<void(IHTTPChatServerEvents_Writer &)> &write) {
    // events_ exists only after makeEventLog, so before any open this throws, with a message for
    // the operator.
    if (!events_)
        throw kesta::Exception(QStringLiteral("The endpoint is not active: no event can be sent to the clients."))
            .forOperator(QStringLiteral("服务没有启动，无法向客户端发送消息"));
    std::shared_ptr<IHTTPChatServerEvents_Writer> writer = events_->Writer<IHTTPChatServerEvents_Writer>();
    // The callback runs synchronously while the shared_ptr keeps the writer alive.
    write(*writer);
}

void ServiceHost::WriteLog(const QString &text) { writeServerLog(text); }

void ServiceHost::sendmsg(const QString &sessionId, const QString &userId) {
    // The id is parsed and then written back in guidText form when it goes out in the event.
    const QUuid session = remoting::parseGuid(sessionId);
    writeServerEvent([&](IHTTPChatServerEvents_Writer &w) {
        w.OnMandatoryClose(QUuid(), remoting::guidText(session),
                           userId + QStringLiteral(",你的坐席帐号在其它地点登陆，软件将要退出"));
    });
}

void ServiceHost::SendMobilemsg(const QString &, const QString &, const QString &) {}

QString ServiceHost::updatedir() const {
    // Each access takes the lock, because request threads read these folders while the console may
    // set them.
    std::lock_guard lock(foldersMutex_);
    return updatedir_;
}

void ServiceHost::setUpdatedir(const QString &dir) {
    std::lock_guard lock(foldersMutex_);
    updatedir_ = dir;
}

QString ServiceHost::recfileDir() const {
    std::lock_guard lock(foldersMutex_);
    return recfileDir_;
}

void ServiceHost::setRecfileDir(const QString &dir) {
    std::lock_guard lock(foldersMutex_);
    recfileDir_ = dir;
}

db::ConnectionSettings ServiceHost::consoleConnectionSettings() const { return connection_.settings(); }

remoting::EventRepository *ServiceHost::EventRepository() const { return events_.get(); }

remoting::SessionManager *ServiceHost::SessionManager() const { return sessions_.get(); }

remoting::LoginThrottle *ServiceHost::LoginThrottle() const { return logins_.get(); }

} // namespace norvex
