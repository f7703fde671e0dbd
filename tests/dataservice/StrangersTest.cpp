// Strangers beside agents, on a real server with the login check on: what
// callers who have proved nothing do (a flood of the calls open before login,
// bodies from many addresses that stall or trickle, guesses at passwords),
// what one who knows a password does (log in again and again), and what the
// agents who proved themselves keep meanwhile. After each attack the database
// is whole and a real login still works.
#include "tests/dataservice/DataFixture.h"

#include "tests/support/ConnectFrom.h"
#include "tests/support/ManualClock.h"
#include "tests/support/Wait.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace dstest;
using namespace std::chrono_literals;

namespace {

// A TCP connection to the endpoint from a loop-back address of its own (any
// of 127/8 reaches it), for what no client library sends.
class Connection {
public:
    Connection(int port, const std::string &from) : fd_(testsupport::connectFrom(port, from.c_str())) {
        if (fd_ < 0) return;
        // A send the server no longer reads fails instead of waiting forever.
        const timeval patience{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        ok_ = true;
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool ok() const { return ok_; }
    bool send(const char *data, std::size_t n) {
        while (n > 0) {
            const ssize_t k = ::send(fd_, data, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            data += k;
            n -= std::size_t(k);
        }
        return true;
    }
    bool send(const std::string &s) { return send(s.data(), s.size()); }
    // Whether the server has answered or closed (without waiting).
    bool heardBack() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // The answers to count pipelined requests: their statuses and bodies;
    // fewer when the server closes first.
    std::vector<std::pair<int, std::string>> answers(std::size_t count) {
        std::vector<std::pair<int, std::string>> out;
        std::string got;
        char buf[65536];
        while (out.size() < count) {
            const auto head = got.find("\r\n\r\n");
            if (head != std::string::npos) {
                const auto cl = got.find("Content-Length: ");
                const std::size_t length = cl < head ? std::stoul(got.substr(cl + 16)) : 0;
                if (got.size() >= head + 4 + length) {
                    out.emplace_back(std::stoi(got.substr(9, 3)), got.substr(head + 4, length));
                    got.erase(0, head + 4 + length);
                    continue;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, testsupport::kHangGuardMs) <= 0) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, std::size_t(n));
        }
        return out;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

std::string fromAddress(int n) { return "127.0.0." + std::to_string(n); }

// Sum, open before login, from a client identifier nobody used before.
std::string freshSum(int a, int b) {
    remoting::BinMessage m; // a new message has a new random client identifier
    m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("Sum"));
    m.WriteInteger(QStringLiteral("A"), a);
    m.WriteInteger(QStringLiteral("B"), b);
    const QByteArray body = m.WriteToStream();
    return "POST /Bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body.toStdString();
}

// Userlogin from a client identifier nobody used before.
std::string freshUserlogin(const QString &name, const QString &password) {
    remoting::BinMessage m;
    m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("Userlogin"));
    m.WriteAnsiString(QStringLiteral("username"), name.toLatin1());
    m.WriteAnsiString(QStringLiteral("password"), password.toLatin1());
    const QByteArray body = m.WriteToStream();
    return "POST /Bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body.toStdString();
}

// What a Userlogin answered: "true", "false", or the error it raised.
QString loginAnswer(const std::pair<int, std::string> &answer) {
    bool result = false;
    const QString error = errorOf([&] {
        remoting::BinMessage r;
        r.ReadFromStream(QByteArray::fromStdString(answer.second));
        if (r.kind() == remoting::MessageKind::Exception) r.raiseServerException();
        r.ReadBoolean(QStringLiteral("Result"), result);
    });
    if (error != QLatin1String("(no error)")) return error;
    return result ? QStringLiteral("true") : QStringLiteral("false");
}

// One Userlogin from an address of its own.
QString loginFrom(int port, const std::string &from, const QString &name, const QString &password) {
    Connection c(port, from);
    if (!c.ok() || !c.send(freshUserlogin(name, password))) return QStringLiteral("(not sent)");
    const auto got = c.answers(1);
    return got.empty() ? QStringLiteral("(no answer)") : loginAnswer(got.front());
}

qint32 sumIn(const std::string &body) {
    remoting::BinMessage r;
    r.ReadFromStream(QByteArray::fromStdString(body));
    qint32 v = 0;
    r.ReadInteger(QStringLiteral("Result"), v);
    return v;
}

// Strangers that keep calling Sum, pipelined, each call with a client
// identifier of its own, from their addresses until told to stop.
class SumFlood {
public:
    SumFlood(int port, std::vector<std::string> addresses) {
        for (const std::string &from : addresses)
            threads_.emplace_back([this, port, from] {
                constexpr int kBatch = 64;
                while (!stop_) {
                    Connection c(port, from);
                    if (!c.ok()) continue;
                    while (!stop_) {
                        std::string batch;
                        for (int i = 0; i < kBatch; ++i) batch += freshSum(i, 1);
                        if (!c.send(batch)) break;
                        const auto got = c.answers(kBatch);
                        for (std::size_t i = 0; i < got.size(); ++i)
                            (got[i].first == 200 && sumIn(got[i].second) == int(i) + 1 ? answered_ : wrong_)++;
                        if (got.size() < std::size_t(kBatch)) break;
                    }
                }
            });
    }
    ~SumFlood() { stop(); }
    void stop() {
        stop_ = true;
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }
    int answered() const { return answered_; }
    int wrong() const { return wrong_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0}, wrong_{0};
    std::vector<std::thread> threads_;
};

// Clients that call Userlogin from their addresses at full speed, pipelined,
// each call with a client identifier of its own, until told to stop. The
// account and password of the n-th login come from login(n).
class LoginFlood {
public:
    using Login = std::function<std::pair<QString, QString>(int n)>;
    LoginFlood(int port, const std::vector<std::string> &addresses, Login login) : login_(std::move(login)) {
        for (const std::string &from : addresses)
            threads_.emplace_back([this, port, from] {
                constexpr int kBatch = 32;
                while (!stop_) {
                    Connection c(port, from);
                    if (!c.ok()) continue;
                    while (!stop_) {
                        std::string batch;
                        for (int i = 0; i < kBatch; ++i) {
                            const auto [name, password] = login_(next_++);
                            batch += freshUserlogin(name, password);
                        }
                        if (!c.send(batch)) break;
                        const auto got = c.answers(kBatch);
                        for (const auto &answer : got) count(loginAnswer(answer));
                        if (got.size() < std::size_t(kBatch)) break;
                    }
                }
            });
    }
    ~LoginFlood() { stop(); }
    void stop() {
        stop_ = true;
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }
    int accepted() const { return accepted_; }
    int wrong() const { return wrong_; }
    int refused() const { return refused_; }
    int other() const { return other_; }
    QString otherText() const {
        std::lock_guard l(m_);
        return otherText_;
    }

private:
    void count(const QString &answer) {
        if (answer == QLatin1String("true")) {
            ++accepted_;
        } else if (answer == QLatin1String("false")) {
            ++wrong_;
        } else if (answer.contains(QLatin1String("Too many wrong passwords"))) {
            ++refused_;
        } else {
            ++other_;
            std::lock_guard l(m_);
            otherText_ = answer;
        }
    }

    Login login_;
    std::atomic<bool> stop_{false};
    std::atomic<int> next_{0}, accepted_{0}, wrong_{0}, refused_{0}, other_{0};
    mutable std::mutex m_;
    QString otherText_;
    std::vector<std::thread> threads_;
};

std::vector<std::string> addresses(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(fromAddress(first + i));
    return out;
}

// The resident memory of this process, in bytes.
std::size_t residentBytes() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return std::size_t(line.mid(6).trimmed().split(' ').first().toULongLong()) * 1024;
    return 0;
}

// The most resident memory, and the most bytes of bodies the server held,
// seen at the moments that make them grow: whenever a stranger has sent a
// piece of its body and whenever the agent has done a round of work.
class MemoryWatch {
public:
    explicit MemoryWatch(const remoting::HttpServer &http) : http_(http) { look(); }
    void look() {
        raise(resident_, residentBytes());
        raise(bodies_, http_.bodyBytesInFlight());
    }
    std::size_t resident() const { return resident_; }
    std::size_t bodies() const { return bodies_; }

private:
    static void raise(std::atomic<std::size_t> &most, std::size_t now) {
        for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
    }
    const remoting::HttpServer &http_;
    std::atomic<std::size_t> resident_{0}, bodies_{0};
};

// The clock the endpoint counts bodies' pace and requests' deadlines on,
// moved by the test a step at a time; strangers pace themselves on its steps.
class Steps {
public:
    static constexpr std::chrono::seconds kStep{4};
    void advance() {
        testsupport::ManualClock::advance(kStep);
        std::lock_guard l(m_);
        ++count_;
        cv_.notify_all();
    }
    std::uint64_t count() {
        std::lock_guard l(m_);
        return count_;
    }
    // Waits for the step after `seen`, or for `stop`; the steps taken so far.
    std::uint64_t waitPast(std::uint64_t seen, const std::atomic<bool> &stop) {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return count_ > seen || stop; });
        return count_;
    }
    // Wakes every waiter to look at its stop flag.
    void wake() {
        std::lock_guard l(m_);
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t count_ = 0;
};

// Strangers that send large bodies, each connection again and again: most of
// a body fast, then the rest at 2 KiB a second of the test's clock, until the
// server answers or drops it. What their bodies carry comes from one buffer,
// so the test's own memory does not grow with them.
class BodyFlood {
public:
    enum Kind { Declared, Chunked };
    BodyFlood(int port, const std::vector<std::string> &addresses, Kind kind, std::size_t size, std::size_t fast,
              MemoryWatch &memory, Steps &steps)
        : memory_(memory), steps_(steps) {
        for (const std::string &from : addresses)
            threads_.emplace_back([=, this] {
                while (!stop_) {
                    Connection c(port, from);
                    if (!c.ok()) continue;
                    run(c, kind, size, fast);
                }
            });
    }
    ~BodyFlood() { stop(); }
    void stop() {
        stop_ = true;
        steps_.wake();
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }
    // Bodies refused with an answer (at once or on the way), and bodies
    // dropped without one while they trickled.
    int refused() const { return refused_; }
    int dropped() const { return dropped_; }

    // What every body carries: made once, before the memory is measured.
    static const std::string &payload() {
        static const std::string bytes(8 << 20, 'z');
        return bytes;
    }

private:
    // Sends a piece of the body (as a chunk when chunked); false once the
    // server has answered or closed.
    bool piece(Connection &c, Kind kind, std::size_t n) {
        if (c.heardBack()) return false;
        bool sent;
        if (kind == Chunked) {
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            sent = c.send(size) && c.send(payload().data(), n) && c.send("\r\n");
        } else {
            sent = c.send(payload().data(), n);
        }
        memory_.look();
        return sent;
    }
    void run(Connection &c, Kind kind, std::size_t size, std::size_t fast) {
        const std::string head =
            kind == Chunked ? "POST /Bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            : "POST /Bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        bool open = c.send(head);
        for (std::size_t sent = 0; open && sent < fast && !stop_; sent += 256 * 1024)
            open = piece(c, kind, std::min<std::size_t>(256 * 1024, fast - sent));
        bool trickled = false;
        // The stranger's pace: 2 KiB in pieces of 512 bytes for each step of the clock.
        std::uint64_t step = steps_.count();
        while (open && !stop_) {
            for (int i = 0; open && i < 4 * int(Steps::kStep.count()); ++i) open = piece(c, kind, 512);
            trickled = true;
            if (open) step = steps_.waitPast(step, stop_);
        }
        if (stop_) return;
        const auto got = c.answers(1);
        if (!got.empty() && got.front().first == 503) {
            ++refused_;
            // Room comes back as bodies are dropped, on the clock's steps: it tries again after the next.
            steps_.waitPast(steps_.count(), stop_);
        } else if (got.empty() && trickled) {
            ++dropped_;
        }
    }

    MemoryWatch &memory_;
    Steps &steps_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0}, dropped_{0};
    std::vector<std::thread> threads_;
};

class Strangers : public DataEndpointTest {
protected:
    void SetUp() override {
        // Sessions age on a clock the tests move, from their first moment.
        sessions.setClock(&testsupport::ManualClock::now);
        logins.setClock(&testsupport::ManualClock::now);
        DataEndpointTest::SetUp();
        remoting::setLoginRequired(true);
        for (int i = 1; i <= kAgents; ++i) addUser(agentName(i), QStringLiteral("pw%1").arg(i), 0);
        addTasks(3);
        clearList();
    }
    void TearDown() override {
        clearList();
        DataEndpointTest::TearDown();
        sessions.setClock(nullptr);
    }
    static void clearList() {
        std::lock_guard l(norvex::LoggedUsersLock());
        norvex::LoggedUsers().Clear();
    }
    static QString agentName(int i) { return QStringLiteral("agent%1").arg(i); }

    // One agent's desktop client: its own client identifier, proxy and channel.
    struct Agent {
        Agent(const QString &url, QString name, QString password)
            : name(std::move(name)), password(std::move(password)),
              channel(std::make_shared<remoting::TROHTTPClientChannel>(url)) {
            service.Channel = channel;
            service.Message = std::make_shared<remoting::BinMessage>();
            svc = service.As<IHTTPChatService>();
        }
        QUuid id() const { return service.Message->ClientID; }
        bool userlogin() {
            QByteArray lineid, out, in, ip, mobile, type;
            return svc->Userlogin(name.toLatin1(), password.toLatin1(), lineid, out, in, ip, mobile, type);
        }
        // What a working client does in a round: a call only a proved agent
        // may make, and a poll of its events. The error, or "(no error)".
        QString work() {
            return errorOf([&] {
                svc->CheckConnect(name.toLatin1());
                remoting::BinMessage m;
                m.ClientID = id();
                m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("GetEventsData"));
                m.WriteUnicodeString(QStringLiteral("ClientID"), QString());
                m.Finalize();
                channel->Dispatch(m);
            });
        }

        QString name, password;
        std::shared_ptr<remoting::TROHTTPClientChannel> channel;
        remoting::TRORemoteService service{QStringLiteral("svcChatService")};
        std::shared_ptr<IHTTPChatService> svc;
    };
    std::unique_ptr<Agent> agent(int i) {
        return std::make_unique<Agent>(url(), agentName(i), QStringLiteral("pw%1").arg(i));
    }
    std::unique_ptr<Agent> provedAgent(int i, QString *address = nullptr) {
        auto a = agent(i);
        EXPECT_TRUE(a->userlogin());
        const QString at = a->svc->Login(a->name);
        if (address) *address = at;
        return a;
    }

    // What every attack must leave: a whole database, and logins that work.
    void expectDatabaseWholeAndLoginsWork() {
        EXPECT_EQ(scalar(QStringLiteral("pragma integrity_check")).toString(), QStringLiteral("ok"));
        auto fresh = agent(kAgents);
        EXPECT_TRUE(fresh->userlogin());
        EXPECT_EQ(fresh->work(), QStringLiteral("(no error)"));
    }

    static constexpr int kAgents = 5;
};

TEST_F(Strangers, APreLoginFloodKeepsNothingAndPushesNoAgentOut) {
    // A bound so low that the flood would pass it many times over if it kept
    // anything.
    sessions.setMaxSessions(2 * kAgents);
    std::vector<std::unique_ptr<Agent>> agents;
    for (int i = 1; i <= kAgents; ++i) agents.push_back(provedAgent(i));
    ASSERT_EQ(sessions.SessionCount(), kAgents);

    SumFlood flood(port, {fromAddress(2), fromAddress(3), fromAddress(4)});
    int rounds = 0, most = 0;
    // The agents poll every five seconds (on the sessions' clock), so each is
    // idle longer than every stranger that called since; they work until the
    // flood has made far more clients than the bound.
    while (rounds < 20 || flood.answered() < 5000) {
        ASSERT_LT(rounds, 100000) << "the flood got no answers";
        for (auto &a : agents) ASSERT_EQ(a->work(), QStringLiteral("(no error)")) << a->name.toStdString();
        most = std::max(most, sessions.SessionCount());
        testsupport::ManualClock::advance(5s);
        ++rounds;
    }
    flood.stop();
    EXPECT_EQ(flood.wrong(), 0);
    EXPECT_EQ(most, kAgents); // nothing was kept for a stranger
    EXPECT_EQ(sessions.UnprovedCount(), 0);
    // A Userlogin on a new client identifier still makes the session it proves.
    auto late = agent(1);
    ASSERT_TRUE(late->userlogin());
    EXPECT_EQ(late->work(), QStringLiteral("(no error)"));
    EXPECT_NE(sessions.FindSession(late->id()), nullptr);
    expectDatabaseWholeAndLoginsWork();
}

TEST_F(Strangers, WithoutTheCheckAnAddressFloodsOnlyItsOwnShareOfSessions) {
    remoting::setLoginRequired(false);
    constexpr int kShare = 200;
    sessions.setUnprovedSessionsPerAddress(kShare);
    sessions.setMaxUnprovedSessions(10 * kShare);
    // An older client that never calls Userlogin, and a proved agent.
    auto older = agent(2);
    const QString olderAddress = older->svc->Login(older->name);
    QString agentAddress;
    auto proved = provedAgent(1, &agentAddress);

    SumFlood flood(port, {fromAddress(2), fromAddress(3)});
    int rounds = 0;
    while (rounds < 20 || flood.answered() < 5 * kShare) {
        ASSERT_LT(rounds, 100000) << "the flood got no answers";
        ASSERT_EQ(older->work(), QStringLiteral("(no error)"));
        ASSERT_EQ(proved->work(), QStringLiteral("(no error)"));
        testsupport::ManualClock::advance(5s);
        ++rounds;
    }
    flood.stop();
    // Each flooding address held at most its share; the others kept their sessions.
    EXPECT_LE(sessions.UnprovedCount(), 2 * kShare + 1);
    ASSERT_NE(sessions.FindSession(older->id()), nullptr);
    EXPECT_EQ(remoting::guidText(sessions.FindSession(older->id())->Address()), olderAddress);
    EXPECT_TRUE(events.IsRegistered(QUuid::fromString(olderAddress), kHTTPChatEventsSink));
    EXPECT_TRUE(events.IsRegistered(QUuid::fromString(agentAddress), kHTTPChatEventsSink));
    remoting::setLoginRequired(true);
    expectDatabaseWholeAndLoginsWork();
}

TEST_F(Strangers, AProvedSessionEndsAMinuteAfterItsLastRequestWhenItIsUsed) {
    std::vector<QUuid> expired;
    std::mutex m;
    sessions.addDeletionListener(this, [&](const QUuid &address, bool isExpired) {
        std::lock_guard l(m);
        if (isExpired) expired.push_back(address);
    });
    QString address;
    auto a = provedAgent(1, &address);
    // Each request starts the minute again.
    for (int i = 0; i < 3; ++i) {
        testsupport::ManualClock::advance(59s);
        ASSERT_EQ(a->work(), QStringLiteral("(no error)")) << i;
    }
    testsupport::ManualClock::advance(60s);
    // The sweeper has not run (its interval is a quarter of an hour): the
    // request itself finds the session past its life.
    EXPECT_TRUE(a->work().contains(remoting::notLoggedInText()));
    {
        std::lock_guard l(m);
        EXPECT_EQ(expired, std::vector<QUuid>{QUuid::fromString(address)});
    }
    EXPECT_FALSE(events.IsRegistered(QUuid::fromString(address), kHTTPChatEventsSink));
    // Its list element stays, as it does when the sweeper deletes a session.
    auto other = provedAgent(2);
    EXPECT_TRUE(other->svc->CheckConnect(a->name.toLatin1()));
    // The client proves itself again and works on.
    ASSERT_TRUE(a->userlogin());
    EXPECT_EQ(a->work(), QStringLiteral("(no error)"));
    sessions.removeDeletionListener(this);
    expectDatabaseWholeAndLoginsWork();
}

TEST_F(Strangers, BodiesFromManyAddressesLeaveAgentsTheirRoomAndMemoryItsBound) {
    // The default proportions of the budget (an eighth reserved for small
    // bodies, a sixteenth per address, bodies up to an eighth), made small.
    constexpr std::size_t MB = 1 << 20, kBudget = 64 * MB;
    server.setActive(false);
    remoting::HttpServer::Limits l = server.Http().limits();
    l.bodyBudget = kBudget;
    l.maxBody = kBudget / 8;
    l.bodyReserve = 0;
    l.bodyBudgetPerAddress = 0;
    l.minBodyRate = 1024;
    l.bodyRateWindowSeconds = 1;
    l.requestSeconds = 120; // no body here lasts that long: what ends one is its pace
    l.idleSeconds = 120;
    l.clock = &testsupport::ManualClock::now; // moved by the steps below
    server.Http().setLimits(l);
    server.setActive(true);

    QTemporaryDir uploadDir;
    console.setUploadDir(uploadDir.path() + QLatin1Char('/'));
    auto a = provedAgent(1);
    const QByteArray recording(2 * MB, 'r');
    const remoting::Binary chunk(recording);
    int uploads = 0;
    // One round of an agent's work: perhaps an upload, and the small calls of every day.
    auto work = [&](bool upload) {
        if (upload) {
            EXPECT_EQ(
                errorOf([&] { a->svc->uploadchunk(uploads == 0, QString(), QStringLiteral("call.wav"), &chunk); }),
                QStringLiteral("(no error)"));
            ++uploads;
        }
        EXPECT_EQ(a->svc->Sum(uploads, 1), uploads + 1);
        EXPECT_TRUE(agent(2)->userlogin());
        qint32 rows = 0, pages = 0;
        EXPECT_NE(a->svc->SelectData(10, 1, "id", "*", "calltask", "", "", rows, pages), nullptr);
        EXPECT_EQ(rows, 3);
    };
    work(true);           // the server's ordinary size includes what an agent's work takes
    BodyFlood::payload(); // and the test's own what its strangers send
    const std::size_t ordinary = residentBytes();

    const struct {
        int addresses;
        bool fill; // enough of them to fill what large bodies may hold
    } phases[] = {{8, false}, {24, true}};
    for (const auto &phase : phases) {
        SCOPED_TRACE(phase.addresses);
        MemoryWatch memory(server.Http());
        // Each address with a declared and a chunked body of half the
        // largest size, most of it sent fast and the rest trickled.
        std::vector<std::string> addresses;
        for (int i = 0; i < phase.addresses; ++i) addresses.push_back(fromAddress(2 + i));
        Steps steps;
        BodyFlood declared(port, addresses, BodyFlood::Declared, 4 * MB, 4 * MB - 256 * 1024, memory, steps);
        BodyFlood chunked(port, addresses, BodyFlood::Chunked, 4 * MB, 4 * MB - 256 * 1024, memory, steps);
        // The agent works, the clock a step further after each round, while
        // the strangers' bodies come, trickle and are dropped, each kind at
        // least once. A handful of addresses leaves it room for its uploads;
        // however many fill the large bodies' part, its small calls find the
        // reserve. Every body that trickles is cut within the request's 120 s
        // of the clock; the endpoint looks at the clock on its own, so the
        // rounds go on until it has.
        int round = 0;
        const auto seenAll = [&] {
            return round >= 10 && declared.dropped() > 0 && chunked.dropped() > 0 &&
                   (!phase.fill || memory.bodies() >= kBudget - kBudget / 8 - kBudget / 16);
        };
        testsupport::waitFor(
            [&] {
                if (seenAll() || HasFailure()) return true;
                SCOPED_TRACE(round);
                work(!phase.fill);
                memory.look();
                steps.advance();
                ++round;
                return false;
            },
            testsupport::kHangGuard, testsupport::AppEvents::Held);
        EXPECT_TRUE(seenAll()) << "strangers' bodies were never dropped or never filled the budget";
        declared.stop();
        chunked.stop();
        EXPECT_LE(memory.bodies(), kBudget);
        EXPECT_LE(memory.resident(), ordinary + kBudget)
            << "ordinary " << ordinary / MB << " MiB, at most " << memory.resident() / MB << " MiB";
        std::printf("%d addresses: %d rounds; %d bodies refused, %d declared and %d chunked ones dropped; bodies held "
                    "at most %zu MiB; resident memory %zu MiB before, at most %zu MiB\n",
                    phase.addresses, round, declared.refused() + chunked.refused(), declared.dropped(),
                    chunked.dropped(), memory.bodies() / MB, ordinary / MB, memory.resident() / MB);
    }
    EXPECT_EQ(QFileInfo(uploadDir.filePath(QStringLiteral("call.wav"))).size(), qint64(uploads) * recording.size());
    expectDatabaseWholeAndLoginsWork();
}

TEST_F(Strangers, OneAccountLoggingInAgainAndAgainPushesNoOtherAgentOut) {
    // Bounds so low that one account's logins would pass them many times over.
    constexpr int kMax = 40, kShare = 4;
    sessions.setMaxSessions(kMax);
    sessions.setSessionsPerAccount(kShare);
    for (int p = 0; p < 12; ++p) addUser(QStringLiteral("party%1").arg(p), QStringLiteral("pp%1").arg(p), 0);
    std::vector<std::unique_ptr<Agent>> agents;
    std::vector<QString> registered;
    for (int i = 1; i <= kAgents; ++i) agents.push_back(provedAgent(i, &registered.emplace_back()));

    // Whoever knows one password logs in with it from sixteen addresses; then
    // a party with twelve accounts, which together pass the bound of all.
    for (const int accounts : {1, 12}) {
        SCOPED_TRACE(accounts);
        LoginFlood flood(port, addresses(2, 16), [accounts](int n) {
            const int p = n % accounts;
            return std::pair{QStringLiteral("party%1").arg(p), QStringLiteral("pp%1").arg(p)};
        });
        // The agents poll every seven seconds (on the sessions' clock), so each
        // is idle longer than the sessions the flood made since.
        int rounds = 0;
        while (rounds < 20 || flood.accepted() < 1000) {
            ASSERT_LT(rounds, 100000) << "the flood got no answers";
            for (auto &a : agents) ASSERT_EQ(a->work(), QStringLiteral("(no error)")) << a->name.toStdString();
            testsupport::ManualClock::advance(7s);
            ++rounds;
        }
        flood.stop();
        EXPECT_EQ(flood.wrong() + flood.refused() + flood.other(), 0) << flood.otherText().toStdString();
        for (int p = 0; p < accounts; ++p)
            EXPECT_LE(sessions.AccountSessionCount(QStringLiteral("party%1").arg(p)), kShare);
        EXPECT_LE(sessions.SessionCount(), kMax);
        std::printf("%d account(s) from 16 addresses: %d logins in %d rounds; %d sessions kept\n", accounts,
                    flood.accepted(), rounds, sessions.SessionCount());
        for (int i = 0; i < kAgents; ++i) {
            EXPECT_EQ(sessions.AccountSessionCount(agentName(i + 1)), 1);
            EXPECT_TRUE(events.IsRegistered(QUuid::fromString(registered[std::size_t(i)]), kHTTPChatEventsSink));
        }
    }
    expectDatabaseWholeAndLoginsWork();
}

TEST_F(Strangers, WrongPasswordsFromOneAddressAreHeldBackAndNobodyElseIs) {
    // Thirty guesses at an agent's password pipelined from one address, then the right one.
    Connection guesser(port, fromAddress(2));
    ASSERT_TRUE(guesser.ok());
    std::string batch;
    for (int i = 0; i < 30; ++i) batch += freshUserlogin(agentName(1), QStringLiteral("p%1").arg(i));
    batch += freshUserlogin(agentName(1), QStringLiteral("pw1"));
    ASSERT_TRUE(guesser.send(batch));
    const auto got = guesser.answers(31);
    ASSERT_EQ(got.size(), 31u);
    // Ten are checked; the rest, the right one among them, are refused unchecked.
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(loginAnswer(got[i]),
                  i < 10 ? QStringLiteral("false")
                         : QStringLiteral("An exception was raised on the server: Too many wrong passwords from this "
                                          "address (10 a minute, [LIMITS] WrongPasswordsPerIP): try again in 60 s"))
            << i;
    // Nobody else is held back: the same account from another address, another agent.
    EXPECT_EQ(loginFrom(port, fromAddress(3), agentName(1), QStringLiteral("pw1")), QStringLiteral("true"));
    EXPECT_TRUE(agent(2)->userlogin());
    // A minute later the address has its passwords checked again.
    testsupport::ManualClock::advance(59s);
    EXPECT_TRUE(loginFrom(port, fromAddress(2), agentName(1), QStringLiteral("pw1"))
                    .endsWith(QLatin1String("try again in 1 s")));
    testsupport::ManualClock::advance(1s);
    EXPECT_EQ(loginFrom(port, fromAddress(2), agentName(1), QStringLiteral("pw1")), QStringLiteral("true"));
    expectDatabaseWholeAndLoginsWork();
}

TEST_F(Strangers, GuessesAtOneAccountFromManyAddressesLeaveItsAgentsDeskIn) {
    // The agent's desk has logged in before.
    auto desk = agent(1);
    ASSERT_TRUE(desk->userlogin());
    LoginFlood flood(port, addresses(2, 16), [](int n) {
        return std::pair{agentName(1), QStringLiteral("guess%1").arg(n)};
    });
    // Sixty wrong passwords a minute are checked for the account, from all
    // addresses together; the flood goes on, refused.
    ASSERT_TRUE(testsupport::waitFor([&] { return flood.wrong() >= 60 && flood.refused() >= 1000; }));
    EXPECT_EQ(flood.wrong(), 60);
    // Meanwhile the desk logs in at once and works; an address the account
    // does not know is held back like the guessers.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(desk->userlogin());
        EXPECT_EQ(desk->work(), QStringLiteral("(no error)"));
    }
    EXPECT_EQ(loginFrom(port, fromAddress(40), agentName(1), QStringLiteral("pw1")),
              QStringLiteral("An exception was raised on the server: Too many wrong passwords for this account (60 a "
                             "minute, [LIMITS] WrongPasswordsPerAccount): try again in 60 s"));
    // A minute on, sixty more, and no more.
    testsupport::ManualClock::advance(60s);
    const int refused = flood.refused();
    ASSERT_TRUE(testsupport::waitFor([&] { return flood.wrong() >= 120 && flood.refused() >= refused + 1000; }));
    EXPECT_EQ(flood.wrong(), 120);
    EXPECT_TRUE(desk->userlogin());
    flood.stop();
    EXPECT_EQ(flood.accepted() + flood.other(), 0) << flood.otherText().toStdString();
    std::printf("guesses from 16 addresses: %d checked, %d refused unchecked\n", flood.wrong(), flood.refused());
    expectDatabaseWholeAndLoginsWork();
}

} // namespace
