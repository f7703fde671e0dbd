// The event repository's shared log: one copy of each event however many
// sessions receive it, each session's own events exactly once and in order,
// the bounds per session and in total, and the stretches of the log a session
// was registered for.
#include "TestService.h"

#include <thread>

using namespace remoting;

namespace {

QUuid session(int n) { return QUuid(QStringLiteral("{00000000-0000-0000-0001-%1}").arg(n, 12, 10, QLatin1Char('0'))); }

// The message texts of a session's collected OnSendMessage events, in order.
QStringList texts(const std::vector<QByteArray> &events) {
    QStringList out;
    for (const QByteArray &bytes : events) {
        BinMessage m;
        m.ReadFromStream(bytes);
        QString from, text;
        m.ReadUnicodeString(QStringLiteral("aSenderUserID"), from);
        m.ReadUnicodeString(QStringLiteral("aMessage"), text);
        out << text;
    }
    return out;
}

void send(EventRepository &repo, const QString &text, const QUuid &sender = {}, bool excludeSender = false,
          const QString &destination = {}) {
    auto w = repo.Writer<IHTTPChatEvents_Writer>();
    w->setExcludeSender(excludeSender);
    if (!destination.isEmpty()) w->setSessionListCommaText(destination);
    w->OnSendMessage(sender, QStringLiteral("agent"), text, !destination.isEmpty());
}

} // namespace

TEST(EventLog, ManySessionsShareOneCopyAndEachCollectsItsOwnOnceInOrder) {
    constexpr int kSessions = 200, kEvents = 300;
    EventRepository repo;
    for (int s = 1; s <= kSessions; ++s) repo.AddSession(session(s), kHTTPChatEventsSink);

    // Everybody; everybody but a sender; two named sessions. Half the
    // sessions collect as the events come, the others once at the end.
    std::vector<QStringList> expected(kSessions + 1), got(kSessions + 1);
    const QString text(100, QLatin1Char('x'));
    for (int k = 0; k < kEvents; ++k) {
        const QString t = QStringLiteral("%1 %2").arg(k).arg(text);
        const int a = k % kSessions + 1, b = (k * 7) % kSessions + 1;
        switch (k % 3) {
        case 0:
            send(repo, t);
            for (int s = 1; s <= kSessions; ++s) expected[s] << t;
            break;
        case 1:
            send(repo, t, session(a), true);
            for (int s = 1; s <= kSessions; ++s)
                if (s != a) expected[s] << t;
            break;
        default:
            send(repo, t, session(a), false, guidText(session(a)) + QStringLiteral(", ") + guidText(session(b)));
            expected[a] << t;
            if (b != a) expected[b] << t;
        }
        if (k % 50 == 49)
            for (int s = 1; s <= kSessions; s += 2) got[s] << texts(repo.GetEventsData(session(s)));
    }
    qint64 delivered = 0;
    for (int s = 1; s <= kSessions; ++s) {
        const std::vector<QByteArray> rest = repo.GetEventsData(session(s));
        for (const QByteArray &e : rest) delivered += e.size();
        got[s] << texts(rest);
        ASSERT_EQ(got[s], expected[s]) << "session " << s;
        EXPECT_TRUE(repo.GetEventsData(session(s)).empty());
    }
    // Each event is stored once: what the log holds is a small part of what a
    // queue per session would have held.
    EXPECT_LE(repo.LogCount(), kEvents);
    EXPECT_LT(repo.LogBytes() * 20, delivered);
}

TEST(EventLog, ALargeCollectionIsHandedOutFromTheLogItself) {
    EventRepository repo;
    repo.AddSession(session(1), kHTTPChatEventsSink);
    repo.AddSession(session(2), kHTTPChatEventsSink);
    for (int k = 0; k < 1000; ++k) send(repo, QStringLiteral("event %1").arg(k));
    const EventRepository::Batch one = repo.TakeEvents(session(1));
    const EventRepository::Batch two = repo.TakeEvents(session(2));
    ASSERT_EQ(one.count, 1000);
    ASSERT_EQ(two.count, 1000);
    const QByteArray bytes = one.container.joined();
    EXPECT_EQ(bytes, two.container.joined());
    EXPECT_EQ(BinMessage::unpackEvents(bytes).size(), 1000u);
    // Past the count, both point at the same bytes: the log's.
    ASSERT_GE(one.container.pieces().size(), 2u);
    ASSERT_EQ(one.container.pieces().size(), two.container.pieces().size());
    for (std::size_t i = 1; i < one.container.pieces().size(); ++i)
        EXPECT_EQ(one.container.pieces()[i].data, two.container.pieces()[i].data);
    // The pieces outlive the log's own hold on them.
    repo.ForgetSession(session(1));
    repo.ForgetSession(session(2));
    send(repo, QStringLiteral("nobody hears this"));
    EXPECT_EQ(one.container.joined(), bytes);
}

// The log keeps a piece it let go for the next events, unless an answer in
// flight still sends from it: such bytes never change under the answer.
TEST(EventLog, PiecesAnAnswerStillSendsFromAreNeverWrittenAgain) {
    EventRepository repo;
    repo.AddSession(session(1), kHTTPChatEventsSink);
    const auto round = [&](int r) {
        for (int k = 0; k < 1000; ++k) send(repo, QStringLiteral("round %1 event %2").arg(r).arg(k));
        return repo.TakeEvents(session(1));
    };
    const EventRepository::Batch held = round(0); // in flight throughout
    const QByteArray heldBytes = held.container.joined();
    ASSERT_GE(held.container.pieces().size(), 2u);
    for (int r = 1; r <= 20; ++r) { // each round's pieces go once collected, and are used again
        const EventRepository::Batch b = round(r);
        const std::vector<QByteArray> events = BinMessage::unpackEvents(b.container.joined());
        ASSERT_EQ(events.size(), 1000u);
        EXPECT_EQ(texts(events).front(), QStringLiteral("round %1 event 0").arg(r));
        EXPECT_EQ(texts(events).back(), QStringLiteral("round %1 event 999").arg(r));
    }
    EXPECT_EQ(held.container.joined(), heldBytes);
}

TEST(EventLog, TheLogIsBoundedAndASessionThatFallsBehindLosesItsOldest) {
    EventRepository repo;
    repo.setMaxLogBytes(0); // the least it allows: one session's bound and a little
    const QUuid fast = session(1), slow = session(2);
    repo.AddSession(fast, kHTTPChatEventsSink);
    repo.AddSession(slow, kHTTPChatEventsSink);
    const QString filler(50000, QLatin1Char('f')); // about 100 KB once encoded
    constexpr int kEvents = 400;                   // about 40 MB in all
    QStringList fastGot;
    for (int k = 0; k < kEvents; ++k) {
        send(repo, QStringLiteral("%1 ").arg(k, 3, 10, QLatin1Char('0')) + filler);
        EXPECT_LE(repo.LogBytes(), repo.maxLogBytes());
        if (k % 10 == 9) fastGot << texts(repo.GetEventsData(fast));
    }
    ASSERT_EQ(fastGot.size(), kEvents); // who keeps up loses nothing
    for (int k = 0; k < kEvents; ++k)
        EXPECT_TRUE(fastGot[k].startsWith(QStringLiteral("%1 ").arg(k, 3, 10, QLatin1Char('0'))));

    EXPECT_LE(repo.QueuedBytes(slow), EventRepository::kMaxQueuedBytes);
    const QStringList slowGot = texts(repo.GetEventsData(slow));
    // The newest, without a gap, up to the last.
    ASSERT_FALSE(slowGot.isEmpty());
    ASSERT_LT(slowGot.size(), kEvents);
    const int first = kEvents - int(slowGot.size());
    for (int i = 0; i < slowGot.size(); ++i)
        EXPECT_TRUE(slowGot[i].startsWith(QStringLiteral("%1 ").arg(first + i, 3, 10, QLatin1Char('0')))) << i;
}

TEST(EventLog, ASessionGetsWhatCameWhileItWasRegistered) {
    EventRepository repo;
    const QUuid s = session(1), other = session(2);
    repo.AddSession(other, kHTTPChatEventsSink); // keeps events worth storing

    send(repo, QStringLiteral("before"));
    repo.AddSession(s, kHTTPChatEventsSink);
    repo.AddSession(s, kHTTPChatServerEventsSink);
    send(repo, QStringLiteral("while"));
    repo.RemoveSession(s, kHTTPChatEventsSink); // still registered for the server's sink
    send(repo, QStringLiteral("after leaving the sink"));
    repo.AddSession(s, kHTTPChatEventsSink);
    send(repo, QStringLiteral("back again"));
    repo.Writer<IHTTPChatServerEvents_Writer>()->OnSystemShutdown(QUuid(), 5, QStringLiteral("bye"));

    const std::vector<QByteArray> got = repo.GetEventsData(s);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(texts({got[0], got[1]}), (QStringList{"while", "back again"}));
    BinMessage last;
    last.ReadFromStream(got[2]);
    EXPECT_EQ(last.messageName(), QStringLiteral("OnSystemShutdown"));

    // Leaving the last sink drops what was waiting; a new registration starts afresh.
    send(repo, QStringLiteral("dropped"));
    repo.RemoveSession(s, kHTTPChatEventsSink);
    repo.RemoveSession(s, kHTTPChatServerEventsSink);
    EXPECT_EQ(repo.QueuedCount(s), 0);
    repo.AddSession(s, kHTTPChatEventsSink);
    send(repo, QStringLiteral("fresh"));
    EXPECT_EQ(texts(repo.GetEventsData(s)), QStringList{"fresh"});
    EXPECT_EQ(texts(repo.GetEventsData(other)).size(), 6);
}

TEST(EventLog, WritersAndCollectorsAtOnceDeliverEveryEventOnceInOrder) {
    constexpr int kWriters = 4, kPerWriter = 2000, kCollectors = 6;
    EventRepository repo;
    for (int c = 1; c <= kCollectors; ++c) repo.AddSession(session(c), kHTTPChatEventsSink);
    std::atomic<int> writing{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int n = 0; n < kPerWriter; ++n) send(repo, QStringLiteral("%1:%2").arg(w).arg(n));
            --writing;
        });
    std::vector<QStringList> got(kCollectors + 1);
    for (int c = 1; c <= kCollectors; ++c)
        threads.emplace_back([&, c] {
            bool last = false;
            while (!last) {
                last = writing.load() == 0; // one more collection after the writers are done
                got[c] << texts(repo.GetEventsData(session(c)));
            }
        });
    for (auto &t : threads) t.join();
    for (int c = 1; c <= kCollectors; ++c) {
        ASSERT_EQ(got[c].size(), kWriters * kPerWriter) << "collector " << c;
        std::vector<int> next(kWriters, 0);
        for (const QString &t : got[c]) {
            const int w = t.section(QLatin1Char(':'), 0, 0).toInt();
            ASSERT_EQ(t.section(QLatin1Char(':'), 1).toInt(), next[w]) << "collector " << c; // in order, none twice
            ++next[w];
        }
    }
}

class EventLogOverHttp : public testsvc::ServiceFixture {};

TEST_F(EventLogOverHttp, ABacklogLargerThanOneSendArrivesWholeAndInOrder) {
    auto rs = remoteService();
    rs->As<IHTTPChatService>()->Login(QStringLiteral("carol"));
    constexpr int kEvents = 3000; // about 1 MB: sent from the log's own pieces
    for (int k = 0; k < kEvents; ++k) send(*events, QStringLiteral("%1 ").arg(k) + QString(150, QLatin1Char('z')));

    BinMessage m;
    m.ClientID = rs->Message->ClientID;
    m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("GetEventsData"));
    m.WriteUnicodeString(QStringLiteral("ClientID"), QString());
    m.Finalize();
    rs->Channel->Dispatch(m);
    qint32 n = 0;
    Binary *raw = nullptr;
    m.ReadInteger(QStringLiteral("Result"), n);
    m.ReadBinary(QStringLiteral("EventsData"), raw);
    std::unique_ptr<Binary> data(raw);
    ASSERT_TRUE(data);
    EXPECT_GT(data->size(), 64 * 1024);
    std::vector<QByteArray> got = BinMessage::unpackEvents(data->bytes());
    ASSERT_EQ(n, kEvents + 1);
    ASSERT_EQ(int(got.size()), kEvents + 1);
    got.erase(got.begin()); // the login notice
    const QStringList texts_ = texts(got);
    for (int k = 0; k < kEvents; ++k) ASSERT_TRUE(texts_[k].startsWith(QStringLiteral("%1 ").arg(k))) << k;
}
