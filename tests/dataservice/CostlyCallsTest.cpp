// A client's statement that calls a built-in function with the longest
// arguments the limits allow ends by its deadline, through every operation
// that runs one, while other agents poll and make their own calls; the
// database and the logins are sound afterwards.
#include "tests/dataservice/DataFixture.h"

#include "platform/db/ClientStatement.h"
#include "tests/support/ManualClock.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace dstest;

namespace {

// One agent's client: its own connection and client identifier.
class Agent {
public:
    explicit Agent(const QString &url) : channel_(std::make_shared<remoting::TROHTTPClientChannel>(url)) {
        service_.Channel = channel_;
        auto m = std::make_shared<remoting::BinMessage>();
        m->ClientID = QUuid::createUuid();
        service_.Message = m;
        svc = service_.As<IHTTPChatService>();
    }
    bool userlogin(const QByteArray &name, const QByteArray &password) {
        QByteArray lineid, out, in, ip, mobile, type;
        return svc->Userlogin(name, password, lineid, out, in, ip, mobile, type);
    }
    // GetEventsData for the agent's own session, as a client polls.
    bool poll() {
        return errorOf([&] {
                   remoting::BinMessage m;
                   m.ClientID = service_.Message->ClientID;
                   m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName,
                                              QStringLiteral("GetEventsData"));
                   m.WriteUnicodeString(QStringLiteral("ClientID"), QString());
                   m.Finalize();
                   channel_->Dispatch(m);
               }) == QStringLiteral("(no error)");
    }

    std::shared_ptr<IHTTPChatService> svc;

private:
    std::shared_ptr<remoting::TROHTTPClientChannel> channel_;
    remoting::TRORemoteService service_{QStringLiteral("svcChatService")};
};

class CostlyCalls : public DataEndpointTest {
protected:
    void SetUp() override {
        DataEndpointTest::SetUp();
        remoting::setLoginRequired(true);
        for (int i = 0; i < 8; ++i) addUser(QStringLiteral("agent%1").arg(i), QStringLiteral("pw"), 0);
        addTasks(3);
        // The arguments, made by the program's own statement, so that each
        // call's work is the function's own.
        sql(QStringLiteral("CREATE TABLE big (s, needle, likes, globs, charset, digits, js)"));
        sql(QStringLiteral(
            "INSERT INTO big VALUES (printf('%.*c', 16000000, 'a'), printf('%.*c', 8000000, 'a') || 'b', "
            "'%' || printf('%.*c', 998, 'a') || 'b', '*' || printf('%.*c', 998, 'a') || 'b', "
            "printf('%.*c', 1000000, 'b') || 'a', printf('%.*c', 16000000, '1'), '\"' || printf('%.*c', 15999998, 'a') "
            "|| '\"')"));
    }
    void TearDown() override {
        db::setStatementClock(nullptr);
        db::setClientStatementDeadline(std::chrono::seconds(30));
        DataEndpointTest::TearDown();
    }
    std::unique_ptr<Agent> agent(int i) {
        auto a = std::make_unique<Agent>(url());
        EXPECT_TRUE(a->userlogin("agent" + QByteArray::number(i), "pw"));
        return a;
    }
    int logged(const QString &line) { return int(console.log().count(line)); }
};

TEST_F(CostlyCalls, EachEndsAtItsDeadlineThroughEveryOperationWhileOthersAreServed) {
    // Time passes with each statement's work: a costly call meets its
    // deadline after the same work on any machine; the others' short calls
    // never come near it.
    db::setStatementClock(&testsupport::WorkClock::now);
    db::setClientStatementDeadline(std::chrono::milliseconds(50));
    auto attacker = agent(0);
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0}, pollsFailed{0}, calls{0}, callsFailed{0};
    std::vector<std::thread> others;
    for (int i = 1; i <= 4; ++i)
        others.emplace_back([&, a = agent(i)] {
            while (!stop) (a->poll() ? polls : pollsFailed)++;
        });
    // Calls a worker runs. They read: on a clock that moves with every look,
    // two writers waiting their turn for the lock would spend their deadline
    // on each other.
    for (int i = 5; i <= 6; ++i)
        others.emplace_back([&, a = agent(i)] {
            while (!stop) (a->svc->Updata("select count(*) from calltask where id = 1") ? calls : callsFailed)++;
        });

    const char *costly[] = {
        "typeof(replace(s, needle, ''))",
        "instr(s, needle)",
        "typeof(trim(s, charset))",
        "typeof(rtrim(s, charset))",
        "s LIKE likes",
        "s GLOB globs",
        "typeof(upper(s))",
        "typeof(lower(s))",
        "typeof(hex(needle))",
        "typeof(substr(s, -1))",
        "typeof(randomblob(16000000))",
        "typeof(printf('%s', s))",
        "typeof(quote(s))",
        "json_valid(js)",
        "typeof(js -> '$')",
        "soundex(digits)",
        "typeof(hex(zeroblob(4000000))) || typeof(hex(zeroblob(4000001))) || typeof(hex(zeroblob(4000002)))",
    };
    const QString deadline =
        QStringLiteral("interrupted: the statement ran past its deadline of 50 ms ([SERVICE] StatementTimeout)");
    for (const char *call : costly) {
        SCOPED_TRACE(call);
        const QByteArray select = QByteArray("select ") + call + " as v from big";
        const int cityBefore = logged(QStringLiteral("GetCityinfo:") + deadline);
        EXPECT_EQ(attacker->svc->GetCityinfo(select), nullptr);
        EXPECT_EQ(logged(QStringLiteral("GetCityinfo:") + deadline), cityBefore + 1);

        const int updataBefore = logged(QStringLiteral("Updata:") + deadline);
        EXPECT_FALSE(attacker->svc->Updata(select));
        EXPECT_EQ(logged(QStringLiteral("Updata:") + deadline), updataBefore + 1);

        const int pageBefore = logged(QStringLiteral("SelectData:") + deadline);
        qint32 rows = -1, pages = -1;
        EXPECT_EQ(
            attacker->svc->SelectData(10, 1, "rowid", QByteArray(call) + " as v", "big", "", "rowid", rows, pages),
            nullptr);
        EXPECT_EQ(logged(QStringLiteral("SelectData:") + deadline), pageBefore + 1);
    }
    // The others were answered all along.
    ASSERT_TRUE(testsupport::waitFor([&] { return polls > 0 && calls > 0; }));
    stop = true;
    for (auto &t : others) t.join();
    EXPECT_EQ(pollsFailed, 0);
    EXPECT_EQ(callsFailed, 0);
    EXPECT_EQ(scalar(QStringLiteral("pragma integrity_check")).toString(), QStringLiteral("ok"));
    EXPECT_TRUE(agent(7)->userlogin("agent7", "pw"));
    // With time to do it, the same work is done and answered.
    db::setClientStatementDeadline(std::chrono::hours(1));
    qint32 rows = -1, pages = -1;
    auto page = attacker->svc->SelectData(10, 1, "rowid", "instr(s, needle) as v, length(trim(s, charset)) as w", "big",
                                          "", "rowid", rows, pages);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(rows, 1);
}

} // namespace
