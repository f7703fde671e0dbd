#pragma once
// The real service object behind the real endpoint on a free port, reached
// through real proxies, one session per agent; the console is a stand-in that
// records what the service asked of it.
#include "platform/db/ConnectionPool.h"
#include "platform/remoting/Access.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Client.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/LoginThrottle.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/Session.h"
#include "server/database/Database.h"
#include "server/service/HTTPChatLibrary_Intf.h"
#include "server/service/HTTPChatService_Impl.h"
#include "server/service/ServerConsole.h"

#include "tests/support/FreePort.h"
#include <QTcpServer>

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>

// Readable texts in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace svctest {

using namespace remoting;

inline const QString kMandatoryCloseSuffix = QString::fromUtf8(",你的坐席帐号在其它地点登陆，软件将要退出");

class FakeConsole : public norvex::ServerConsole {
public:
    struct SendmsgCall {
        QString sessionId, userId;
    };

    void WriteLog(const QString &text) override {
        std::lock_guard l(m);
        log << text;
    }
    // As the console does it: the all-zero sender, so every registered session gets it.
    void sendmsg(const QString &sessionId, const QString &userId) override {
        {
            std::lock_guard l(m);
            sendmsgCalls.push_back({sessionId, userId});
        }
        const QString client = guidText(parseGuid(sessionId));
        repository->Writer<IHTTPChatServerEvents_Writer>()->OnMandatoryClose(QUuid(), client,
                                                                             userId + kMandatoryCloseSuffix);
    }
    void SendMobilemsg(const QString &mobile, const QString &call, const QString &calltype) override {
        std::lock_guard l(m);
        mobileCalls << QStringList{mobile, call, calltype};
    }
    QString updatedir() const override {
        std::lock_guard l(m);
        return upload;
    }
    QString recfileDir() const override {
        std::lock_guard l(m);
        return recordings;
    }
    db::ConnectionSettings consoleConnectionSettings() const override { return {}; }
    remoting::EventRepository *EventRepository() const override { return repository; }
    remoting::SessionManager *SessionManager() const override { return sessions; }
    remoting::LoginThrottle *LoginThrottle() const override { return logins; }

    void setUploadDir(const QString &d) {
        std::lock_guard l(m);
        upload = d;
    }
    void setRecordingDir(const QString &d) {
        std::lock_guard l(m);
        recordings = d;
    }
    std::vector<SendmsgCall> sendmsgSeen() {
        std::lock_guard l(m);
        return sendmsgCalls;
    }
    QList<QStringList> mobileSeen() {
        std::lock_guard l(m);
        return mobileCalls;
    }

    remoting::EventRepository *repository = nullptr;
    remoting::SessionManager *sessions = nullptr;
    remoting::LoginThrottle *logins = nullptr;

private:
    mutable std::mutex m;
    QString upload, recordings;
    QStringList log;
    std::vector<SendmsgCall> sendmsgCalls;
    QList<QStringList> mobileCalls;
};

// Event receiver that writes each event as one line of text.
struct Receiver : IHTTPChatEvents, IHTTPChatServerEvents {
    QStringList lines;
    void OnLogin(const TUserInfo *u) override {
        lines << QStringLiteral("login:%1:%2").arg(u ? u->UserID() : QString(), u ? u->SessionID() : QString());
    }
    void OnLogout(const QString &u) override { lines << QStringLiteral("logout:") + u; }
    void OnSendMessage(const QString &from, const QString &text, bool priv) override {
        lines << QStringLiteral("msg:%1:%2:%3")
                     .arg(from, text, priv ? QStringLiteral("private") : QStringLiteral("public"));
    }
    void OnNewFileAvailable(const QString &f, qint64 size, const QString &dir) override {
        lines << QStringLiteral("file:%1:%2:%3").arg(f).arg(size).arg(dir);
    }
    void OnSystemShutdown(qint32 delay, const QString &reason) override {
        lines << QStringLiteral("shutdown:%1:%2").arg(delay).arg(reason);
    }
    void OnMandatoryClose(const QString &client, const QString &reason) override {
        lines << QStringLiteral("close:%1:%2").arg(client, reason);
    }
};

// One agent's client: its own session (client identifier), a proxy, and the
// event collection a client's receiver does.
class Agent {
public:
    Agent(const QString &url) : channel_(std::make_shared<TROHTTPClientChannel>(url)) {
        service_.Channel = channel_;
        service_.Message = std::make_shared<BinMessage>();
        id = service_.Message->ClientID;
        svc = service_.As<IHTTPChatService>();
    }
    // The client identifier: the session's key, which only this client knows.
    QString sid() const { return guidText(id); }
    // Login, keeping the session's address it answers.
    QString login(const QString &userId) {
        address = svc->Login(userId);
        return address;
    }
    // The session's public address, as Login gave it.
    QString addr() const { return address; }
    QUuid addressId() const { return QUuid::fromString(address); }

    // Collects the session's queued events (GetEventsData) and decodes them
    // with the definition's event invokers.
    QStringList collect() {
        BinMessage m;
        m.ClientID = id;
        m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("GetEventsData"));
        m.WriteUnicodeString(QStringLiteral("ClientID"), sid());
        m.Finalize();
        channel_->Dispatch(m);
        qint32 n = 0;
        Binary *raw = nullptr;
        m.ReadInteger(QStringLiteral("Result"), n);
        m.ReadBinary(QStringLiteral("EventsData"), raw);
        std::unique_ptr<Binary> data(raw);
        Receiver r;
        if (data && data->size() > 0) {
            for (const QByteArray &bytes : BinMessage::unpackEvents(data->bytes())) {
                BinMessage ev;
                ev.ReadFromStream(bytes);
                CreateEventInvoker(ev.interfaceName())->Invoke(ev, &r);
            }
        }
        EXPECT_EQ(n, r.lines.size());
        return r.lines;
    }

    QUuid id;
    QString address;
    std::shared_ptr<IHTTPChatService> svc;

private:
    std::shared_ptr<TROHTTPClientChannel> channel_;
    TRORemoteService service_{QStringLiteral("svcChatService")};
};

using testsupport::freePort;

// The text of the server's error as a client gets it, without the prefix the
// proxy puts before it (which depends on the error classes the client knows),
// or "(no error)".
template <class F>
QString remoteError(F &&f) {
    try {
        f();
    } catch (const kesta::Exception &e) {
        const QString marker = QStringLiteral("raised on the server: ");
        const qsizetype at = e.message().indexOf(marker);
        return at < 0 ? e.message() : e.message().mid(at + marker.size());
    }
    return QStringLiteral("(no error)");
}

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        norvex::InstallDatabase();
        console.sessions = &sessions;
        console.repository = &events;
        console.logins = &logins;
        // These tests are about the operations themselves; the login gate in
        // front of them has tests of its own (tests/dataservice/AccessTest.cpp).
        remoting::setLoginRequired(false);
        {
            std::lock_guard l(norvex::LoggedUsersLock());
            norvex::LoggedUsers().Clear();
        }
        // A fresh factory per test: service objects take the console's
        // repository when they are made.
        norvex::RegisterHTTPChatServiceFactory(console);
        server.setServiceDefinition(HTTPChatLibraryRodl());
        server.addBinDispatcher();
        server.setRequestDone(&db::ConnectionPool::releaseThread);
        port = testsupport::activateOnFreePort(server);
    }
    void TearDown() override {
        server.setActive(false);
        UnregisterClassFactory(kHTTPChatServiceName);
        remoting::setLoginRequired(true);
        std::lock_guard l(norvex::LoggedUsersLock());
        norvex::LoggedUsers().Clear();
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/BIN").arg(port); }
    std::unique_ptr<Agent> agent() { return std::make_unique<Agent>(url()); }

    // (UserID, SessionID) of every listed element, as GetLoggedUsers answers.
    static QList<QStringList> listed(IHTTPChatService &svc) {
        QList<QStringList> out;
        auto users = svc.GetLoggedUsers();
        for (int i = 0; users && i < users->Count(); ++i)
            out << QStringList{users->ItemAt(i)->UserID(), users->ItemAt(i)->SessionID()};
        return out;
    }

    SessionManager sessions;
    remoting::EventRepository events{&sessions};
    remoting::LoginThrottle logins;
    FakeConsole console;
    TROServer server;
    int port = 0;
};

} // namespace svctest
