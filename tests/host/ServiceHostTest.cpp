// The service host started on its own, as the console starts it, with no
// window (this program links no Qt Widgets): an agent's client proves itself,
// logs in, is listed and hears another agent's login; the host signals the
// sessions and writes the day's log.
#include "server/host/ServiceHost.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Query.h"
#include "platform/ini/IniFile.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Client.h"
#include "server/database/Database.h"
#include "server/host/ServerConfig.h"
#include "server/service/HTTPChatLibrary_Intf.h"
#include "tests/support/EventReceiver.h"
#include "tests/support/FreePort.h"
#include "tests/support/ServerLogs.h"
#include "tests/support/Wait.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

namespace {

struct Heard : IHTTPChatEvents {
    QStringList logins;
    void OnLogin(const TUserInfo *u) override { logins << (u ? u->UserID() : QString()); }
    void OnLogout(const QString &) override {}
    void OnSendMessage(const QString &, const QString &, bool) override {}
    void OnNewFileAvailable(const QString &, qint64, const QString &) override {}
};

// One agent's desktop client.
struct Agent {
    explicit Agent(const QString &url) : channel(std::make_shared<remoting::TROHTTPClientChannel>(url)) {
        remote.Channel = channel;
        remote.Message = std::make_shared<remoting::BinMessage>();
        svc = remote.As<IHTTPChatService>();
        events.Channel = channel;
        events.Message = std::make_shared<remoting::BinMessage>();
        events.Message->ClientID = remote.Message->ClientID;
    }
    bool userlogin(const QByteArray &name, const QByteArray &password) {
        QByteArray a, b, c, d, e, f;
        return svc->Userlogin(name, password, a, b, c, d, e, f);
    }
    std::shared_ptr<remoting::TROHTTPClientChannel> channel;
    remoting::TRORemoteService remote{QStringLiteral("HTTPChatService")};
    std::shared_ptr<IHTTPChatService> svc;
    remoting::TROEventReceiver events{kHTTPChatLibraryName, kHTTPChatServiceName};
};

TEST(ServiceHost, StartsWithoutAWindowAndServesAgents) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    norvex::InstallDatabase();
    // The configuration as a first start leaves it, on a free port; a port
    // taken meanwhile by someone else is tried again.
    std::unique_ptr<norvex::ServiceHost> host;
    const int port = testsupport::onFreePort([&](int port) {
        auto h = std::make_unique<norvex::ServiceHost>(QStringLiteral(KESTA_PROGRAM_DIR "/"));
        h->ensureConfig();
        ini::IniFile config(norvex::configFilePath());
        config.writeInteger(norvex::kSectionSystem, norvex::kKeyPort, port);
        try {
            h->start();
            host = std::move(h);
            return false;
        } catch (const kesta::Exception &) {
            return true;
        }
    });
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->active());
    std::atomic<int> added{0};
    QObject::connect(host.get(), &norvex::ServiceHost::sessionAdded, [&](const QUuid &) { ++added; });
    db::exec(host->consoleConnection(),
             QStringLiteral("insert into main.tuser (aname, apassword) values ('a1', 'p1'), ('a2', 'p2')"));

    const QString url = QStringLiteral("http://127.0.0.1:%1/BIN").arg(port);
    Agent first(url), second(url);
    ASSERT_TRUE(first.userlogin("a1", "p1"));
    first.svc->Login(QStringLiteral("a1"));
    Heard heard;
    first.events.RegisterEventHandler(kHTTPChatEventsSink, &heard);
    ASSERT_TRUE(second.userlogin("a2", "p2"));
    second.svc->Login(QStringLiteral("a2"));
    first.events.CheckEvents();
    EXPECT_EQ(heard.logins, (QStringList{QStringLiteral("a1"), QStringLiteral("a2")}));
    const std::unique_ptr<TUserInfoArray> listed = second.svc->GetLoggedUsers();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->Count(), 2);
    EXPECT_GE(added.load(), 2); // Login registers each session for the events

    // A failing operation writes the day's log of the user's profile.
    qint32 rows = 0, pages = 0;
    EXPECT_EQ(first.svc->SelectData(10, 1, "id", "id", "no_such_table", "", "", rows, pages), nullptr);
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return testsupport::serverLogText(home.path()).contains(QStringLiteral("SelectData:")); }));

    first.events.Deactivate();
    second.events.Deactivate();
    host.reset();
    db::ConnectionPool::releaseThread();
    db::ConnectionPool::closeIdle();
}

// Opening the endpoint opens it, whatever it was, and keeps the one event log
// the pooled service objects hold; a taken port leaves it off with that log.
TEST(ServiceHost, OpeningTheEndpointOpensItWithItsOneEventLog) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    norvex::ServiceHost host(QStringLiteral(KESTA_PROGRAM_DIR "/"));
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    host.server().setPort(squatter.serverPort());
    EXPECT_THROW(host.openEndpoint(), kesta::Exception);
    EXPECT_FALSE(host.active());
    remoting::EventRepository *log = host.EventRepository();
    ASSERT_NE(log, nullptr);
    squatter.close();
    testsupport::onFreePort([&](int port) {
        host.server().setPort(port);
        try {
            host.openEndpoint();
            return false;
        } catch (const kesta::Exception &) {
            return true;
        }
    });
    ASSERT_TRUE(host.active());
    host.openEndpoint(); // again: it stays open
    EXPECT_TRUE(host.active());
    EXPECT_EQ(host.EventRepository(), log);
}

} // namespace
