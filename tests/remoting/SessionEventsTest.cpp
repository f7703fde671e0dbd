// Sessions (life, sweep, deletion handlers) and the event repository's delivery
// rules, through the real writers of the service definition.
#include "TestService.h"
#include "tests/support/ManualClock.h"
#include "tests/support/Wait.h"

#include <thread>

using namespace remoting;
using namespace std::chrono_literals;

namespace {

// id(n) pads n to twelve decimal digits in the last group, e.g. id(7) ends in 000000000007, which
// gives each test distinct, readable keys.
QUuid id(int n) { return QUuid(QStringLiteral("{00000000-0000-0000-0000-%1}").arg(n, 12, 10, QLatin1Char('0'))); }

struct Decoded {
    QString event;
    QStringList values;
};

// Decodes OnSendMessage / OnNewFileAvailable events as a client would.
std::vector<Decoded> collect(EventRepository &r, const QUuid &s) {
    // GetEventsData hands out a session's queued messages and empties that queue, so calling
    // collect a second time returns nothing new.
    std::vector<Decoded> out;
    for (const QByteArray &bytes : r.GetEventsData(s)) {
        BinMessage m;
        m.ReadFromStream(bytes);
        Decoded d{m.messageName(), {}};
        if (d.event == QLatin1String("OnSendMessage")) {
            QString a, b;
            bool p;
            m.ReadUnicodeString(QStringLiteral("aSenderUserID"), a);
            m.ReadUnicodeString(QStringLiteral("aMessage"), b);
            m.ReadBoolean(QStringLiteral("aIsPrivateMessage"), p);
            // values[1] is the message text; the Delivery cases put their own description there,
            // so each received event can be traced back to the case that sent it.
            d.values << a << b << (p ? QStringLiteral("private") : QStringLiteral("public"));
        } else if (d.event == QLatin1String("OnNewFileAvailable")) {
            QString f, dir;
            qint64 size;
            m.ReadUnicodeString(QStringLiteral("filename"), f);
            m.ReadInt64(QStringLiteral("filesize"), size);
            m.ReadUnicodeString(QStringLiteral("filedir"), dir);
            // The file size is compared as decimal text, which lets a value past 32 bits
            // (5000000000) be checked exactly.
            d.values << f << QString::number(size) << dir;
        }
        out.push_back(d);
    }
    return out;
}

} // namespace

TEST(Sessions, FoundOrCreatedAndZeroGetsANewId) {
    SessionManager sm;
    auto a = sm.FindOrCreateSession(id(1));
    a->SetValue(QStringLiteral("UserID"), QStringLiteral("agent"));
    // The same key always finds the same object, including the value stored on it; a null key
    // instead makes a session with a fresh, non-null id.
    EXPECT_EQ(sm.FindOrCreateSession(id(1)).get(), a.get());
    EXPECT_EQ(sm.FindOrCreateSession(id(1))->Value(QStringLiteral("UserID")).toString(), QStringLiteral("agent"));
    auto fresh = sm.FindOrCreateSession(QUuid());
    EXPECT_FALSE(fresh->SessionID().isNull());
    EXPECT_EQ(sm.SessionCount(), 2);
}

TEST(Sessions, ExpiredSessionsAreSweptOnTheManagersThread) {
    SessionManager sm;
    // The manual clock means a session's life runs out only when the test advances it.
    sm.setClock(&testsupport::ManualClock::now);
    EventRepository repo(&sm);
    std::mutex m;
    std::vector<std::pair<QUuid, bool>> deleted;
    std::thread::id sweeperThread;
    sm.OnSessionDeleted = [&](const QUuid &s, bool expired) {
        std::lock_guard l(m);
        deleted.emplace_back(s, expired);
        sweeperThread = std::this_thread::get_id();
    };
    // The repository and the handlers know a session by its address.
    const QUuid first = sm.FindOrCreateSession(id(1))->Address();
    sm.FindOrCreateSession(id(2));
    repo.AddSession(first, kHTTPChatEventsSink);
    // id(2) is used again within its life; id(1) is not, and its life runs out.
    testsupport::ManualClock::advance(40s);
    sm.FindOrCreateSession(id(2));
    // By now id(1) has been idle for 70 s and id(2) for only 30 s, so only id(1) is expected to be
    // past its life.
    testsupport::ManualClock::advance(30s);
    // The short sweep interval lets the manager's own sweep find id(1) quickly; the test polls for
    // it with waitFor.
    sm.setSweepInterval(10ms);
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard l(m);
        return !deleted.empty();
    }));
    {
        std::lock_guard l(m);
        ASSERT_EQ(deleted.size(), 1u);
        EXPECT_EQ(deleted[0].first, first);
        EXPECT_TRUE(deleted[0].second);
        // The handler ran on a thread other than the test's: the sweep's own thread.
        EXPECT_NE(sweeperThread, std::this_thread::get_id());
    }
    EXPECT_FALSE(repo.IsRegistered(first, kHTTPChatEventsSink)); // the repository forgot it
    EXPECT_NE(sm.FindSession(id(2)), nullptr);
}

TEST(Sessions, DeletionRunsTheHandlerOnTheCallingThread) {
    SessionManager sm;
    std::thread::id where;
    bool expiredFlag = true;
    QUuid named;
    sm.OnSessionDeleted = [&](const QUuid &address, bool expired) {
        where = std::this_thread::get_id();
        expiredFlag = expired;
        named = address;
    };
    const QUuid address = sm.FindOrCreateSession(id(3))->Address();
    sm.DeleteSession(id(3));
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_FALSE(expiredFlag);
    EXPECT_EQ(named, address); // the handler hears the address, never the key
    EXPECT_NE(named, id(3));
    // Deleting an unknown key does nothing; had the handler run again, expiredFlag and named would
    // have changed.
    sm.DeleteSession(id(3)); // unknown: nothing, no second call
}

class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        // Sessions 1 to 3 listen on the chat events sink and session 4 on the server events sink;
        // each session is registered under the id itself.
        for (int n : {1, 2, 3}) repo.AddSession(id(n), kHTTPChatEventsSink);
        repo.AddSession(id(4), kHTTPChatServerEventsSink);
    }
    SessionManager sm;
    EventRepository repo{&sm};
};

TEST_F(Delivery, RulesOfTheWriterSettings) {
    const QString s1 = guidText(id(1)), s2 = guidText(id(2)), s3 = guidText(id(3)), s4 = guidText(id(4));
    // In the cases below: the sender is excluded by default; a list keeps only the listed
    // sessions; entries count once whatever their spacing or case; a session on the other sink is
    // never reached; excludeList turns the list into a list of sessions to leave out; a null
    // sender leaves out nobody.
    struct Case {
        const char *what;
        int sender;
        bool excludeSender;
        bool excludeList;
        QString list;
        std::vector<int> receivers;
    } cases[] = {
        {"as made: all but the sender", 1, true, false, {}, {2, 3}},
        {"sender included", 1, false, false, {}, {1, 2, 3}},
        {"only listed, sender not listed", 1, false, false, s2, {2}},
        {"only listed, sender listed", 1, false, false, s1 + "," + s3, {1, 3}},
        {"duplicates once", 1, false, false, s2 + "," + s2 + " , " + s2.toLower(), {2}},
        {"listed but registered for the other sink", 1, false, false, s4 + "," + s3, {3}},
        {"excluding the list", 1, false, true, s2, {1, 3}},
        {"unknown and malformed entries skipped", 1, false, false, "{nonsense}," + guidText(id(9)), {}},
        {"zero sender reaches everybody", 0, true, false, {}, {1, 2, 3}},
    };
    // Each case uses a fresh writer, and collect drains all four queues, so no event from one case
    // can be counted in the next.
    for (const Case &c : cases) {
        auto w = repo.Writer<IHTTPChatEvents_Writer>();
        w->setExcludeSender(c.excludeSender);
        w->setExcludeSessionList(c.excludeList);
        w->setSessionListCommaText(c.list);
        // A sender of 0 stands for a null QUuid; the description goes in as the message text.
        w->OnSendMessage(c.sender ? id(c.sender) : QUuid(), QStringLiteral("u"), QString::fromUtf8(c.what), true);
        std::vector<int> got;
        for (int n : {1, 2, 3, 4}) {
            const auto ev = collect(repo, id(n));
            ASSERT_LE(ev.size(), 1u) << c.what;
            if (!ev.empty()) {
                EXPECT_EQ(ev[0].values.value(1), QString::fromUtf8(c.what));
                got.push_back(n);
            }
        }
        EXPECT_EQ(got, c.receivers) << c.what;
    }
}

TEST_F(Delivery, ServerEventsReachOnlyTheirSink) {
    auto w = repo.Writer<IHTTPChatServerEvents_Writer>();
    // Only session 4 is registered for the server events sink, so only its queue grows.
    w->OnMandatoryClose(QUuid(), guidText(id(4)), QStringLiteral("agent,bye"));
    EXPECT_EQ(repo.QueuedCount(id(4)), 1);
    for (int n : {1, 2, 3}) EXPECT_EQ(repo.QueuedCount(id(n)), 0);
}

// Each Writer<> call returns a new object with default settings, so settings made on one writer
// never reach the next.
TEST_F(Delivery, EveryCastIsANewWriterWithDefaults) {
    auto a = repo.Writer<IHTTPChatEvents_Writer>();
    EXPECT_TRUE(a->ExcludeSender());
    EXPECT_FALSE(a->ExcludeSessionList());
    EXPECT_TRUE(a->SessionList().isEmpty());
    a->setExcludeSender(false);
    a->SessionList() << QStringLiteral("{B}") << QStringLiteral("{A}") << QStringLiteral("{B}");
    // The session list keeps its entries sorted and drops duplicates: B, A, B comes out as
    // {A},{B}.
    EXPECT_EQ(a->sessionListCommaText(), QStringLiteral("{A},{B}"));
    auto b = repo.Writer<IHTTPChatEvents_Writer>();
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(b->ExcludeSender());
}

TEST_F(Delivery, EventBytesAreStoredOnceAndCollectedInOrderOnce) {
    auto w = repo.Writer<IHTTPChatEvents_Writer>();
    const qint64 big = Q_INT64_C(5000000000);
    w->OnNewFileAvailable(QUuid(), QStringLiteral("a.wav"), big, QStringLiteral("d"));
    w->OnNewFileAvailable(QUuid(), QStringLiteral("b.wav"), 1, QStringLiteral("d"));
    // LogCount counts stored messages, not deliveries: two events sent to three sessions are
    // stored twice.
    EXPECT_EQ(repo.LogCount(), 2); // once, for the three sessions
    const auto one = repo.GetEventsData(id(1));
    const auto two = repo.GetEventsData(id(2));
    ASSERT_EQ(one.size(), 2u);
    // Collecting empties only the collecting session's queue; session 2 still gets both events,
    // byte for byte the same as session 1.
    EXPECT_EQ(one, two);
    EXPECT_TRUE(repo.GetEventsData(id(1)).empty());
    const auto three = collect(repo, id(3));
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0].values, (QStringList{"a.wav", "5000000000", "d"}));
    EXPECT_EQ(three[1].values.value(0), QStringLiteral("b.wav"));
}

TEST_F(Delivery, HandlersRunOnTheCallerWithoutTheRepositoryLock) {
    std::vector<QUuid> added, removed;
    // Handlers are called after the repository lock is released, so a handler can call back into
    // the repository, here with IsRegistered and QueuedCount.
    repo.OnAfterAddSession = [&](EventRepository *r, const QUuid &s) {
        EXPECT_EQ(r, &repo);
        EXPECT_TRUE(r->IsRegistered(s, kHTTPChatServerEventsSink)); // would deadlock under the lock
        added.push_back(s);
    };
    repo.OnAfterRemoveSession = [&](EventRepository *r, const QUuid &s) {
        r->QueuedCount(s);
        removed.push_back(s);
    };
    repo.AddSession(id(7), kHTTPChatServerEventsSink);
    // Adding a session that is already registered still calls the add handler again, which is why
    // two calls are expected.
    repo.AddSession(id(7), kHTTPChatServerEventsSink);
    repo.RemoveSession(id(7), kHTTPChatServerEventsSink);
    EXPECT_EQ(added.size(), 2u);
    EXPECT_EQ(removed.size(), 1u);
}

TEST_F(Delivery, QueuesAreBounded) {
    auto w = repo.Writer<IHTTPChatServerEvents_Writer>();
    // kMaxQueuedEvents + 5 events are sent, so the five oldest (delays 0 to 4) are dropped and the
    // first one kept carries delay 5.
    for (int i = 0; i < EventRepository::kMaxQueuedEvents + 5; ++i) w->OnSystemShutdown(QUuid(), i, QString());
    const auto ev = repo.GetEventsData(id(4));
    ASSERT_EQ(int(ev.size()), EventRepository::kMaxQueuedEvents);
    BinMessage m;
    m.ReadFromStream(ev.front());
    qint32 first = -1;
    m.ReadInteger(QStringLiteral("aShutdownDelay"), first);
    EXPECT_EQ(first, 5); // the oldest were dropped
}

TEST_F(Delivery, QueuesAreBoundedInBytesToo) {
    // Large messages to a session that never collects: the oldest make room,
    // and one larger than a whole queue reaches nobody.
    auto w = repo.Writer<IHTTPChatEvents_Writer>();
    const QString big(1 << 20, QLatin1Char('m')); // about 2 MiB once encoded
    // Twenty messages of about 2 MiB each go to a session that never collects; the queue stays
    // within kMaxQueuedBytes while holding more than half of it, by dropping its oldest messages.
    for (int i = 0; i < 20; ++i) w->OnSendMessage(QUuid(), QString::number(i), big, false);
    EXPECT_LE(repo.QueuedBytes(id(1)), EventRepository::kMaxQueuedBytes);
    EXPECT_GT(repo.QueuedBytes(id(1)), EventRepository::kMaxQueuedBytes / 2);
    const int kept = repo.QueuedCount(id(1));
    EXPECT_LT(kept, 20);
    // A message larger than the whole byte bound is not queued, and nothing already queued is
    // dropped to make room for it.
    w->OnSendMessage(QUuid(), QStringLiteral("huge"), QString(int(EventRepository::kMaxQueuedBytes), QLatin1Char('h')),
                     false);
    EXPECT_EQ(repo.QueuedCount(id(1)), kept);

    const auto ev = repo.GetEventsData(id(1));
    ASSERT_EQ(int(ev.size()), kept);
    BinMessage m;
    m.ReadFromStream(ev.back());
    QString sender;
    m.ReadUnicodeString(QStringLiteral("aSenderUserID"), sender);
    EXPECT_EQ(sender, QStringLiteral("19")); // the newest stayed
    // Collecting the queue also resets its byte count to zero.
    EXPECT_EQ(repo.QueuedBytes(id(1)), 0);
}

// Entries may be separated by commas or spaces and may be quoted; empty entries are dropped,
// duplicates are kept once, and the result comes out sorted.
TEST(SessionList, CommaTextSplitsAsClientStringListsWriteIt) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("{B},{A}"), QStringLiteral("{A},{B}")},
        {QStringLiteral("{A}, {B}"), QStringLiteral("{A},{B}")},
        {QStringLiteral("{A} {B}"), QStringLiteral("{A},{B}")},
        {QStringLiteral("\"{A}\",\"{B}\""), QStringLiteral("{A},{B}")},
        {QStringLiteral(",,{A},,"), QStringLiteral("{A}")},
        {QStringLiteral("{A},{A}"), QStringLiteral("{A}")},
        {QString(), QString()},
    };
    for (const auto &[in, out] : cases) {
        SortedSessionList l;
        l.setCommaText(in);
        EXPECT_EQ(l.commaText(), out) << in.toStdString();
    }
}

TEST(SessionBound, PastTheBoundExpiredSessionsGoAtOnceAndTheLiveOnesStay) {
    SessionManager sm;
    sm.setClock(&testsupport::ManualClock::now);
    // The bound is 100 sessions; once the clock passes sessionDuration(), every one of them has
    // expired.
    sm.setMaxSessions(100);
    std::atomic<int> deleted{0};
    sm.addDeletionListener(&sm, [&](const QUuid &, bool expired) { deleted += expired ? 1 : 0; });
    for (int i = 1; i <= 100; ++i) sm.FindOrCreateSession(id(i));
    testsupport::ManualClock::advance(sm.sessionDuration()); // all hundred have expired
    // The 101st session makes the manager delete all the expired ones at once, so the listener
    // hears 100 deletions marked expired.
    sm.FindOrCreateSession(id(1000));                        // one past the bound: the expired hundred go now
    EXPECT_EQ(sm.SessionCount(), 1);
    EXPECT_EQ(deleted.load(), 100);
    EXPECT_NE(sm.FindSession(id(1000)), nullptr);
    // The listener was registered under &sm, and the same key removes it.
    sm.removeDeletionListener(&sm);
}

TEST(SessionBound, RequestsWithoutAnIdentifierCannotGrowPastTheBound) {
    SessionManager sm;
    sm.setClock(&testsupport::ManualClock::now);
    sm.setMaxSessions(1000); // life stays one minute: nothing expires during the test
    const auto agent = sm.FindOrCreateSession(id(1))->SessionID();
    int most = 0;
    // Twenty thousand sessions without an identifier are made against a bound of 1000. Every 500
    // of them, the clock moves on and the agent's session is used again, so it is never the one
    // idle longest.
    for (int i = 0; i < 20000; ++i) {
        if (i % 500 == 0) {
            testsupport::ManualClock::advance(2ms);
            sm.FindOrCreateSession(agent); // an agent's client keeps calling
        }
        sm.FindOrCreateSession(QUuid());
        most = std::max(most, sm.SessionCount());
    }
    EXPECT_LE(most, 1000);
    // The longest idle went first; the agent that keeps calling is still there.
    EXPECT_NE(sm.FindSession(agent), nullptr);
}

TEST(SessionBound, UnprovedSessionsNeverPushOutProvedOnesAndAnAddressOnlyItsOwn) {
    SessionManager sm;
    sm.setClock(&testsupport::ManualClock::now);
    // There are three bounds here: 50 proved sessions, 300 unproved, and 100 unproved per address.
    sm.setMaxSessions(50);
    sm.setMaxUnprovedSessions(300);
    sm.setUnprovedSessionsPerAddress(100);
    std::vector<QUuid> proved;
    for (int i = 1; i <= 50; ++i) {
        auto s = sm.SessionFor(id(i), SessionManager::Keep::No);
        s->SetAgent(QStringLiteral("agent%1").arg(i));
        sm.Prove(s);
        proved.push_back(s->SessionID());
    }
    // A quiet caller of another address, used once, long before the flood.
    const QUuid quiet = sm.SessionFor(id(1000), SessionManager::Keep::Unproved, "10.0.0.9")->SessionID();
    testsupport::ManualClock::advance(10s);
    for (int i = 0; i < 20000; ++i) {
        if (i % 1000 == 0) testsupport::ManualClock::advance(1ms);
        sm.SessionFor(QUuid(), SessionManager::Keep::Unproved, i % 2 ? "10.0.0.1" : "10.0.0.2");
        ASSERT_LE(sm.SessionCount() - sm.UnprovedCount(), 50);
    }
    for (const QUuid &p : proved) EXPECT_NE(sm.FindSession(p), nullptr);
    EXPECT_NE(sm.FindSession(quiet), nullptr); // the flooders made room among their own
    // The most that can remain is 100 unproved sessions for each of the two flooding addresses,
    // plus the quiet one: 2 × 100 + 1.
    EXPECT_LE(sm.UnprovedCount(), 2 * 100 + 1);
    // A session kept for one request only is kept by nobody.
    const QUuid passing = sm.SessionFor(id(2000), SessionManager::Keep::No, "10.0.0.3")->SessionID();
    EXPECT_EQ(sm.FindSession(passing), nullptr);
    // Proved sessions make room among themselves past their own bound.
    auto extra = sm.SessionFor(id(3000), SessionManager::Keep::No);
    extra->SetAgent(QStringLiteral("late"));
    // A 51st proved session makes room among the proved sessions, and the session just proved is
    // the one that stays.
    sm.Prove(extra);
    EXPECT_NE(sm.FindSession(id(3000)), nullptr);
    EXPECT_LE(sm.SessionCount() - sm.UnprovedCount(), 50);
}

TEST(Sessions, ASessionIsGoneOnItsFirstUseAfterItsLife) {
    SessionManager sm;
    sm.setClock(&testsupport::ManualClock::now);
    std::vector<std::pair<QUuid, bool>> deleted;
    std::thread::id where;
    sm.OnSessionDeleted = [&](const QUuid &address, bool expired) {
        deleted.emplace_back(address, expired);
        where = std::this_thread::get_id();
    };
    auto s = sm.SessionFor(id(7), SessionManager::Keep::No);
    s->SetAgent(QStringLiteral("agent"));
    sm.Prove(s);
    testsupport::ManualClock::advance(sm.sessionDuration() - 1ms);
    // Using the session a millisecond before its life ends starts its life again.
    EXPECT_EQ(sm.SessionFor(id(7), SessionManager::Keep::No).get(), s.get()); // its life starts again
    testsupport::ManualClock::advance(sm.sessionDuration());
    // No sweep has run: the use itself finds it past its life.
    const auto after = sm.SessionFor(id(7), SessionManager::Keep::No);
    EXPECT_NE(after.get(), s.get());
    EXPECT_FALSE(after->IsAgent());
    EXPECT_EQ(deleted, (std::vector<std::pair<QUuid, bool>>{{s->Address(), true}}));
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(sm.FindSession(id(7)), nullptr);
    EXPECT_EQ(sm.SessionCount(), 0);
}

namespace {

// A proved session of account under id.
std::shared_ptr<Session> proved(SessionManager &sm, const QUuid &key, const QString &account) {
    // Any session this helper proves is stored, because proving keeps it even though it was asked
    // for with Keep::No.
    auto s = sm.SessionFor(key, SessionManager::Keep::No);
    s->SetAgent(account);
    sm.Prove(s);
    return s;
}

} // namespace

TEST(SessionsPerAccount, OneAccountMakesRoomAmongItsOwnSessionsOnly) {
    SessionManager sm;
    sm.setClock(&testsupport::ManualClock::now);
    // Each account may hold three sessions, so 100 proofs by "flood" delete 97 of its sessions,
    // and every deletion comes from that account.
    sm.setSessionsPerAccount(3);
    std::vector<QUuid> heard;
    sm.addDeletionListener(&sm, [&](const QUuid &address, bool) { heard.push_back(address); });
    std::vector<QUuid> agents;
    for (int i = 1; i <= 5; ++i) agents.push_back(proved(sm, id(i), QStringLiteral("agent%1").arg(i))->SessionID());
    testsupport::ManualClock::advance(10s); // the agents are the longest idle from here on
    std::vector<std::shared_ptr<Session>> flood;
    for (int i = 0; i < 100; ++i) {
        // Some proofs at the same moment: the session just proved never goes.
        if (i % 2) testsupport::ManualClock::advance(1ms);
        flood.push_back(proved(sm, id(1000 + i), QStringLiteral("flood")));
        ASSERT_NE(sm.FindSession(id(1000 + i)), nullptr) << i;
        ASSERT_LE(sm.AccountSessionCount(QStringLiteral("flood")), 3);
    }
    for (const QUuid &a : agents) EXPECT_NE(sm.FindSession(a), nullptr);
    // The count is the five agents plus the three newest flood sessions.
    EXPECT_EQ(sm.SessionCount(), 5 + 3);
    EXPECT_NE(sm.FindSession(id(1099)), nullptr);
    EXPECT_NE(sm.FindSession(id(1098)), nullptr);
    // Those that went were deleted as any session is: their handlers heard it.
    ASSERT_EQ(heard.size(), 97u);
    for (const QUuid &address : heard)
        EXPECT_NE(std::find_if(flood.begin(), flood.end(), [&](const auto &s) { return s->Address() == address; }),
                  flood.end());
    sm.removeDeletionListener(&sm);
}

TEST(SessionsPerAccount, ANewProofMovesTheSessionAndTheConsolesCountsForNoAccount) {
    SessionManager sm;
    // With one session per account, proving s as "second" moves it out of "first" and deletes the
    // session "second" held before, id(2).
    sm.setSessionsPerAccount(1);
    auto s = proved(sm, id(1), QStringLiteral("first"));
    auto other = proved(sm, id(2), QStringLiteral("second"));
    EXPECT_EQ(sm.AccountSessionCount(QStringLiteral("first")), 1);
    // Userlogin again on the same session, with the other account: it moves,
    // and makes room in its new account.
    s->SetAgent(QStringLiteral("second"));
    sm.Prove(s);
    EXPECT_EQ(sm.AccountSessionCount(QStringLiteral("first")), 0);
    EXPECT_EQ(sm.AccountSessionCount(QStringLiteral("second")), 1);
    EXPECT_EQ(sm.FindSession(id(2)), nullptr);
    EXPECT_EQ(sm.FindSession(id(1)), s);
    // The console's trusted caller is kept as proved, yet is no account's,
    // whatever it proves.
    sm.TrustClient(id(9));
    auto console = sm.SessionFor(id(9), SessionManager::Keep::Proved);
    console->SetAgent(QStringLiteral("second"));
    sm.Prove(console);
    EXPECT_EQ(sm.AccountSessionCount(QStringLiteral("second")), 1);
    EXPECT_EQ(sm.FindSession(id(1)), s);
    EXPECT_EQ(sm.SessionCount(), 2);
    // A deleted session leaves its account's count.
    sm.DeleteSession(id(1));
    EXPECT_EQ(sm.AccountSessionCount(QStringLiteral("second")), 0);
}

TEST(SessionsPerAccount, PastTheBoundRoomIsMadeInTheAccountsHoldingTheMost) {
    SessionManager sm;
    sm.setClock(&testsupport::ManualClock::now);
    // Twelve accounts at four sessions each would need 48 places, more than the global bound of
    // 30. Room is made in the accounts holding the most, so the five older agents are never
    // removed.
    sm.setMaxSessions(30);
    sm.setSessionsPerAccount(4);
    // Five agents, idle longer than anything made after them.
    std::vector<QUuid> agents;
    for (int i = 1; i <= 5; ++i) agents.push_back(proved(sm, id(i), QStringLiteral("agent%1").arg(i))->SessionID());
    testsupport::ManualClock::advance(10s);
    // Twelve accounts of one party, each logging in again and again.
    for (int i = 0; i < 480; ++i) {
        testsupport::ManualClock::advance(1ms);
        proved(sm, id(1000 + i), QStringLiteral("party%1").arg(i % 12));
        ASSERT_LE(sm.SessionCount(), 30);
    }
    for (const QUuid &a : agents) EXPECT_NE(sm.FindSession(a), nullptr);
    for (int p = 0; p < 12; ++p) EXPECT_LE(sm.AccountSessionCount(QStringLiteral("party%1").arg(p)), 4);
}
