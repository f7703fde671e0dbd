// The console's view of the agents: sessions arriving from real logins, the
// delayed refresh through its own client, notices to the clients, and closing.
#include "tests/console/StartupFixture.h"

#include "platform/db/Query.h"
#include "platform/remoting/Access.h"
#include "server/service/HTTPChatService_Impl.h"
#include "tests/support/EventReceiver.h"
#include "tests/support/Probes.h"
#include "tests/support/Wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>

#include <atomic>
#include <thread>

#include <unistd.h>

using namespace norvex;
using testsupport::ModalAnswerer;
using testsupport::waitFor;

namespace {

// One agent's desktop client: its own session, its proxy and its event receiver.
// It proves its account (made by the fixture with the password "secret") and
// logs in under that same name.
struct Agent : IHTTPChatEvents, IHTTPChatServerEvents {
    Agent(int port, const QString &account) : account(account) {
        service.Channel =
            std::make_shared<remoting::TROHTTPClientChannel>(QStringLiteral("http://127.0.0.1:%1/BIN").arg(port));
        auto message = std::make_shared<remoting::BinMessage>();
        message->ClientID = QUuid::createUuid();
        service.Message = message;
        proxy = service.As<IHTTPChatService>();
        receiver.Channel = service.Channel;
        receiver.Message = message;
        userlogin();
    }
    // A client proves its agent first, and again after a Logout ended its
    // session; the console's own loop-back calls need no such proof.
    void userlogin() {
        QByteArray lineid, out, in, ip, mobile, type;
        EXPECT_TRUE(proxy->Userlogin(account.toUtf8(), "secret", lineid, out, in, ip, mobile, type));
    }
    // Login answers the session's address: what the console shows and names.
    void login() { address = proxy->Login(account); }
    QString session() const { return address; }
    void listen() {
        receiver.RegisterEventHandler(QStringLiteral("HTTPChatEvents"), this);
        receiver.RegisterEventHandler(QStringLiteral("HTTPChatServerEvents"), this);
    }
    QStringList collect() {
        received.clear();
        receiver.CheckEvents();
        return received;
    }

    void OnLogin(const TUserInfo *) override {}
    void OnLogout(const QString &) override {}
    void OnSendMessage(const QString &, const QString &, bool) override {}
    void OnNewFileAvailable(const QString &, qint64, const QString &) override {}
    void OnSystemShutdown(qint32 delay, const QString &reason) override {
        received << QStringLiteral("shutdown:%1:%2").arg(delay).arg(reason);
    }
    void OnMandatoryClose(const QString &client, const QString &reason) override {
        received << QStringLiteral("close:%1:%2").arg(client, reason);
    }

    QString account, address;
    remoting::TRORemoteService service;
    remoting::TROEventReceiver receiver{kHTTPChatLibraryName, kHTTPChatServiceName};
    std::shared_ptr<IHTTPChatService> proxy;
    QStringList received;
};

} // namespace

class ConsoleSessions : public StartupFixture {
protected:
    // Hands the session changes the request threads queued to the window, and
    // nothing else: no timer of the window fires meanwhile, however long the
    // machine takes. True once pred() holds (false only past the hang guard).
    static bool handOverSessionChanges(const std::function<bool()> &pred) {
        return testsupport::waitFor(
            [&] {
                QCoreApplication::sendPostedEvents();
                return pred();
            },
            testsupport::kHangGuard, testsupport::AppEvents::Held);
    }
    void SetUp() override {
        StartupFixture::SetUp();
        program_ = startOnFreePort();
        ASSERT_NE(program_, nullptr);
        ASSERT_TRUE(w().ROServer.Active());
        ASSERT_TRUE(remoting::loginRequired()); // the default of a new configuration
        for (const char *account :
             {"agent", "1001", "1002", "a", "b", "c", "7", "9", "A1", "B2", "t0", "t1", "t2", "t3"})
            db::exec(w().UniConnection1, QStringLiteral("INSERT INTO tuser (aname, apassword) VALUES (?, ?)"),
                     {QString::fromLatin1(account), QStringLiteral("secret")});
    }
    void TearDown() override {
        {
            std::lock_guard lock(LoggedUsersLock());
            LoggedUsers().Clear();
        }
        program_.reset();
        StartupFixture::TearDown();
    }
    TDBServerMainForm &w() { return *program_->mainForm; }
    int sessionLines() { return w().lbSessions->count(); }

    std::unique_ptr<NorvexProgram> program_;
};

TEST_F(ConsoleSessions, OneLoginIsOneLineAndTheCountFollowsTheRefresh) {
    Agent a(port_, QStringLiteral("1001")), b(port_, QStringLiteral("1002"));
    a.login();
    ASSERT_TRUE(waitFor([&] { return sessionLines() == 1; }));
    EXPECT_EQ(w().lbSessions->item(0)->text(), a.session());
    EXPECT_EQ(w().statusPanel(7), QStringLiteral("1"));
    EXPECT_TRUE(w().Timer1.isActive());

    // The same agent twice in one session: still one line, but two listed logins.
    a.login();
    b.login();
    ASSERT_TRUE(waitFor([&] { return sessionLines() == 2; }));
    w().Timer1Timer();
    ASSERT_EQ(w().lvLoggedUsers->topLevelItemCount(), 3);
    EXPECT_EQ(w().lvLoggedUsers->topLevelItem(2)->text(0), QStringLiteral("1002"));
    EXPECT_EQ(w().lvLoggedUsers->topLevelItem(2)->text(1), b.session());
    // The console shows the session's address, never the identifier that speaks for it.
    EXPECT_NE(b.session(), remoting::guidText(b.service.Message->ClientID));
    EXPECT_EQ(w().statusPanel(7), QStringLiteral("3")); // the listed agents once there is a list

    b.proxy->Logout();
    ASSERT_TRUE(waitFor([&] { return sessionLines() == 1; }));
    EXPECT_EQ(w().lbSessions->item(0)->text(), a.session());
}

TEST_F(ConsoleSessions, QuickChangesGiveOneRefreshFiveSecondsAfterTheFirst) {
    int refreshes = 0;
    QObject::connect(&w().Timer1, &QTimer::timeout, [&] { ++refreshes; });
    EXPECT_EQ(w().Timer1.interval(), 5000);
    EXPECT_TRUE(w().Timer1.isSingleShot());
    Agent a(port_, QStringLiteral("a")), b(port_, QStringLiteral("b")), c(port_, QStringLiteral("c"));
    a.login();
    ASSERT_TRUE(handOverSessionChanges([&] { return sessionLines() == 1; }));
    ASSERT_TRUE(w().Timer1.isActive());
    const int left = w().Timer1.remainingTime();
    b.login();
    c.login();
    ASSERT_TRUE(handOverSessionChanges([&] { return sessionLines() == 3; }));
    // The delay the first change started runs on: it was not started again.
    EXPECT_TRUE(w().Timer1.isActive());
    EXPECT_LE(w().Timer1.remainingTime(), left);
    EXPECT_EQ(refreshes, 0);
    ASSERT_TRUE(waitFor([&] { return refreshes == 1; }));
    EXPECT_EQ(w().lvLoggedUsers->topLevelItemCount(), 3);
    EXPECT_FALSE(w().Timer1.isActive()); // nothing is left to refresh again
}

TEST_F(ConsoleSessions, RefreshWithTheEndpointStoppedLogsAndKeepsThePreviousList) {
    Agent a(port_, QStringLiteral("7"));
    a.login();
    w().RefreshLoggedUsers();
    ASSERT_EQ(w().lvLoggedUsers->topLevelItemCount(), 1);

    w().AdvGlowButton2Click();
    EXPECT_EQ(w().statusPanel(3), QStringLiteral("停止"));
    EXPECT_TRUE(w().AdvGlowButton1->isEnabled());
    EXPECT_FALSE(w().AdvGlowButton2->isEnabled());
    w().RefreshLoggedUsers();
    EXPECT_EQ(w().lvLoggedUsers->topLevelItemCount(), 1);
    EXPECT_FALSE(dayLog().isEmpty());

    w().AdvGlowButton1Click();
    EXPECT_EQ(w().statusPanel(3), QStringLiteral("启动"));
    EXPECT_FALSE(w().AdvGlowButton1->isEnabled());
    EXPECT_EQ(a.proxy->Sum(1, 2), 3);
}

TEST_F(ConsoleSessions, BroadcastSendsOneNoticePerOkAndNoneOnCancel) {
    Agent a(port_, QStringLiteral("a")), b(port_, QStringLiteral("b"));
    a.login();
    b.login();
    a.listen();
    b.listen();

    QString offered;
    auto answer = [&](const QString &text, bool ok) {
        return ModalAnswerer([&, text, ok](QWidget *dlg) {
            auto *box = qobject_cast<QDialog *>(dlg);
            auto *edit = dlg->findChild<QLineEdit *>(QStringLiteral("Edit"));
            ASSERT_TRUE(box && edit);
            EXPECT_EQ(box->windowTitle(), QStringLiteral("信息输入"));
            offered = edit->text();
            edit->setText(text);
            ok ? box->accept() : box->reject();
        });
    };
    {
        auto modals = answer(QString(), true);
        w().bbWarnShutdownClick();
    }
    EXPECT_EQ(offered, QStringLiteral("服务器将在5分钟后关闭维护\r\r请保存你的工作，关闭客户端"));
    EXPECT_EQ(a.collect(), QStringList{QStringLiteral("shutdown:5:")});
    EXPECT_EQ(b.collect(), QStringList{QStringLiteral("shutdown:5:")});
    {
        auto modals = answer(QStringLiteral("x"), false);
        w().bbWarnShutdownClick();
    }
    EXPECT_TRUE(a.collect().isEmpty());
}

TEST_F(ConsoleSessions, SendmsgNamesTheSessionInUpperCaseAndRefusesOtherForms) {
    Agent a(port_, QStringLiteral("9"));
    a.login();
    a.listen();
    const QString lower = a.session().toLower();
    w().sendmsg(lower, QStringLiteral("9"));
    EXPECT_EQ(a.collect(),
              QStringList{QStringLiteral("close:%1:9,你的坐席帐号在其它地点登陆，软件将要退出").arg(a.session())});

    QString bare = a.session();
    bare.remove(QLatin1Char('{')).remove(QLatin1Char('}'));
    for (const QString &bad : {bare, QStringLiteral("{nonsense}"), QString()}) {
        EXPECT_THROW(w().sendmsg(bad, QStringLiteral("9")), kesta::Exception) << bad.toStdString();
    }
    EXPECT_TRUE(a.collect().isEmpty());
}

TEST_F(ConsoleSessions, ForcedCloseTargetsTheLastCheckedAgent) {
    Agent a(port_, QStringLiteral("A1")), b(port_, QStringLiteral("B2"));
    a.login();
    b.login();
    a.listen();
    w().RefreshLoggedUsers();
    ASSERT_EQ(w().lvLoggedUsers->topLevelItemCount(), 2);

    {
        ModalAnswerer modals; // nothing checked: a message, nothing sent
        w().bbCloseClientClick();
        EXPECT_EQ(modals.seen(), QStringList{QStringLiteral("请选择一个用户")});
    }
    for (int i = 0; i < 2; ++i) w().lvLoggedUsers->topLevelItem(i)->setCheckState(0, Qt::Checked);
    {
        ModalAnswerer modals([](QWidget *dlg) {
            EXPECT_EQ(dlg->findChild<QLineEdit *>(QStringLiteral("Edit"))->text(),
                      QStringLiteral("服务器即将关闭你的连接!"));
            qobject_cast<QDialog *>(dlg)->accept();
        });
        w().bbCloseClientClick();
    }
    EXPECT_EQ(a.collect(), QStringList{QStringLiteral("close:%1:B2,服务器即将关闭你的连接!").arg(b.session())});
    // The agent is gone from the console's copy; the view waits for the next refresh.
    ASSERT_EQ(w().users()->Count(), 1);
    EXPECT_EQ(w().users()->ItemAt(0)->UserID(), QStringLiteral("A1"));
    EXPECT_EQ(w().lvLoggedUsers->topLevelItemCount(), 2);
}

TEST_F(ConsoleSessions, RefreshDoesNotDeadlockWithLoginsHoldingTheListLock) {
    // Request threads hand session changes to the window thread while they hold
    // the list's lock; the window thread meanwhile waits for its own request.
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            Agent agent(port_, QStringLiteral("t%1").arg(t));
            for (int i = 0; !stop; ++i) {
                if (i > 0) agent.userlogin();
                agent.login();
                agent.proxy->Logout();
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        w().RefreshLoggedUsers();
        QApplication::processEvents();
    }
    stop = true;
    for (auto &c : clients) c.join();
    // Every change was queued before its call returned.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(sessionLines(), 0);
}

TEST_F(ConsoleSessions, ClosingAsksThenNotifiesWaitsAndEndsEveryCopy) {
    Agent a(port_, QStringLiteral("a"));
    a.login();
    a.listen();
    w().show();

    {
        ModalAnswerer no([](QWidget *dlg) { qobject_cast<QMessageBox *>(dlg)->button(QMessageBox::No)->click(); });
        w().AdvGlowButton5Click();
        EXPECT_EQ(no.seen(), QStringList{QStringLiteral("确定要关闭软件吗？")});
    }
    EXPECT_TRUE(w().isVisible());
    EXPECT_TRUE(a.collect().isEmpty());

    // Another copy of the program under a name of its own: a hard link to this
    // very executable (the same file), kept waiting by the helper case below.
    // Beside it an unrelated program that only shares the name.
    const QString name = QStringLiteral("norvex-copy-%1").arg(QCoreApplication::applicationPid());
    QTemporaryDir bin(QCoreApplication::applicationDirPath() + QStringLiteral("/copy-XXXXXX"));
    QTemporaryDir other;
    const QString linked = bin.path() + QLatin1Char('/') + name;
    ASSERT_EQ(::link(QFile::encodeName(QCoreApplication::applicationFilePath()).constData(),
                     QFile::encodeName(linked).constData()),
              0);
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), other.path() + QLatin1Char('/') + name));
    QProcess copy, unrelated;
    copy.start(linked, {QStringLiteral("--stay-until-killed")}); // see QtTestMain.cpp
    unrelated.start(other.path() + QLatin1Char('/') + name, {QStringLiteral("600")});
    ASSERT_TRUE(copy.waitForStarted());
    ASSERT_TRUE(unrelated.waitForStarted());
    w().shutdownExecutableName = name.toUpper(); // ASCII case does not matter

    // The agent's client keeps collecting while the window closes: the notice
    // must reach it while the program still waits, before anything is ended.
    std::atomic<bool> closed{false}, giveUp{false};
    QStringList notice;
    bool closedAtNotice = true;
    std::thread collector([&] {
        while (!giveUp) {
            const QStringList got = a.collect();
            if (got.isEmpty()) continue;
            closedAtNotice = closed;
            notice = got;
            return;
        }
    });
    {
        ModalAnswerer yes([](QWidget *dlg) { qobject_cast<QMessageBox *>(dlg)->button(QMessageBox::Yes)->click(); });
        w().AdvGlowButton5Click();
    }
    closed = true;
    EXPECT_FALSE(w().isVisible());
    EXPECT_TRUE(copy.waitForFinished(60000));
    EXPECT_EQ(copy.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(testsupport::leftAlone(unrelated)); // not ours
    giveUp = true;
    collector.join();
    EXPECT_EQ(notice, QStringList{QStringLiteral("shutdown:5:服务器重启动\r请重启客户端！！")});
    EXPECT_FALSE(closedAtNotice) << "the notice came only after the window had closed";
}

TEST_F(ConsoleSessions, DataOperationsReachTheConsoleDatabase) {
    // The data module took the console connection's settings at start-up.
    db::exec(w().UniConnection1,
             QStringLiteral("insert into tuser (aname, apassword, lineid, mobileadd) values (?, ?, ?, ?)"),
             {QStringLiteral("8001"), QStringLiteral("pw"), QStringLiteral("17"), 1});
    Agent a(port_, QStringLiteral("agent"));
    QByteArray lineid, out, in, ip, mobile, type;
    EXPECT_TRUE(a.proxy->Userlogin("8001", "pw", lineid, out, in, ip, mobile, type));
    EXPECT_EQ(lineid, QByteArray("17"));
    EXPECT_FALSE(a.proxy->Userlogin("8001", "wrong", lineid, out, in, ip, mobile, type));
}
