// An agent's session is its own: what an attacker on the call centre's network
// tried against a real server, through the real client proxy and raw HTTP, with
// the login check on. Nobody takes a session over, poisons the statements
// others run, crashes the server through SQL, reads the stored passwords, or
// holds the body budget against the agents.
#include "tests/dataservice/DataFixture.h"

#include "platform/db/ClientStatement.h"
#include "platform/db/SqliteMemory.h"
#include "platform/provider/DataSnapModule.h"
#include "platform/remoting/AnswerBudget.h"
#include "tests/support/ConnectFrom.h"
#include "tests/support/EventReceiver.h"
#include "tests/support/ManualClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using namespace dstest;

namespace {

// Every event as a line of text.
struct Heard : IHTTPChatEvents, IHTTPChatServerEvents {
    QStringList lines;
    void OnLogin(const TUserInfo *u) override {
        lines << QStringLiteral("login:%1:%2").arg(u ? u->UserID() : QString(), u ? u->SessionID() : QString());
    }
    void OnLogout(const QString &u) override { lines << QStringLiteral("logout:") + u; }
    void OnSendMessage(const QString &from, const QString &text, bool) override {
        lines << QStringLiteral("msg:%1:%2").arg(from, text);
    }
    void OnNewFileAvailable(const QString &f, qint64, const QString &) override {
        lines << QStringLiteral("file:") + f;
    }
    void OnSystemShutdown(qint32, const QString &reason) override { lines << QStringLiteral("shutdown:") + reason; }
    void OnMandatoryClose(const QString &client, const QString &reason) override {
        lines << QStringLiteral("close:%1:%2").arg(client, reason);
    }
};

// One desktop client: its own connection, client identifier, proxy and event receiver.
class Client {
public:
    explicit Client(const QString &url, QUuid id = QUuid::createUuid())
        : channel_(std::make_shared<remoting::TROHTTPClientChannel>(url)) {
        service_.Channel = channel_;
        auto m = std::make_shared<remoting::BinMessage>();
        m->ClientID = id;
        service_.Message = m;
        svc = service_.As<IHTTPChatService>();
        receiver_.Channel = channel_;
        receiver_.Message = std::make_shared<remoting::BinMessage>();
        receiver_.Message->ClientID = id;
    }
    QUuid id() const { return service_.Message->ClientID; }
    bool userlogin(const QByteArray &name, const QByteArray &password) {
        QByteArray lineid, out, in, ip, mobile, type;
        return svc->Userlogin(name, password, lineid, out, in, ip, mobile, type);
    }
    void listen() {
        receiver_.RegisterEventHandler(kHTTPChatEventsSink, &heard_);
        receiver_.RegisterEventHandler(kHTTPChatServerEventsSink, &heard_);
    }
    QStringList collect() {
        heard_.lines.clear();
        receiver_.CheckEvents();
        return heard_.lines;
    }
    // A platform operation sent by hand, naming a session in its ClientID
    // parameter as the caller chooses; the text of the error, or "(no error)".
    QString platformCall(const QString &operation, const QString &named) {
        return errorOf([&] {
            remoting::BinMessage m;
            m.ClientID = id();
            m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, operation);
            m.WriteUnicodeString(QStringLiteral("ClientID"), named);
            if (operation != QLatin1String("GetEventsData"))
                m.WriteUnicodeString(QStringLiteral("EventTypes"), kHTTPChatEventsSink);
            m.Finalize();
            channel_->Dispatch(m);
        });
    }

    std::shared_ptr<IHTTPChatService> svc;

private:
    std::shared_ptr<remoting::TROHTTPClientChannel> channel_;
    remoting::TRORemoteService service_{QStringLiteral("svcChatService")};
    remoting::TROEventReceiver receiver_{kHTTPChatLibraryName, kHTTPChatServiceName};
    Heard heard_;
};

// A connection that announces a body and sends only the start of it, from a
// loop-back address of its own choosing (any of 127/8).
class StalledBody {
public:
    StalledBody(int port, std::size_t declared, std::size_t sent, const char *from = "127.0.0.1")
        : fd_(testsupport::connectFrom(port, from)) {
        if (fd_ < 0) return;
        const std::string request = "POST /Bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) +
                                    "\r\n\r\n" + std::string(sent, 'x');
        ok_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    }
    ~StalledBody() {
        if (fd_ >= 0) ::close(fd_);
    }
    StalledBody(const StalledBody &) = delete;
    StalledBody &operator=(const StalledBody &) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

class Attacks : public DataEndpointTest {
protected:
    void SetUp() override {
        DataEndpointTest::SetUp();
        remoting::setLoginRequired(true);
        addUser(QStringLiteral("agent7"), QStringLiteral("pw7"), 0);
        addUser(QStringLiteral("agent8"), QStringLiteral("pw8"), 0);
        addTasks(3);
        clearList();
    }
    void TearDown() override {
        clearList();
        DataEndpointTest::TearDown();
    }
    static void clearList() {
        std::lock_guard l(norvex::LoggedUsersLock());
        norvex::LoggedUsers().Clear();
    }
    std::unique_ptr<Client> client() { return std::make_unique<Client>(url()); }
    // An agent's client, proved and logged in.
    std::unique_ptr<Client> agent(const QByteArray &name, const QByteArray &password, QString *address = nullptr) {
        auto c = client();
        EXPECT_TRUE(c->userlogin(name, password));
        const QString a = c->svc->Login(QString::fromLatin1(name));
        if (address) *address = a;
        return c;
    }
    int listedCount() {
        std::lock_guard l(norvex::LoggedUsersLock());
        return norvex::LoggedUsers().Count();
    }
    // The rows of a GetCityinfo answer as "value|value" lines; nulls as "(null)".
    QStringList cityRows(Client &c, const QByteArray &sql) {
        auto packet = c.svc->GetCityinfo(sql);
        if (!packet) return {QStringLiteral("(no packet)")};
        provider::ClientDataSet cds;
        cds.loadBinary(packet.get());
        QStringList out;
        for (int r = 0; r < cds.rowCount(); ++r) {
            QStringList cells;
            for (int f = 0; f < cds.fields().size(); ++f) {
                const QVariant v = cds.value(r, f);
                cells << (v.isNull() ? QStringLiteral("(null)") : v.toString());
            }
            out << cells.join(QLatin1Char('|'));
        }
        return out;
    }
};

TEST_F(Attacks, AStrangerCannotListenAndAListenerSeesNoClientIdentifier) {
    auto stranger = client();
    for (const char *op : {"RegisterEventClient", "UnregisterEventClient", "GetEventsData"})
        EXPECT_TRUE(stranger->platformCall(QString::fromLatin1(op), QString()).contains(remoting::notLoggedInText()))
            << op;
    EXPECT_TRUE(errorOf([&] { stranger->listen(); }).contains(remoting::notLoggedInText()));

    QString addressB;
    auto b = agent("agent8", "pw8", &addressB);
    b->listen();
    b->collect();
    QString addressA;
    auto a = agent("agent7", "pw7", &addressA);
    // What b hears of a, and what the list says of a, is a's address: never
    // the client identifier that speaks for a.
    EXPECT_EQ(b->collect(), QStringList{QStringLiteral("login:agent7:") + addressA});
    EXPECT_NE(addressA.compare(remoting::guidText(a->id()), Qt::CaseInsensitive), 0);
    auto users = b->svc->GetLoggedUsers();
    ASSERT_EQ(users->Count(), 2);
    for (int i = 0; i < users->Count(); ++i) {
        EXPECT_NE(users->ItemAt(i)->SessionID().compare(remoting::guidText(a->id()), Qt::CaseInsensitive), 0);
        EXPECT_NE(users->ItemAt(i)->SessionID().compare(remoting::guidText(b->id()), Qt::CaseInsensitive), 0);
    }
    EXPECT_EQ(users->ItemAt(1)->SessionID(), addressA);

    // A client names its own session by identifier or by address, never another's.
    EXPECT_EQ(b->platformCall(QStringLiteral("GetEventsData"), addressB), QStringLiteral("(no error)"));
    EXPECT_EQ(b->platformCall(QStringLiteral("GetEventsData"), remoting::guidText(b->id())),
              QStringLiteral("(no error)"));
    EXPECT_TRUE(b->platformCall(QStringLiteral("GetEventsData"), addressA).contains(QStringLiteral("its own session")));
    EXPECT_TRUE(
        b->platformCall(QStringLiteral("UnregisterEventClient"), addressA).contains(QStringLiteral("its own session")));
    // Messages reach a session by its address.
    a->listen();
    a->collect();
    b->svc->SendMessage(QStringLiteral("to a"), addressA);
    EXPECT_EQ(a->collect(), QStringList{QStringLiteral("msg:agent8:to a")});
}

TEST_F(Attacks, ACopiedAddressIsNoSession) {
    QString addressA;
    auto a = agent("agent7", "pw7", &addressA);
    // The stranger sends a's address as its own client identifier: the server
    // sees an unknown client, which has proved nothing and keeps nothing.
    Client impostor(url(), QUuid::fromString(addressA));
    EXPECT_TRUE(errorOf([&] { impostor.svc->GetLoggedUsers(); }).contains(remoting::notLoggedInText()));
    EXPECT_TRUE(errorOf([&] {
                    impostor.svc->Updata("update tuser set apassword = 'x'");
                }).contains(remoting::notLoggedInText()));
    EXPECT_TRUE(errorOf([&] { impostor.listen(); }).contains(remoting::notLoggedInText()));
    EXPECT_EQ(impostor.svc->Sum(1, 2), 3);
    EXPECT_EQ(sessions.FindSession(impostor.id()), nullptr);
    // a's own session is untouched and still speaks for a.
    EXPECT_TRUE(a->svc->Updata("update calltask set callname = 'mine' where id = 1"));
    EXPECT_EQ(scalar(QStringLiteral("select apassword from tuser where aname = 'agent7'")).toString(),
              QStringLiteral("pw7"));
}

TEST_F(Attacks, LoginAsAnotherAgentIsRefusedAndChangesNothing) {
    auto a = client();
    ASSERT_TRUE(a->userlogin("agent7", "pw7"));
    // Compared as tuser's account is: case counts.
    for (const char *other : {"agent8", "AGENT7", "agent7 ", "ghost"}) {
        EXPECT_TRUE(errorOf([&] {
                        a->svc->Login(QString::fromLatin1(other));
                    }).contains(QStringLiteral("Login must name the agent this session proved with Userlogin")))
            << other;
    }
    EXPECT_EQ(listedCount(), 0);
    const auto session = sessions.FindSession(a->id());
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->Value(QStringLiteral("UserID")).toString().isEmpty());
    EXPECT_FALSE(events.IsRegistered(session->Address(), kHTTPChatEventsSink));

    EXPECT_EQ(a->svc->Login(QStringLiteral("agent7")), remoting::guidText(session->Address()));
    EXPECT_EQ(listedCount(), 1);
    // A second Userlogin moves the session to that agent.
    ASSERT_TRUE(a->userlogin("agent8", "pw8"));
    EXPECT_NO_THROW(a->svc->Login(QStringLiteral("agent8")));
    EXPECT_FALSE(errorOf([&] { a->svc->Login(QStringLiteral("agent7")); }).contains(QStringLiteral("(no error)")));

    // Older clients that never call Userlogin keep the old behaviour.
    remoting::setLoginRequired(false);
    auto older = client();
    EXPECT_NO_THROW(older->svc->Login(QStringLiteral("anyone")));
}

TEST_F(Attacks, TemporaryObjectsCannotPoisonThePooledConnections) {
    auto a = agent("agent7", "pw7");
    // A temporary view named like the table Userlogin reads, with an invented account.
    EXPECT_FALSE(a->svc->Updata(
        "create temp view tuser as select id, aname, apassword, lineid, outadd, inadd, callip, mobileadd, usertype "
        "from main.tuser union all select 9999,'ghost','ghost','1','','','',0,''"));
    EXPECT_TRUE(console.log().last().startsWith(QStringLiteral("Updata:"))) << console.log().last().toStdString();
    EXPECT_TRUE(console.log().last().contains(QStringLiteral("not authorized")));
    // The other ways a client's statement runs refuse it too.
    EXPECT_TRUE(cityRows(*a, "create temp table calltask (id)").contains(QStringLiteral("(no packet)")));
    QVariant params, owner;
    auto app = std::make_unique<TpelixIAppServer_Proxy>(
        [&] {
            auto m = std::make_shared<remoting::BinMessage>();
            m->ClientID = a->id();
            return m;
        }(),
        std::make_shared<remoting::TROHTTPClientChannel>(url()));
    EXPECT_NE(errorOf([&] {
                  app->AS_Execute(QStringLiteral("DataSetProvider1"),
                                  QStringLiteral("create temp trigger t after insert on calltask begin select 1; end"),
                                  params, owner);
              }),
              QStringLiteral("(no error)"));
    // However the requests spread over the pooled connections, nobody logs in
    // with the invented account, and the real one still works. (So many wrong
    // passwords from one address would be held back after ten a minute.)
    logins.setLimits(0, 0);
    for (int i = 0; i < 64; ++i) {
        auto c = client();
        EXPECT_FALSE(c->userlogin("ghost", "ghost")) << i;
    }

    // A recursive temporary view would have made every login spin; it never stands.
    EXPECT_FALSE(a->svc->Updata(
        "create temp view tuser as with recursive r(n) as (select 1 union all select n + 1 from r) "
        "select n as id, 'x' as aname, 'x' as apassword, '' as lineid, '' as outadd, '' as inadd, '' as callip, "
        "0 as mobileadd, '' as usertype from r"));
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(client()->userlogin("agent7", "pw7")) << i;
}

TEST_F(Attacks, Fts3TokenizerIsRefusedInBothFormsAndTheServerLivesOn) {
    auto a = agent("agent7", "pw7");
    // The one-argument form would hand out a code address of the library.
    EXPECT_EQ(cityRows(*a, "select hex(fts3_tokenizer('simple'))"), QStringList{QStringLiteral("(no packet)")});
    EXPECT_TRUE(console.log().last().startsWith(QStringLiteral("GetCityinfo:")));
    qint32 rows = -1, pages = -1;
    EXPECT_EQ(a->svc->SelectData(10, 1, "id", "fts3_tokenizer('simple') as p", "calltask", "", "", rows, pages),
              nullptr);
    // The two-argument form would install a tokenizer at an address of the
    // caller's choosing, which the next fts3 table then calls.
    EXPECT_FALSE(a->svc->Updata("select fts3_tokenizer('evil', x'4141414141414141')"));
    EXPECT_FALSE(a->svc->Updata("create virtual table temp.boom using fts3(x, tokenize=evil)"));
    EXPECT_FALSE(a->svc->Updata("create virtual table boom using fts3(x, tokenize=evil)"));
    EXPECT_FALSE(a->svc->Updata("insert into boom values ('a')"));
    // Errors answered, the server alive and serving.
    EXPECT_EQ(a->svc->Sum(20, 22), 42);
    EXPECT_TRUE(client()->userlogin("agent8", "pw8"));
    EXPECT_EQ(cityRows(*a, "select count(*) from calltask"), QStringList{QStringLiteral("3")});
}

TEST_F(Attacks, StoredPasswordsReadAsNullYetAreSetAndChecked) {
    addUser(QStringLiteral("admin"), QStringLiteral("3A5CF7"), 0); // the console's scrambled form
    auto a = agent("agent7", "pw7");
    EXPECT_EQ(cityRows(*a, "select aname, apassword from tuser order by id"),
              (QStringList{"agent7|(null)", "agent8|(null)", "admin|(null)"}));
    // Nor can a condition or an expression tell anything of them.
    EXPECT_EQ(cityRows(*a, "select count(*) from tuser where apassword = 'pw7' or apassword like '%'"),
              QStringList{QStringLiteral("0")});
    EXPECT_EQ(cityRows(*a, "select length(apassword) from tuser where aname = 'admin'"),
              QStringList{QStringLiteral("(null)")});
    qint32 rows = -1, pages = -1;
    auto page = a->svc->SelectData(10, 1, "id", "aname,apassword", "tuser", "aname = 'agent8'", "", rows, pages);
    ASSERT_NE(page, nullptr);
    provider::ClientDataSet cds;
    cds.loadBinary(page.get());
    ASSERT_EQ(cds.rowCount(), 1);
    EXPECT_TRUE(cds.value(0, QStringLiteral("apassword")).isNull());
    int recs = 0;
    QVariant params, owner;
    TpelixIAppServer_Proxy app(
        [&] {
            auto m = std::make_shared<remoting::BinMessage>();
            m->ClientID = a->id();
            return m;
        }(),
        std::make_shared<remoting::TROHTTPClientChannel>(url()));
    provider::ClientDataSet viaProvider;
    viaProvider.loadPacket(provider::packetOf(
        app.AS_GetRecords(QStringLiteral("DataSetProvider1"), -1, recs, 3,
                          QStringLiteral("select * from tuser where aname = 'admin'"), params, owner)));
    ASSERT_EQ(viaProvider.rowCount(), 1);
    EXPECT_TRUE(viaProvider.value(0, QStringLiteral("apassword")).isNull());
    // Nor by a renamed column or a trigger.
    EXPECT_FALSE(a->svc->Updata("alter table tuser rename column apassword to shown"));
    EXPECT_FALSE(a->svc->Updata("create trigger t after insert on calltask begin "
                                "update calltask set ots = (select apassword from tuser where aname = 'admin'); end"));

    // Clients still set passwords, and Userlogin checks what they set.
    EXPECT_TRUE(a->svc->Updata("update tuser set apassword = 'new8' where aname = 'agent8'"));
    EXPECT_FALSE(client()->userlogin("agent8", "pw8"));
    EXPECT_TRUE(client()->userlogin("agent8", "new8"));
}

TEST_F(Attacks, NoStatementThatWritesReadsOrBuildsTheStoredPasswords) {
    addUser(QStringLiteral("admin"), QStringLiteral("3A5CF7"), 0);
    auto a = agent("agent7", "pw7");
    TpelixIAppServer_Proxy app(
        [&] {
            auto m = std::make_shared<remoting::BinMessage>();
            m->ClientID = a->id();
            return m;
        }(),
        std::make_shared<remoting::TROHTTPClientChannel>(url()));
    // What each way in answers to a statement: "refused", or what it let through.
    const std::function<QString(const QByteArray &)> ways[] = {
        [&](const QByteArray &sql) { return a->svc->Updata(sql) ? QStringLiteral("ran") : QStringLiteral("refused"); },
        [&](const QByteArray &sql) {
            const QStringList rows = cityRows(*a, sql);
            return rows == QStringList{QStringLiteral("(no packet)")} ? QStringLiteral("refused") : rows.join(u',');
        },
        [&](const QByteArray &sql) {
            QVariant params, owner;
            int recs = 0;
            const QString error = errorOf([&] {
                app.AS_GetRecords(QStringLiteral("DataSetProvider1"), -1, recs, 3, QString::fromLatin1(sql), params,
                                  owner);
            });
            return error == QLatin1String("(no error)") ? QStringLiteral("ran") : QStringLiteral("refused");
        },
        [&](const QByteArray &sql) {
            QVariant params, owner;
            const QString error = errorOf(
                [&] { app.AS_Execute(QStringLiteral("DataSetProvider1"), QString::fromLatin1(sql), params, owner); });
            return error == QLatin1String("(no error)") ? QStringLiteral("ran") : QStringLiteral("refused");
        },
    };
    const char *writesThatRead[] = {
        "update tuser set lineid = lineid where aname in ('agent8', 'admin') returning aname, apassword",
        "update tuser set lineid = lineid returning *",
        "insert into tuser (id, aname) values (1, 'x') on conflict (id) do update set lineid = lineid returning "
        "apassword",
        "delete from tuser where aname = 'nobody' or apassword = 'pw8' returning aname",
        "update tuser set lineid = (select apassword from tuser t where t.aname = 'admin') where aname = 'agent7'",
        "insert into calltask (callname) select apassword from tuser",
        "with p as (select apassword from tuser) update calltask set callname = (select * from p)",
        "create index ip on tuser (apassword)",
        "create index ip on tuser (aname) where apassword is not null",
        "create index ip on tuser (lower(apassword))",
        "create table copied as select aname, apassword from tuser",
        "create table copied as select * from tuser",
        "create view pw as select aname, apassword from tuser",
        "create view pw as select * from tuser",
        // A body the check cannot read is refused, not taken to read nothing.
        "create view pw as select aname, apassword pw, (select name from dbstat limit 0) z from tuser",
        "create view pw as select apassword from tuser, no_such_table",
    };
    auto sound = [&] {
        EXPECT_EQ(scalar(QStringLiteral("pragma integrity_check")).toString(), QStringLiteral("ok"));
        EXPECT_EQ(
            scalar(QStringLiteral("select count(*) from sqlite_master where name in ('ip', 'copied', 'pw')")).toInt(),
            0);
        EXPECT_TRUE(client()->userlogin("agent8", "pw8"));
        EXPECT_TRUE(client()->userlogin("agent7", "pw7"));
    };
    for (const char *sql : writesThatRead) {
        for (const auto &way : ways) {
            SCOPED_TRACE(sql);
            EXPECT_EQ(way(sql), QStringLiteral("refused"));
            sound();
        }
    }
    // The refusal says why, in the log of the operation that ran it.
    EXPECT_TRUE(console.log()
                    .filter(QStringLiteral("Updata:"))
                    .join(u'\n')
                    .contains(QStringLiteral("a statement that writes may not read tuser.apassword")));
    EXPECT_TRUE(console.log()
                    .filter(QStringLiteral("Updata:"))
                    .join(u'\n')
                    .contains(QStringLiteral(
                        "the view pw cannot be checked: unsafe use of virtual table \"dbstat\" (its columns could not "
                        "be resolved)")));
    // The raw pages and their statistics would show what a statement cannot read.
    EXPECT_EQ(cityRows(*a, "select name, payload from dbstat where name = 'tuser'"),
              QStringList{QStringLiteral("(no packet)")});
    EXPECT_EQ(cityRows(*a, "select data from sqlite_dbpage"), QStringList{QStringLiteral("(no packet)")});

    // What writes without reading it, or reads without writing, still runs.
    EXPECT_EQ(cityRows(*a, "update tuser set lineid = '8008' where aname = 'agent8' returning aname, lineid"),
              QStringList{QStringLiteral("agent8|8008")});
    EXPECT_EQ(cityRows(*a, "select aname, apassword from tuser where aname = 'agent8'"),
              QStringList{QStringLiteral("agent8|(null)")});
    EXPECT_TRUE(a->svc->Updata("create index ok_lineid on tuser (lineid, aname)"));
    EXPECT_TRUE(a->svc->Updata("create view names as select id, aname from tuser"));
    EXPECT_TRUE(a->svc->Updata("create table names_copy as select aname from tuser"));
    EXPECT_TRUE(a->svc->Updata("update tuser set apassword = 'new8' where aname = 'agent8'"));
    EXPECT_EQ(scalar(QStringLiteral("pragma integrity_check")).toString(), QStringLiteral("ok"));
    EXPECT_TRUE(client()->userlogin("agent8", "new8"));
}

// The process's resident peak since the last reset, in MiB.
long peakMiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong() / 1024;
    return -1;
}
void resetPeak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

TEST_F(Attacks, AnAnswerPastItsLimitIsRefusedBeforeItIsBuiltWhole) {
    // Twenty values of 16 MB each: a 320 MB answer, four of them at once.
    const QByteArray huge = "with recursive n(i) as (select 1 union all select i + 1 from n where i < 20) "
                            "select i, zeroblob(16000000) as b from n";
    auto a = agent("agent7", "pw7");
    std::vector<std::unique_ptr<Client>> agents;
    for (int i = 0; i < 4; ++i) agents.push_back(agent("agent8", "pw8"));
    resetPeak();
    const long before = peakMiB();
    std::vector<std::thread> calls;
    std::atomic<int> refused{0};
    for (auto &c : agents)
        calls.emplace_back([&, c = c.get()] {
            if (cityRows(*c, huge) == QStringList{QStringLiteral("(no packet)")}) ++refused;
        });
    for (auto &t : calls) t.join();
    EXPECT_EQ(refused, 4);
    EXPECT_LE(peakMiB() - before, 400) << "MiB above the peak before the answers";
    std::printf("four refused 320 MB answers: %ld MiB above the peak before\n", peakMiB() - before);
    const QString log = console.log().join(u'\n');
    EXPECT_TRUE(log.contains(QStringLiteral("[LIMITS] AnswerMB)")) ||
                log.contains(QStringLiteral("[LIMITS] AnswersInFlightMB)")))
        << log.toStdString();
    // A caller that gets errors is told which limit it met.
    TpelixIAppServer_Proxy app(
        [&] {
            auto m = std::make_shared<remoting::BinMessage>();
            m->ClientID = a->id();
            return m;
        }(),
        std::make_shared<remoting::TROHTTPClientChannel>(url()));
    QVariant params, owner;
    int recs = 0;
    EXPECT_TRUE(errorOf([&] {
                    app.AS_GetRecords(QStringLiteral("DataSetProvider1"), -1, recs, 3, QString::fromLatin1(huge),
                                      params, owner);
                }).contains(QStringLiteral("larger than the limit of 64 MB ([LIMITS] AnswerMB)")));
    // Nothing stays charged, and answers within the limit go out as before.
    EXPECT_TRUE(testsupport::waitFor([] { return remoting::answerBytesInFlight() == 0; }));
    EXPECT_EQ(cityRows(*a, "select length(zeroblob(16000000))"), QStringList{QStringLiteral("16000000")});
}

TEST_F(Attacks, AWriteWhoseAnswerIsRefusedLeavesNoRow) {
    // An INSERT ... RETURNING whose answer passes a bound: the client hears
    // no answer, so nothing it wrote may stay (a client that tries again
    // would write twice).
    struct Limits {
        ~Limits() { remoting::setAnswerLimits(0, 0); }
    } restore;
    auto a = agent("agent7", "pw7");
    TpelixIAppServer_Proxy app(
        [&] {
            auto m = std::make_shared<remoting::BinMessage>();
            m->ClientID = a->id();
            return m;
        }(),
        std::make_shared<remoting::TROHTTPClientChannel>(url()));
    // Twenty rows of 100,000 characters: a 2 MB answer.
    const QByteArray write =
        "insert into calltask (callname) select printf('%.*c', 100000, 'x') from "
        "(with recursive n(i) as (select 1 union all select i + 1 from n where i < 20) select i from n) "
        "returning callname";
    const auto rows = [&] { return scalar(QStringLiteral("select count(*) from calltask")).toInt(); };
    const int before = rows();
    const struct {
        const char *bound;
        std::size_t perAnswer, total;
        const char *says;
    } bounds[] = {
        {"one answer", 1 << 20, 256u << 20, "([LIMITS] AnswerMB); nothing was changed"},
        {"answers at once", 64u << 20, 1 << 20, "[LIMITS] AnswersInFlightMB); try again later; nothing was changed"},
    };
    for (const auto &b : bounds) {
        SCOPED_TRACE(b.bound);
        remoting::setAnswerLimits(b.perAnswer, b.total);
        EXPECT_EQ(cityRows(*a, write), QStringList{QStringLiteral("(no packet)")});
        EXPECT_TRUE(console.log().filter(QStringLiteral("GetCityinfo:")).last().endsWith(QLatin1String(b.says)))
            << console.log().join(u'\n').toStdString();
        QVariant params, owner;
        int recs = 0;
        const QString error = errorOf([&] {
            app.AS_GetRecords(QStringLiteral("DataSetProvider1"), -1, recs, 3, QString::fromLatin1(write), params,
                              owner);
        });
        EXPECT_TRUE(error.endsWith(QLatin1String(b.says))) << error.toStdString();
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
        EXPECT_TRUE(client()->userlogin("agent8", "pw8"));
    }
    // Within the bounds the rows are written once, beside their answer.
    remoting::setAnswerLimits(0, 0);
    EXPECT_EQ(cityRows(*a, write).size(), 20);
    EXPECT_EQ(rows(), before + 20);
    EXPECT_TRUE(a->svc->Updata("delete from calltask where length(callname) = 100000"));
    EXPECT_EQ(rows(), before);
}

TEST_F(Attacks, OneAgentsUnreadAnswersLeaveOthersTheirShare) {
    // One agent asks, from a machine of its own, for large answers it never
    // reads: they stay charged while they wait to go out. Another agent's
    // answer goes out beside them all the same.
    constexpr std::size_t MB = 1 << 20;
    struct Limits {
        ~Limits() { remoting::setAnswerLimits(0, 0); }
    } restore;
    remoting::setAnswerLimits(16 * MB, 64 * MB); // an agent's share: 16 MB, an address's: 32 MB
    server.setActive(false);
    remoting::HttpServer::Limits l = server.Http().limits();
    l.idleSeconds = 600; // what keeps an unread answer is the reader, not the idle time
    server.Http().setLimits(l);
    server.setActive(true);
    auto greedy = agent("agent7", "pw7");
    auto other = agent("agent8", "pw8");
    // Fifteen 1 MB values: a 15 MB answer, four of them, none read.
    const QByteArray big = "with recursive n(i) as (select 1 union all select i + 1 from n where i < 15) "
                           "select i, zeroblob(1000000) as b from n";
    remoting::BinMessage m;
    m.ClientID = greedy->id();
    m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("GetCityinfo"));
    m.WriteAnsiString(QStringLiteral("sqlstr"), big);
    const QByteArray body = m.WriteToStream();
    const std::string request = "POST /Bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body.toStdString();
    std::vector<int> unread;
    const auto ask = [&] {
        const int fd = testsupport::connectFrom(port, "127.0.0.2");
        ASSERT_GE(fd, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        unread.push_back(fd);
    };
    // The first is built whole and waits for its reader; the next three find
    // the agent's share taken.
    ask();
    ASSERT_TRUE(testsupport::waitFor([] { return remoting::answerBytesInFlight() >= 14 * MB; }));
    const auto refusedForTheAgent = [&] {
        return console.log().filter(QStringLiteral("busy with other large answers for this agent")).size();
    };
    for (int i = 0; i < 3; ++i) ask();
    ASSERT_TRUE(testsupport::waitFor([&] { return refusedForTheAgent() == 3; }));
    EXPECT_GE(remoting::answerBytesInFlight(), 14 * MB);
    // Ten 1 MB values for the other agent: answered whole.
    const QStringList rows =
        cityRows(*other, "with recursive n(i) as (select 1 union all select i + 1 from n where i < 10) "
                         "select length(zeroblob(1000000)) from n");
    EXPECT_EQ(rows.size(), 10);
    for (int fd : unread) ::close(fd);
    EXPECT_TRUE(testsupport::waitFor([] { return remoting::answerBytesInFlight() == 0; }));
}

TEST_F(Attacks, ASitesAgentsBehindOneAddressAllLogInAtTheShiftStart) {
    // Sixty-four agents of an office behind one address log in at the same
    // moment, each with the right password: the checks under way count
    // against the address's ten a minute, so they are checked in turn, and
    // none is told to wait a minute.
    constexpr int kAgents = 64;
    for (int i = 0; i < kAgents; ++i) addUser(QStringLiteral("desk%1").arg(i), QStringLiteral("pw%1").arg(i), 0);
    std::vector<std::unique_ptr<Client>> desks;
    for (int i = 0; i < kAgents; ++i) desks.push_back(client());
    std::atomic<int> in{0};
    std::vector<std::thread> logins;
    for (int i = 0; i < kAgents; ++i)
        logins.emplace_back([&, i] {
            if (desks[std::size_t(i)]->userlogin("desk" + QByteArray::number(i), "pw" + QByteArray::number(i))) ++in;
        });
    for (auto &t : logins) t.join();
    EXPECT_EQ(in.load(), kAgents) << console.log().join(u'\n').toStdString();
}

TEST_F(Attacks, LongStatementsLeaveRoomForShortOnes) {
    // Each stranger's account keeps a statement running that never ends on its
    // own, and sends the next as soon as one is stopped. Another agent's page
    // is answered while the long ones still hold their places. Time passes with
    // each statement's work: a long one is long after the same work on any
    // machine, and none meets its deadline until the test moves the clock.
    struct Settings {
        ~Settings() {
            db::setStatementClock(nullptr);
            db::setLongStatementTime(std::chrono::milliseconds(0));
            db::setClientStatementDeadline(std::chrono::seconds(30));
        }
    } restore;
    db::setStatementClock(&testsupport::WorkClock::now);
    db::setLongStatementTime(std::chrono::milliseconds(200));
    db::setClientStatementDeadline(std::chrono::hours(1));
    const QByteArray endless = "with recursive c(x) as (select 1 union all select x + 1 from c) select max(x) from c";
    std::vector<std::unique_ptr<Client>> strangers;
    for (int i = 0; i < 40; ++i) {
        const QByteArray name = "long" + QByteArray::number(i);
        addUser(QString::fromLatin1(name), QStringLiteral("pw"), 0);
        strangers.push_back(agent(name, "pw"));
    }
    auto a = agent("agent7", "pw7");
    std::atomic<bool> stop{false};
    std::vector<std::thread> running;
    for (auto &c : strangers)
        running.emplace_back([&, c = c.get()] {
            while (!stop) c->svc->GetCityinfo(endless);
        });
    ASSERT_TRUE(testsupport::waitFor([] { return db::longStatementsRunning() == db::longStatementShare(); }));
    qint32 rows = -1, pages = -1;
    auto page = a->svc->SelectData(10, 1, "id", "id, callname", "calltask", "", "", rows, pages);
    // Answered while the long ones run: none of them has reached its deadline.
    EXPECT_EQ(db::longStatementsRunning(), db::longStatementShare());
    stop = true;
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(rows, 3);
    // Every statement ends: one begun from now on at once, one running at its
    // next look at the clock, which has moved past every deadline.
    db::setClientStatementDeadline(testsupport::WorkClock::kStep);
    testsupport::WorkClock::advance(std::chrono::hours(2));
    for (auto &t : running) t.join();
    EXPECT_TRUE(console.log().join(u'\n').contains(
        QStringLiteral("statements are running long already ([LIMITS] LongStatements)")));
    EXPECT_EQ(db::longStatementsRunning(), 0);
}

TEST_F(Attacks, OnOneCpuLongStatementsLeaveWorkersForShortCalls) {
    // A server sized for one CPU: two workers, four connections, two places
    // for long statements. Three agents keep endless statements running (the
    // third is stopped again and again while the share is full); while the
    // two long ones hold their places, another agent is answered, and so is
    // a login.
    const int pool = db::ConnectionPool::maxPerDatabase();
    struct Settings {
        int pool;
        ~Settings() {
            db::setStatementClock(nullptr);
            db::setLongStatementTime(std::chrono::milliseconds(0));
            db::setClientStatementDeadline(std::chrono::seconds(30));
            db::setLongStatementShare(0);
            db::ConnectionPool::setMaxPerDatabase(pool);
        }
    } restore{pool};
    db::ConnectionPool::setMaxPerDatabase(4);
    db::setLongStatementShare(2);
    server.setActive(false);
    remoting::HttpServer::Limits l = server.Http().limits();
    l.workers = 2;
    l.longWorkers = 2;
    server.Http().setLimits(l);
    server.setActive(true);
    db::setStatementClock(&testsupport::WorkClock::now);
    db::setLongStatementTime(std::chrono::milliseconds(200));
    db::setClientStatementDeadline(std::chrono::hours(1));
    const QByteArray endless = "with recursive c(x) as (select 1 union all select x + 1 from c) select max(x) from c";
    std::vector<std::unique_ptr<Client>> strangers;
    for (int i = 0; i < 3; ++i) {
        const QByteArray name = "long" + QByteArray::number(i);
        addUser(QString::fromLatin1(name), QStringLiteral("pw"), 0);
        strangers.push_back(agent(name, "pw"));
    }
    auto a = agent("agent7", "pw7");
    std::atomic<bool> stop{false};
    std::vector<std::thread> running;
    for (auto &c : strangers)
        running.emplace_back([&, c = c.get()] {
            while (!stop) c->svc->GetCityinfo(endless);
        });
    ASSERT_TRUE(testsupport::waitFor([] { return db::longStatementsRunning() == 2; }));
    // The agent's calls go on a thread of their own: without room for them
    // they would wait for the endless statements, and the test says so.
    std::atomic<bool> answered{false};
    qint32 rows = -1, pages = -1;
    bool wrote = false, loggedIn = false;
    std::thread calls([&] {
        for (int i = 0; i < 5; ++i) {
            auto page = a->svc->SelectData(10, 1, "id", "id, callname", "calltask", "", "", rows, pages);
            wrote = a->svc->Updata("update calltask set ots = 'x' where id = 1");
            loggedIn = agent("agent8", "pw8") != nullptr && page != nullptr;
        }
        answered = true;
    });
    const bool inTime = testsupport::waitFor([&] { return answered.load(); });
    EXPECT_TRUE(inTime) << "an agent's calls waited for the endless statements";
    EXPECT_EQ(db::longStatementsRunning(), 2);
    stop = true;
    db::setClientStatementDeadline(testsupport::WorkClock::kStep);
    testsupport::WorkClock::advance(std::chrono::hours(2));
    calls.join();
    for (auto &t : running) t.join();
    EXPECT_EQ(rows, 3);
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(loggedIn);
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
}

TEST_F(Attacks, AnAgentsUploadIsServedWhileStrangersHoldLargeDeclaredBodies) {
    QTemporaryDir uploads;
    console.setUploadDir(uploads.path() + QLatin1Char('/'));
    auto a = agent("agent7", "pw7");
    const QByteArray recording(1 << 20, 'r');
    int round = 0;
    for (const int strangers : {8, 80}) {
        SCOPED_TRACE(strangers);
        // Each announces a large body, within what its address may hold, and
        // sends a kilobyte of it: together they once held the whole budget.
        std::vector<std::unique_ptr<StalledBody>> held;
        for (int i = 0; i < strangers; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i % 8);
            held.push_back(std::make_unique<StalledBody>(port, 16u << 20, 1024, from.c_str()));
            ASSERT_TRUE(held.back()->ok());
        }
        ASSERT_TRUE(
            testsupport::waitFor([&] { return server.Http().bodyBytesInFlight() >= std::size_t(strangers) * 1024; }));
        const QString name = QStringLiteral("call%1.wav").arg(++round);
        const remoting::Binary chunk(recording);
        EXPECT_NO_THROW(a->svc->uploadchunk(true, QString(), name, &chunk));
        EXPECT_EQ(QFileInfo(uploads.filePath(name)).size(), recording.size());
    }
}

TEST_F(Attacks, AQueryPastTheDatabasesHeapBoundFailsAndTheServerLivesOn) {
    auto a = agent("agent7", "pw7");
    struct Bound {
        qint64 before = db::databaseHeapLimit();
        ~Bound() { db::setDatabaseHeapLimit(before); }
    } bound;
    db::setDatabaseHeapLimit(db::databaseHeapUsed() + (qint64(8) << 20));
    qint32 rows = -1, pages = -1;
    EXPECT_EQ(a->svc->SelectData(10, 1, "id", "length(randomblob(12000000)) as n", "calltask", "", "", rows, pages),
              nullptr);
    EXPECT_TRUE(console.log().last().contains(QStringLiteral("out of memory"))) << console.log().last().toStdString();
    EXPECT_EQ(cityRows(*a, "select length(zeroblob(1000)) || '-' || count(*) from calltask"),
              QStringList{QStringLiteral("1000-3")});
    db::setDatabaseHeapLimit(bound.before);
    EXPECT_NE(a->svc->SelectData(10, 1, "id", "length(randomblob(12000000)) as n", "calltask", "", "", rows, pages),
              nullptr);
    EXPECT_EQ(scalar(QStringLiteral("pragma integrity_check")).toString(), QStringLiteral("ok"));
    EXPECT_TRUE(client()->userlogin("agent8", "pw8"));
}

} // namespace
