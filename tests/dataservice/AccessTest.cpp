// Who may call what: a session proves an agent with Userlogin before the rest
// of the service opens to it, and what a client's statement may do.
#include "tests/dataservice/DataFixture.h"

#include "platform/db/ClientStatement.h"
#include "server/service/InputLimits.h"
#include "tests/support/ManualClock.h"

#include <QFileInfo>

#include <future>

using namespace dstest;

namespace {

class AccessTest : public DataEndpointTest {
protected:
    void SetUp() override {
        DataEndpointTest::SetUp();
        remoting::setLoginRequired(true);
        addUser(QStringLiteral("agent7"), QStringLiteral("pw7"), 0);
        addTasks(3);
        // The application-server proxy speaks for the same client as the chat proxy.
        auto m = std::make_shared<remoting::BinMessage>();
        m->ClientID = remote.Message->ClientID;
        app = std::make_unique<TpelixIAppServer_Proxy>(m, channel);
    }
    void TearDown() override {
        db::setStatementClock(nullptr);
        db::setClientStatementDeadline(std::chrono::seconds(30));
        DataEndpointTest::TearDown();
    }
    bool userlogin(IHTTPChatService &s, const QByteArray &name, const QByteArray &password) {
        QByteArray lineid, out, in, ip, mobile, type;
        return s.Userlogin(name, password, lineid, out, in, ip, mobile, type);
    }
    int tasks() { return scalar(QStringLiteral("select count(*) from calltask")).toInt(); }
};

struct Call {
    const char *name;
    std::function<void(AccessTest &, IHTTPChatService &, TpelixIAppServer_Proxy &)> run;
};

// Every operation that needs a proved agent, with arguments that would change
// or reveal something if it ran.
std::vector<Call> guardedCalls() {
    return {
        {"Login", [](auto &, auto &c, auto &) { c.Login(QStringLiteral("agent7")); }},
        {"GetLoggedUsers", [](auto &, auto &c, auto &) { c.GetLoggedUsers(); }},
        {"CheckConnect", [](auto &, auto &c, auto &) { c.CheckConnect("agent7"); }},
        {"DeleteLoguser", [](auto &, auto &c, auto &) { c.DeleteLoguser("agent7"); }},
        {"SendMessage", [](auto &, auto &c, auto &) { c.SendMessage(QStringLiteral("hi"), QString()); }},
        {"Updata", [](auto &, auto &c, auto &) { c.Updata("delete from calltask"); }},
        {"GetCityinfo", [](auto &, auto &c, auto &) { c.GetCityinfo("select * from tuser"); }},
        {"SelectData",
         [](auto &, auto &c, auto &) {
             qint32 rows = 0, pages = 0;
             c.SelectData(10, 1, "id", "*", "tuser", "", "", rows, pages);
         }},
        {"Getrecdir", [](auto &, auto &c, auto &) { c.Getrecdir(); }},
        {"AS_Execute",
         [](auto &, auto &, auto &a) {
             QVariant params, owner;
             a.AS_Execute(QStringLiteral("DataSetProvider1"), QStringLiteral("delete from calltask"), params, owner);
         }},
        {"AS_GetRecords",
         [](auto &, auto &, auto &a) {
             int recs = 0;
             QVariant params, owner;
             a.AS_GetRecords(QStringLiteral("DataSetProvider1"), -1, recs, 3, QStringLiteral("select * from tuser"),
                             params, owner);
         }},
        {"AS_GetProviderNames", [](auto &, auto &, auto &a) { a.AS_GetProviderNames(); }},
    };
}

TEST_F(AccessTest, NothingButTheOpenOperationsRunsBeforeUserlogin) {
    for (const Call &call : guardedCalls()) {
        const QString error = errorOf([&] { call.run(*this, *chat, *app); });
        EXPECT_TRUE(error.contains(remoting::notLoggedInText())) << call.name << ": " << error.toStdString();
    }
    EXPECT_EQ(tasks(), 3); // the deletes did not run
    {
        std::lock_guard l(norvex::LoggedUsersLock());
        EXPECT_EQ(norvex::LoggedUsers().Count(), 0);
    }
    // The open ones answer.
    EXPECT_EQ(chat->Sum(2, 3), 5);
    EXPECT_TRUE(chat->GetServerTime().isValid());
    EXPECT_FALSE(userlogin(*chat, "agent7", "wrong"));
    EXPECT_TRUE(errorOf([&] { chat->CheckConnect("agent7"); }).contains(remoting::notLoggedInText()));

    ASSERT_TRUE(userlogin(*chat, "agent7", "pw7"));
    for (const Call &call : guardedCalls()) {
        const QString error = errorOf([&] { call.run(*this, *chat, *app); });
        EXPECT_FALSE(error.contains(remoting::notLoggedInText())) << call.name << ": " << error.toStdString();
    }
    EXPECT_EQ(tasks(), 0); // now the agent's statements ran

    // Another client is still a stranger; Logout ends the proof with the session.
    remoting::TRORemoteService other{QStringLiteral("Other")};
    other.Channel = channel;
    other.Message = std::make_shared<remoting::BinMessage>();
    auto stranger = other.As<IHTTPChatService>();
    EXPECT_TRUE(errorOf([&] { stranger->GetLoggedUsers(); }).contains(remoting::notLoggedInText()));
    chat->Logout();
    EXPECT_TRUE(errorOf([&] { chat->GetLoggedUsers(); }).contains(remoting::notLoggedInText()));
}

TEST_F(AccessTest, TheSettingOpensEverythingForOlderClients) {
    remoting::setLoginRequired(false);
    EXPECT_NO_THROW(chat->GetLoggedUsers());
    EXPECT_TRUE(chat->Updata("delete from calltask where id = 1"));
    EXPECT_EQ(tasks(), 2);
}

TEST_F(AccessTest, AClientCannotForgeTheConsolesTrust) {
    // The console's loop-back identifier is trusted; a client that invents a
    // session identifier of its own is not, whatever it sends.
    const QUuid consoleId = QUuid::createUuid();
    sessions.TrustClient(consoleId);
    remoting::TRORemoteService loopBack{QStringLiteral("Console")};
    loopBack.Channel = channel;
    auto m = std::make_shared<remoting::BinMessage>();
    m->ClientID = consoleId;
    loopBack.Message = m;
    EXPECT_NO_THROW(loopBack.As<IHTTPChatService>()->GetLoggedUsers());
    EXPECT_TRUE(errorOf([&] { chat->GetLoggedUsers(); }).contains(remoting::notLoggedInText()));
}

TEST_F(AccessTest, ShortTextsHaveTheirLimits) {
    const QString longest(norvex::kMaxAgentIdLength, QLatin1Char('a'));
    const QString tooLong = longest + QLatin1Char('a');
    addUser(longest, QStringLiteral("pwl"), 0);
    ASSERT_TRUE(userlogin(*chat, longest.toLatin1(), "pwl"));
    EXPECT_NO_THROW(chat->Login(longest));
    EXPECT_TRUE(errorOf([&] { chat->Login(tooLong); }).contains(QStringLiteral("longer than 50 characters")));
    EXPECT_TRUE(errorOf([&] { chat->CheckConnect(tooLong.toLatin1()); }).contains(QStringLiteral("longer than")));
    EXPECT_TRUE(errorOf([&] { chat->DeleteLoguser(tooLong.toLatin1()); }).contains(QStringLiteral("longer than")));
    EXPECT_TRUE(
        errorOf([&] { userlogin(*chat, QByteArray(1000000, 'x'), "pw"); }).contains(QStringLiteral("longer than")));
    EXPECT_TRUE(errorOf([&] {
                    chat->SendMessage(QString(norvex::kMaxMessageLength + 1, QLatin1Char('m')), {});
                }).contains(QStringLiteral("The message is longer than")));
    std::lock_guard l(norvex::LoggedUsersLock());
    ASSERT_EQ(norvex::LoggedUsers().Count(), 1); // only the one that fitted
    EXPECT_EQ(norvex::LoggedUsers().ItemAt(0)->UserID(), longest);
}

// A statement that never ends on its own.
const QByteArray kRunaway = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c";

TEST_F(AccessTest, ARunawayStatementEndsAtTheDeadline) {
    db::setStatementClock(&testsupport::WorkClock::now); // time passes with each statement's work
    db::setClientStatementDeadline(std::chrono::milliseconds(300));
    ASSERT_TRUE(userlogin(*chat, "agent7", "pw7"));
    // It never ends on its own: that it returns at all is the deadline's doing.
    EXPECT_FALSE(chat->Updata(kRunaway)); // failed as any failing statement does
    const QStringList log = console.log();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("Updata:"))) << log.last().toStdString();
    EXPECT_TRUE(log.last().contains(QStringLiteral("interrupt"))) << log.last().toStdString();
    // The same holds for the other ways a client's statement runs.
    EXPECT_EQ(chat->GetCityinfo(kRunaway), nullptr);
    qint32 rows = -1, pages = -1;
    EXPECT_EQ(chat->SelectData(10, 1, "id", "id", "calltask", "id < (" + kRunaway + ")", "", rows, pages), nullptr);
    int recs = 0;
    QVariant params, owner;
    EXPECT_NE(errorOf([&] {
                  app->AS_GetRecords(QStringLiteral("DataSetProvider2"), -1, recs, 3, QString::fromLatin1(kRunaway),
                                     params, owner);
              }),
              QStringLiteral("(no error)"));
    // The session serves on.
    EXPECT_TRUE(chat->Updata("update calltask set calljg = 1 where id = 1"));
}

TEST_F(AccessTest, AStatementStillRunningHoldsUpNoOtherLogin) {
    ASSERT_TRUE(userlogin(*chat, "agent7", "pw7"));
    // A client's statement that stays running until the test lets it end.
    testsupport::SqlGate gate;
    auto running = std::async(std::launch::async,
                              [&] { return chat->Updata("select count(*) from calltask where kesta_gate() = 1"); });
    ASSERT_TRUE(gate.waitUntilInside());

    remoting::TRORemoteService other{QStringLiteral("Other")};
    other.Channel = std::make_shared<remoting::TROHTTPClientChannel>(url());
    other.Message = std::make_shared<remoting::BinMessage>();
    auto second = other.As<IHTTPChatService>();
    auto login = std::async(std::launch::async, [&] { return userlogin(*second, "agent7", "pw7"); });
    if (login.wait_for(testsupport::kHangGuard) != std::future_status::ready) {
        gate.open(); // lets the login end, should it wait for the statement
        FAIL() << "the login did not answer while another client's statement ran";
    }
    EXPECT_TRUE(login.get());
    // The statement was inside the gate all along: it cannot end before it opens.
    EXPECT_EQ(gate.inside(), 1);
    EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    gate.open();
    EXPECT_TRUE(running.get());
}

TEST_F(AccessTest, ClientStatementsStayInsideTheDatabase) {
    ASSERT_TRUE(userlogin(*chat, "agent7", "pw7"));
    const QString outside = dir.path() + QStringLiteral("/outside.db");
    const QByteArray o = outside.toUtf8();
    // Through each way a client statement reaches the database.
    EXPECT_FALSE(chat->Updata("ATTACH DATABASE '" + o + "' AS x"));
    EXPECT_FALSE(chat->Updata("VACUUM INTO '" + o + "'"));
    EXPECT_FALSE(chat->Updata("PRAGMA user_version = 7"));
    EXPECT_EQ(chat->GetCityinfo("VACUUM INTO '" + o + "'"), nullptr);
    QVariant params, owner;
    EXPECT_FALSE(errorOf([&] {
                     app->AS_Execute(QStringLiteral("DataSetProvider5"),
                                     QStringLiteral("ATTACH DATABASE '%1' AS y").arg(outside), params, owner);
                 }) == QStringLiteral("(no error)"));
    EXPECT_FALSE(QFileInfo::exists(outside));
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA user_version")).toInt(), 0);
    // The system's tables stay the operations' to read and write.
    EXPECT_TRUE(chat->Updata("insert into calltask (callname, callnumber) values ('x', '1')"));
    EXPECT_TRUE(chat->Updata("update calltask set callname = 'y'"));
    EXPECT_TRUE(chat->Updata("delete from calltask where callname = 'y' and id > 3"));
    EXPECT_NE(chat->GetCityinfo("select count(*) from calltask"), nullptr);
    EXPECT_EQ(tasks(), 3);
}

} // namespace
