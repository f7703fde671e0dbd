#include "server/service/HTTPChatService_Impl.h"

#include "platform/remoting/Access.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Session.h"
#include "platform/text/AsciiCase.h"
#include "platform/text/CodePage.h"
#include "platform/text/LocaleText.h"
#include "server/service/DataModule.h"
#include "server/service/HTTPChatLibrary_Invk.h"
#include "server/service/InputLimits.h"
#include "server/service/ServerConsole.h"

namespace norvex {

std::recursive_mutex &LoggedUsersLock() {
    static std::recursive_mutex lock;
    return lock;
}

TUserInfoArray &LoggedUsers() {
    // The lock is made first so that it outlives the list at exit.
    LoggedUsersLock();
    static TUserInfoArray users;
    return users;
}

QString LoginTimeText(const QDateTime &local) {
    const QTime t = local.time();
    if (t.hour() == 0 && t.minute() == 0 && t.second() == 0) return text::shortDateText(local.date());
    return text::dateTimeText(local);
}

namespace {

const QString kUserIDValue = QStringLiteral("UserID");

// First element of the agent, or -1. The caller holds LoggedUsersLock.
int indexOfAgent(const QString &userId) {
    const TUserInfoArray &users = LoggedUsers();
    for (int i = 0; i < users.Count(); ++i) {
        const TUserInfo *u = users.ItemAt(i);
        if (u && text::sameTextAscii(u->UserID(), userId)) return i;
    }
    return -1;
}

remoting::EventRepository &repositoryOf(remoting::EventRepository *r) {
    if (!r) throw remoting::ROException(QStringLiteral("The EventRepository of the service is not assigned."));
    return *r;
}

QString sessionUserID(remoting::Session *s) { return s ? s->Value(kUserIDValue).toString() : QString(); }

} // namespace

THTTPChatService::THTTPChatService(ServerConsole &console) : console_(&console) { RORemoteDataModuleCreate(); }

void THTTPChatService::RORemoteDataModuleCreate() {
    EventRepository = console_->EventRepository();
    SessionManager = console_->SessionManager();
}

QString THTTPChatService::Login(const QString &aUserID) {
    checkLength(aUserID, kMaxAgentIdLength, QStringLiteral("The agent id"));
    // Sessions speak only for the agent their Userlogin proved. The console's
    // own trusted client proves none and is not held to one.
    const remoting::Session *s = Session();
    if (remoting::loginRequired() && s && s->IsAgent() && !SameAccount(s->Agent(), aUserID))
        throw remoting::ROException(QStringLiteral("Login must name the agent this session proved with Userlogin"));
    std::lock_guard lock(LoggedUsersLock());
    // What others see of the session is its address, never its client identifier.
    const QString sessionId = remoting::guidText(SessionAddress());
    TUserInfo *info = LoggedUsers().Add();
    info->setUserID(aUserID);
    info->setSessionID(sessionId);
    info->setlogintime(LoginTimeText(QDateTime::currentDateTime()));
    Session()->SetValue(kUserIDValue, aUserID);

    RegisterEventClient(sessionId, kHTTPChatEventsSink);
    RegisterEventClient(sessionId, kHTTPChatServerEventsSink);
    auto writer = repositoryOf(EventRepository).Writer<IHTTPChatEvents_Writer>();
    writer->setExcludeSender(false);
    writer->OnLogin(SessionAddress(), info);
    return sessionId;
}

void THTTPChatService::Logout() {
    const QString userId = sessionUserID(Session());
    std::lock_guard lock(LoggedUsersLock());
    const int i = indexOfAgent(userId);
    if (i >= 0) LoggedUsers().Delete(i);

    const QString sessionId = remoting::guidText(SessionAddress());
    UnregisterEventClient(sessionId, kHTTPChatEventsSink);
    UnregisterEventClient(sessionId, kHTTPChatServerEventsSink);
    DestroySession();
    repositoryOf(EventRepository).Writer<IHTTPChatEvents_Writer>()->OnLogout(SessionAddress(), userId);
}

bool THTTPChatService::CheckLoginUser(const QByteArray &LoginID) {
    const QString loginId = text::fromAnsiChecked(LoginID);
    checkLength(loginId, kMaxAgentIdLength, QStringLiteral("The agent id"));
    QString sessionId;
    {
        std::lock_guard lock(LoggedUsersLock());
        const int i = indexOfAgent(loginId);
        if (i < 0) return false;
        const TUserInfo *u = LoggedUsers().ItemAt(i);
        // The first match decides: one that differs only in case sends nothing.
        if (u->UserID() != loginId) return false;
        sessionId = u->SessionID();
    }
    // The console writes to the event repository only; it runs without our
    // lock so that nothing of the console ever waits under it.
    console_->sendmsg(sessionId, loginId);
    return true;
}

bool THTTPChatService::DeleteLoguser(const QByteArray &LoginID) {
    const QString loginId = text::fromAnsiChecked(LoginID);
    checkLength(loginId, kMaxAgentIdLength, QStringLiteral("The agent id"));
    std::lock_guard lock(LoggedUsersLock());
    const int i = indexOfAgent(loginId);
    if (i < 0) return false;
    LoggedUsers().Delete(i);
    return true;
}

void THTTPChatService::SendMessage(const QString &aMessageText, const QString &aDestination) {
    checkLength(aMessageText, kMaxMessageLength, QStringLiteral("The message"));
    checkLength(aDestination, kMaxMessageLength, QStringLiteral("The destination list"));
    const QString userId = sessionUserID(Session());
    auto writer = repositoryOf(EventRepository).Writer<IHTTPChatEvents_Writer>();
    if (!aDestination.isEmpty()) {
        writer->setSessionListCommaText(aDestination);
        writer->setExcludeSessionList(false);
    }
    writer->setExcludeSender(false);
    writer->OnSendMessage(SessionAddress(), userId, aMessageText, !aDestination.isEmpty());
}

std::unique_ptr<TUserInfoArray> THTTPChatService::GetLoggedUsers() {
    auto copy = std::make_unique<TUserInfoArray>();
    std::lock_guard lock(LoggedUsersLock());
    copy->Assign(&LoggedUsers());
    return copy;
}

bool THTTPChatService::CheckConnect(const QByteArray &Userid) {
    const QString userId = text::fromAnsiChecked(Userid);
    checkLength(userId, kMaxAgentIdLength, QStringLiteral("The agent id"));
    std::lock_guard lock(LoggedUsersLock());
    return indexOfAgent(userId) >= 0;
}

void RegisterHTTPChatServiceFactory(ServerConsole &console) {
    auto factory = std::make_shared<remoting::TROPooledClassFactory>(
        kHTTPChatServiceName, [&console] { return std::make_unique<THTTPChatService>(console); },
        [] { return std::make_unique<THTTPChatService_Invoker>(); }, 25, remoting::PoolBehaviour::pbCreateAdditional);
    // Login compares account names as the database does: off the embedded
    // one, that may be a question to the database server.
    // (Before the data module exists Login answers that the server is starting.)
    factory->setBlocksAfterAll([](std::string_view operation) {
        if (operation != "Login") return false;
        const auto module = RODataSnapModule1();
        return module && module->ADOConnection9.settings().provider.trimmed().compare(db::kProviderSqlite,
                                                                                      Qt::CaseInsensitive) != 0;
    });
    remoting::RegisterClassFactory(std::move(factory));
}

} // namespace norvex
