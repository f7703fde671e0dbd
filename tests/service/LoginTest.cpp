// The logged-agent list, login, logout, messages and the list's maintenance
// operations, end to end through the endpoint with several sessions at once.
#include "ServiceFixture.h"

#include "platform/text/LocaleText.h"
#include "tests/support/ManualClock.h"

#include <clocale>
#include <thread>

using namespace svctest;

namespace {
// AnsiString parameters travel in the locale's encoding: make it one that holds
// the accented and Chinese identifiers the cases below need.
const bool utf8Locale = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;

QByteArray ansi(const char *utf8) { return QByteArray(utf8); }
} // namespace

class ServiceLoginTest : public ServiceFixture {};

TEST_F(ServiceLoginTest, LoginTimeIsLocaleTextAndTheDateAloneAtMidnight) {
    const QDate d(2024, 3, 9);
    EXPECT_EQ(norvex::LoginTimeText(QDateTime(d, QTime(0, 0, 0, 500))), text::shortDateText(d));
    EXPECT_EQ(norvex::LoginTimeText(QDateTime(d, QTime(0, 0, 0))), text::shortDateText(d));
    EXPECT_EQ(norvex::LoginTimeText(QDateTime(d, QTime(0, 0, 1))), text::dateTimeText(QDateTime(d, QTime(0, 0, 1))));
    EXPECT_EQ(norvex::LoginTimeText(QDateTime(d, QTime(13, 5, 7))), text::dateTimeText(QDateTime(d, QTime(13, 5, 7))));
}

TEST_F(ServiceLoginTest, SameAgentFromTwoSessionsAndLogoutRemovesTheFirstElement) {
    auto a = agent(), b = agent();
    const QString agentId = QString::fromUtf8("坐席01");
    a->login(agentId);
    b->login(agentId);
    EXPECT_EQ(listed(*a->svc), (QList<QStringList>{{agentId, a->addr()}, {agentId, b->addr()}}));

    auto users = a->svc->GetLoggedUsers();
    EXPECT_FALSE(users->ItemAt(0)->logintime().isEmpty());
    // The session is listed by its address: braced upper-case like the client
    // identifier, but never the identifier itself.
    EXPECT_EQ(a->addr(), a->addr().toUpper());
    EXPECT_TRUE(a->addr().startsWith(QLatin1Char('{')) && a->addr().size() == 38);
    EXPECT_NE(a->addr().compare(a->sid(), Qt::CaseInsensitive), 0);
    EXPECT_NE(a->addr(), b->addr());

    // Login events reach every registered session, the sender's own included;
    // they too name the session by its address.
    EXPECT_EQ(a->collect(), (QStringList{QStringLiteral("login:%1:%2").arg(agentId, a->addr()),
                                         QStringLiteral("login:%1:%2").arg(agentId, b->addr())}));
    EXPECT_EQ(b->collect(), QStringList{QStringLiteral("login:%1:%2").arg(agentId, b->addr())});

    b->svc->Logout();
    // The first element (a's) goes; b's own stays.
    EXPECT_EQ(listed(*a->svc), (QList<QStringList>{{agentId, b->addr()}}));
    EXPECT_EQ(a->collect(), QStringList{QStringLiteral("logout:") + agentId});
    EXPECT_FALSE(events.IsRegistered(b->addressId(), kHTTPChatEventsSink));
    EXPECT_FALSE(events.IsRegistered(b->addressId(), kHTTPChatServerEventsSink));
    EXPECT_EQ(sessions.FindSession(b->id), nullptr); // destroyed after the request
    EXPECT_NE(sessions.FindSession(a->id), nullptr);
}

TEST_F(ServiceLoginTest, TwoLoginsFromOneSessionKeepTheSecondUserID) {
    auto a = agent();
    a->login(QStringLiteral("first"));
    a->login(QStringLiteral("second"));
    EXPECT_EQ(listed(*a->svc),
              (QList<QStringList>{{QStringLiteral("first"), a->addr()}, {QStringLiteral("second"), a->addr()}}));
    EXPECT_EQ(sessions.FindSession(a->id)->Value(QStringLiteral("UserID")).toString(), QStringLiteral("second"));

    // Logout reads the session value: the second agent's element goes.
    a->svc->Logout();
    EXPECT_EQ(listed(*agent()->svc), (QList<QStringList>{{QStringLiteral("first"), a->addr()}}));
}

TEST_F(ServiceLoginTest, LogoutWithoutLoginRemovesTheFirstEmptyAgent) {
    auto a = agent(), b = agent(), stranger = agent();
    a->login(QStringLiteral("x"));
    b->login(QString());
    a->collect();
    b->collect();
    stranger->svc->Logout();
    EXPECT_EQ(listed(*a->svc), (QList<QStringList>{{QStringLiteral("x"), a->addr()}}));
    EXPECT_EQ(a->collect(), QStringList{QStringLiteral("logout:")});
    EXPECT_EQ(b->collect(), QStringList{QStringLiteral("logout:")});
}

TEST_F(ServiceLoginTest, SearchesIgnoreTheCaseOfAsciiLettersOnly) {
    ASSERT_TRUE(utf8Locale);
    auto a = agent();
    for (const char *id : {"Agent7", "Émile", "坐席A"}) a->login(QString::fromUtf8(id));
    const struct {
        const char *query;
        bool found;
    } cases[] = {
        {"Agent7", true}, {"agent7", true}, {"AGENT7", true}, {"agent 7", false}, {"agent77", false},
        {"ÉMILE", true},  {"émile", false}, {"坐席a", true},  {"坐", false},      {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(a->svc->CheckConnect(ansi(c.query)), c.found) << c.query;
}

TEST_F(ServiceLoginTest, CheckLoginUserAsksTheConsoleToCloseTheEarlierSession) {
    auto a = agent(), b = agent(), watcher = agent();
    a->login(QStringLiteral("carl"));
    watcher->login(QStringLiteral("w"));
    a->collect();
    watcher->collect();

    EXPECT_FALSE(b->svc->CheckLoginUser("nobody"));
    EXPECT_TRUE(b->svc->CheckLoginUser("carl"));
    ASSERT_EQ(console.sendmsgSeen().size(), 1u);
    EXPECT_EQ(console.sendmsgSeen()[0].sessionId, a->addr());
    EXPECT_EQ(console.sendmsgSeen()[0].userId, QStringLiteral("carl"));
    const QString close = QStringLiteral("close:%1:carl").arg(a->addr()) + kMandatoryCloseSuffix;
    // Every session registered for server events hears it; the caller is not registered.
    EXPECT_EQ(a->collect(), QStringList{close});
    EXPECT_EQ(watcher->collect(), QStringList{close});
    EXPECT_TRUE(b->collect().isEmpty());

    // The element stays; a second call sends again.
    EXPECT_TRUE(b->svc->CheckConnect("carl"));
    EXPECT_TRUE(b->svc->CheckLoginUser("carl"));
    EXPECT_EQ(a->collect(), QStringList{close});
}

TEST_F(ServiceLoginTest, CheckLoginUserStopsAtAFirstMatchThatDiffersInCase) {
    auto a = agent(), b = agent();
    a->login(QStringLiteral("Dora"));
    b->login(QStringLiteral("dora"));
    a->collect();
    EXPECT_FALSE(a->svc->CheckLoginUser("dora"));
    EXPECT_TRUE(console.sendmsgSeen().empty());
    EXPECT_TRUE(a->collect().isEmpty());
    EXPECT_TRUE(a->svc->CheckLoginUser("Dora"));
}

TEST_F(ServiceLoginTest, DeleteLoguserRemovesOneElementPerCallAndWritesNothing) {
    auto a = agent(), b = agent();
    a->login(QStringLiteral("eve"));
    b->login(QStringLiteral("EVE"));
    a->collect();
    EXPECT_TRUE(a->svc->DeleteLoguser("Eve"));
    EXPECT_EQ(listed(*a->svc), (QList<QStringList>{{QStringLiteral("EVE"), b->addr()}}));
    EXPECT_TRUE(a->svc->DeleteLoguser("eve"));
    EXPECT_FALSE(a->svc->DeleteLoguser("eve"));
    EXPECT_TRUE(listed(*a->svc).isEmpty());
    EXPECT_TRUE(a->collect().isEmpty());
    EXPECT_TRUE(events.IsRegistered(b->addressId(), kHTTPChatEventsSink)); // its session lives on
}

TEST_F(ServiceLoginTest, AnExpiredSessionsElementStaysListed) {
    auto a = agent();
    a->login(QStringLiteral("frank"));
    sessions.setClock(&testsupport::ManualClock::now);
    testsupport::ManualClock::advance(sessions.sessionDuration());
    sessions.DeleteExpiredSessions();
    sessions.setClock(nullptr);
    EXPECT_FALSE(events.IsRegistered(a->addressId(), kHTTPChatEventsSink));
    auto other = agent();
    EXPECT_EQ(listed(*other->svc), (QList<QStringList>{{QStringLiteral("frank"), a->addr()}}));
    EXPECT_TRUE(other->svc->CheckConnect("frank"));
}

TEST_F(ServiceLoginTest, SendMessageReachesEverybodyOrOnlyTheNamedSessions) {
    auto a = agent(), b = agent(), c = agent(), stranger = agent();
    a->login(QStringLiteral("a"));
    b->login(QStringLiteral("b"));
    c->login(QStringLiteral("c"));
    for (auto *x : {a.get(), b.get(), c.get()}) x->collect();

    a->svc->SendMessage(QStringLiteral("hi all"), QString());
    for (auto *x : {a.get(), b.get(), c.get()})
        EXPECT_EQ(x->collect(), QStringList{QStringLiteral("msg:a:hi all:public")});

    a->svc->SendMessage(QStringLiteral("psst"), b->addr() + QLatin1Char(',') + c->addr());
    EXPECT_TRUE(a->collect().isEmpty());
    EXPECT_EQ(b->collect(), QStringList{QStringLiteral("msg:a:psst:private")});
    EXPECT_EQ(c->collect(), QStringList{QStringLiteral("msg:a:psst:private")});

    a->svc->SendMessage(QStringLiteral("me too"), a->addr());
    EXPECT_EQ(a->collect(), QStringList{QStringLiteral("msg:a:me too:private")});
    EXPECT_TRUE(b->collect().isEmpty());

    // A client identifier is no address: naming one reaches nobody.
    a->svc->SendMessage(QStringLiteral("by key"), b->sid());
    EXPECT_TRUE(b->collect().isEmpty());

    // A session that never logged in sends with an empty agent and receives nothing.
    stranger->svc->SendMessage(QStringLiteral("anon"), QString());
    EXPECT_EQ(b->collect(), QStringList{QStringLiteral("msg::anon:public")});
    EXPECT_TRUE(stranger->collect().isEmpty());
}

TEST_F(ServiceLoginTest, ListCopyDoesNotFollowLaterChanges) {
    auto a = agent(), b = agent();
    a->login(QStringLiteral("g"));
    auto snapshot = a->svc->GetLoggedUsers();
    b->login(QStringLiteral("h"));
    a->svc->Logout();
    ASSERT_EQ(snapshot->Count(), 1);
    EXPECT_EQ(snapshot->ItemAt(0)->UserID(), QStringLiteral("g"));
    EXPECT_EQ(listed(*b->svc), (QList<QStringList>{{QStringLiteral("h"), b->addr()}}));
}

TEST_F(ServiceLoginTest, WithoutRepositoryLoginKeepsItsElementAndFails) {
    console.repository = nullptr; // before any service object is made
    auto a = agent();
    const QString noRepo = QStringLiteral("The EventRepository of the service is not assigned.");
    EXPECT_EQ(remoteError([&] { a->login(QStringLiteral("ivy")); }), noRepo);
    EXPECT_EQ(listed(*a->svc),
              (QList<QStringList>{{QStringLiteral("ivy"), guidText(sessions.FindSession(a->id)->Address())}}));
    EXPECT_EQ(sessions.FindSession(a->id)->Value(QStringLiteral("UserID")).toString(), QStringLiteral("ivy"));
    EXPECT_EQ(remoteError([&] { a->svc->SendMessage(QStringLiteral("x"), QString()); }), noRepo);
    EXPECT_EQ(remoteError([&] { a->svc->Logout(); }), noRepo);
    EXPECT_TRUE(listed(*a->svc).isEmpty());
}

// The maintenance operations race logins and logouts (whose repository
// handlers run under LoggedUsersLock) from many sessions; everything must
// finish and the list must end as the logins and logouts left it.
TEST_F(ServiceLoginTest, MaintenanceCallsRacingLoginAndLogoutNeitherDeadlockNorCorrupt) {
    // The console's session handlers call back into the list, as a console
    // reading the count would.
    events.OnAfterAddSession = [](EventRepository *, const QUuid &) {
        std::lock_guard l(norvex::LoggedUsersLock());
        (void)norvex::LoggedUsers().Count();
    };
    auto keeper = agent();
    keeper->login(QStringLiteral("keeper"));

    constexpr int kThreads = 6, kRounds = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                auto me = agent();
                auto checker = agent();
                const QString id = QStringLiteral("racer%1").arg(t);
                for (int i = 0; i < kRounds; ++i) {
                    me->login(id);
                    checker->svc->CheckConnect(id.toLatin1());
                    checker->svc->CheckLoginUser("keeper");
                    checker->svc->DeleteLoguser("nobody");
                    checker->svc->GetLoggedUsers();
                    me->svc->Logout();
                    me = agent(); // the old session is gone
                }
            } catch (const std::exception &e) {
                ++failures;
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(listed(*keeper->svc), (QList<QStringList>{{QStringLiteral("keeper"), keeper->addr()}}));
    EXPECT_EQ(int(console.sendmsgSeen().size()), kThreads * kRounds);
}
