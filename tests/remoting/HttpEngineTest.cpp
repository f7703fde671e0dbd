// The endpoint's engine at its edges: refusals that come at once, deadlines,
// caps on connections and on the bytes of bodies in flight, slow clients that
// cost the others nothing, and a stop that does not wait for idle clients.
// "At once" is shown without a clock: the connection's own deadlines are set
// far beyond the test's guard, so an answer that comes at all did not wait.
#include "tests/remoting/TestService.h"
#include "tests/support/ConnectFrom.h"
#include "tests/support/ManualClock.h"
#include "tests/support/Wait.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace remoting;
using namespace testsvc;
using Clock = std::chrono::steady_clock;
using testsupport::waitFor;

namespace {

// How long a read waits for an answer the test expects: a guard against a
// hang only.
constexpr int kAnswerGuardMs = int(std::chrono::milliseconds(testsupport::kHangGuard).count());

// Connection deadlines no test lasts: whatever the endpoint does within a test
// it does because of what the test sent, not because time ran out.
void farDeadlines(HttpServer::Limits &l) {
    l.requestSeconds = 3600;
    l.idleSeconds = 3600;
}

// A plain TCP client, for what no HTTP client library would send.
class Raw {
public:
    // from: the local address to connect from (any of 127/8 reaches the loop-back).
    explicit Raw(int port, const char *from = nullptr)
        : fd_(testsupport::connectFrom(port, from)), connected_(fd_ >= 0) {}
    ~Raw() {
        if (fd_ >= 0) ::close(fd_);
    }
    Raw(const Raw &) = delete;
    Raw &operator=(const Raw &) = delete;
    Raw(Raw &&o) noexcept : fd_(o.fd_), connected_(o.connected_) { o.fd_ = -1; }

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send(const std::string &s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // What arrives until the peer closes, a whole response is in, or the time is up.
    std::string read(int ms) {
        std::string got;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (::poll(&p, 1, std::max(1, left)) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, size_t(n));
            if (complete(got)) break;
        }
        return got;
    }
    bool closedByPeer() const { return closed_; }

    static int status(const std::string &response) {
        if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
        return std::stoi(response.substr(9, 3));
    }

private:
    static bool complete(const std::string &r) {
        const auto head = r.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        const auto cl = r.find("Content-Length: ");
        if (cl == std::string::npos || cl > head) return true;
        return r.size() >= head + 4 + std::stoul(r.substr(cl + 16));
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

std::string sumRequest(int a, int b) {
    BinMessage m;
    m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("Sum"));
    m.WriteInteger(QStringLiteral("A"), a);
    m.WriteInteger(QStringLiteral("B"), b);
    const QByteArray body = m.WriteToStream();
    return body.toStdString();
}

std::string post(const std::string &headers, const std::string &body = {}) {
    return "POST /Bin HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

int sumOf(const std::string &response) {
    const auto head = response.find("\r\n\r\n");
    BinMessage r;
    r.ReadFromStream(QByteArray::fromStdString(response.substr(head + 4)));
    qint32 v = 0;
    r.ReadInteger(QStringLiteral("Result"), v);
    return v;
}

} // namespace

class HttpEdges : public ServiceFixture {
protected:
    // Restarts the endpoint on the same port with other limits.
    void restart(const std::function<void(HttpServer::Limits &)> &change) {
        server.setActive(false);
        HttpServer::Limits l = server.Http().limits();
        change(l);
        server.Http().setLimits(l);
        server.setActive(true);
    }
};

TEST_F(HttpEdges, BadLengthsAreRefusedAtOnce) {
    restart([](HttpServer::Limits &l) {
        farDeadlines(l);
        l.maxBody = 1000;
    });
    struct Case {
        const char *what;
        std::string request;
        std::vector<int> statuses; // any of these
    };
    const std::vector<Case> cases{
        {"missing", post(""), {400}},
        {"negative", post("Content-Length: -5\r\n"), {400}},
        {"not a number", post("Content-Length: 12abc\r\n"), {400}},
        {"2^64 + 1", post("Content-Length: 18446744073709551617\r\n"), {400, 413}},
        {"above the limit", post("Content-Length: 1001\r\n"), {413}},
        {"far above the limit", post("Content-Length: 67108865\r\n"), {413}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Raw r(port);
        ASSERT_TRUE(r.connected());
        // Headers only: the body never comes, so an answer did not wait for it.
        ASSERT_TRUE(r.send(c.request));
        const std::string got = r.read(kAnswerGuardMs);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), Raw::status(got)), c.statuses.end()) << got;
    }
    // The endpoint serves on.
    EXPECT_EQ(proxy()->Sum(1, 2), 3);
}

TEST_F(HttpEdges, ChunkedBodiesAreAcceptedWithinTheLimit) {
    restart([](HttpServer::Limits &l) {
        farDeadlines(l);
        l.maxBody = 1000;
    });
    const std::string body = sumRequest(20, 22);
    auto chunk = [](const std::string &s) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", s.size());
        return size + s + "\r\n";
    };
    {
        Raw r(port);
        const std::string half = body.substr(0, body.size() / 2), rest = body.substr(body.size() / 2);
        ASSERT_TRUE(r.send(post("Transfer-Encoding: chunked\r\n", chunk(half) + chunk(rest) + "0\r\n\r\n")));
        const std::string got = r.read(kAnswerGuardMs);
        ASSERT_EQ(Raw::status(got), 200) << got;
        EXPECT_EQ(sumOf(got), 42);
    }
    {
        // Past the limit in pieces, the last chunk never sent: refused or cut
        // off, without waiting for the rest either way.
        Raw r(port);
        ASSERT_TRUE(r.send(
            post("Transfer-Encoding: chunked\r\n", chunk(std::string(600, 'x')) + chunk(std::string(600, 'x')))));
        const std::string got = r.read(kAnswerGuardMs);
        EXPECT_TRUE(Raw::status(got) == 413 || (got.empty() && r.closedByPeer())) << got;
    }
}

TEST_F(HttpEdges, ARequestPastItsDeadlineIsCutOffEvenWhileBytesTrickleIn) {
    // The idle time never runs out while bytes come, and the body's least rate
    // is off: only the request's deadline can end these. It runs on a clock
    // the test moves past it.
    restart([](HttpServer::Limits &l) {
        l.requestSeconds = 1;
        l.idleSeconds = 3600;
        l.minBodyRate = 0;
        l.clock = &testsupport::ManualClock::now;
    });
    struct Case {
        const char *what;
        std::string start;
        std::string trickle;
    };
    const std::vector<Case> cases{
        {"headers", "POST /Bin HTTP/1.1\r\n", "X-Slow: 1\r\n"},
        {"body", post("Content-Length: 100000\r\n"), "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The one before is gone (its client saw the cut a moment before the
        // engine let it go), and this one's time runs.
        ASSERT_TRUE(waitFor([&] { return server.Http().connectionCount() == 0; }));
        Raw r(port);
        ASSERT_TRUE(r.send(c.start));
        ASSERT_TRUE(waitFor([&] { return server.Http().connectionCount() == 1; }));
        ASSERT_TRUE(r.send(c.trickle));
        testsupport::ManualClock::advance(std::chrono::seconds(2));
        r.send(c.trickle); // more comes after the deadline (unless the cut came first)
        const std::string got = r.read(kAnswerGuardMs);
        EXPECT_TRUE(r.closedByPeer());
        EXPECT_TRUE(got.empty()) << got;
    }
    EXPECT_EQ(proxy()->Sum(2, 2), 4);
}

TEST_F(HttpEdges, ConnectionsPastTheCapOfOneAddressAreClosedAtOnce) {
    restart([](HttpServer::Limits &l) {
        farDeadlines(l);
        l.maxPerAddress = 4;
    });
    std::vector<Raw> held;
    for (int i = 0; i < 4; ++i) {
        held.emplace_back(port);
        ASSERT_TRUE(held.back().connected());
    }
    ASSERT_TRUE(waitFor([&] { return server.Http().connectionCount() == 4; }));
    Raw fifth(port);
    fifth.send(post("Content-Length: " + std::to_string(sumRequest(1, 1).size()) + "\r\n", sumRequest(1, 1)));
    const std::string got = fifth.read(kAnswerGuardMs);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(fifth.closedByPeer()); // by the cap: no deadline is near
    // A place that comes free serves the next client.
    held.pop_back();
    ASSERT_TRUE(waitFor([&] { return server.Http().connectionCount() == 3; }));
    EXPECT_EQ(proxy()->Sum(3, 4), 7);
}

TEST_F(HttpEdges, SixHundredSlowConnectionsDoNotDelayAnotherClient) {
    // The slow connections stay for the whole test (no deadline ends them),
    // and there are far more of them than workers.
    restart([](HttpServer::Limits &l) {
        farDeadlines(l);
        l.minBodyRate = 0;
        l.maxPerAddress = 1000;
        l.workers = 2;
    });
    std::vector<Raw> slow;
    for (int i = 0; i < 600; ++i) {
        slow.emplace_back(port);
        ASSERT_TRUE(slow.back().connected());
        // Half send part of their headers, half announce a body and fall silent.
        slow.back().send(i % 2 ? std::string("POST /Bin HTTP/1.1\r\nHost: x\r\n")
                               : post("Content-Length: 1000\r\n", "partial"));
    }
    ASSERT_TRUE(waitFor([&] { return server.Http().connectionCount() >= 600; }));
    // Every call is answered while all six hundred are still held open, none
    // of them answered: a server that gave each a worker would answer nothing
    // until their deadlines, an hour away.
    auto svc = proxy();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(svc->Sum(i, 1), i + 1);
    EXPECT_EQ(svc->MobileCall("a", "b", "c"), QByteArray("abc")); // one for a worker, too
    EXPECT_GE(server.Http().connectionCount(), 600);
    for (Raw &r : slow) {
        pollfd p{r.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 0), 0) << "a slow connection was answered or closed";
    }
}

// Kept-alive connections of one I/O thread all asking at the same moment, far
// more than one wake-up of the thread reports at once: every request is read
// and answered, burst after burst. (On libmicrohttpd's own epoll thread a
// full batch of 128 ready connections was now and then held unserved until
// the clients gave up, EpollWakeupTest.cpp: this failed in about one run of
// three.)
TEST_F(HttpEdges, BurstsOnKeptConnectionsAreAnsweredWhole) {
    restart([](HttpServer::Limits &l) {
        farDeadlines(l);
        l.ioThreads = 1;
        l.maxPerAddress = 2000;
    });
    constexpr int kConnections = 1000, kBursts = 30;
    const std::string body = sumRequest(2, 3);
    const std::string request = post("Content-Length: " + std::to_string(body.size()) + "\r\n", body);
    std::vector<Raw> conns;
    for (int i = 0; i < kConnections; ++i) {
        conns.emplace_back(port);
        ASSERT_TRUE(conns.back().connected());
        ASSERT_TRUE(conns.back().send(request));
        ASSERT_EQ(Raw::status(conns.back().read(kAnswerGuardMs)), 200); // kept alive from here
    }
    for (int burst = 0; burst < kBursts; ++burst) {
        for (Raw &c : conns) ASSERT_TRUE(c.send(request));
        // Every answer, read as they come from all connections at once.
        std::vector<std::string> got(conns.size());
        std::vector<pollfd> fds;
        for (Raw &c : conns) fds.push_back({c.fd(), POLLIN, 0});
        std::size_t done = 0;
        const auto end = Clock::now() + testsupport::kHangGuard;
        while (done < conns.size() && Clock::now() < end) {
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                char buf[4096];
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                ASSERT_GT(n, 0) << "connection " << i << " closed";
                got[i].append(buf, std::size_t(n));
                const std::size_t head = got[i].find("\r\n\r\n"), length = got[i].find("Content-Length: ");
                if (head != std::string::npos && length < head &&
                    got[i].size() >= head + 4 + std::stoul(got[i].substr(length + 16))) {
                    fds[i].events = 0; // this one's answer is in
                    ++done;
                }
            }
        }
        ASSERT_EQ(done, conns.size()) << "burst " << burst << ": requests left unanswered";
        for (const std::string &a : got) ASSERT_EQ(sumOf(a), 5);
    }
}

TEST_F(HttpEdges, BodiesAreChargedAsTheyArriveAndWhatCannotFitGets503AtOnce) {
    restart([](HttpServer::Limits &l) {
        l.maxBody = 1024 * 1024;
        l.bodyBudget = 1152 * 1024; // less a sixteenth for finished bodies' pages: what the bodies below need
        l.bodyReserve = 16 * 1024;
        l.bodyBudgetPerAddress = l.bodyBudget;
    });
    // A declared length alone sets nothing aside: only what arrives is held.
    Raw declared(port);
    ASSERT_TRUE(declared.send(post("Content-Length: 1000000\r\n", "x")));
    ASSERT_TRUE(waitFor([&] { return server.Http().bodyBytesInFlight() > 0; }));
    EXPECT_LE(server.Http().bodyBytesInFlight(), HttpServer::kSmallBody);

    auto big = std::make_unique<Raw>(port);
    ASSERT_TRUE(big->send(post("Content-Length: 800000\r\n", std::string(700000, 'x'))));
    ASSERT_TRUE(waitFor([&] { return server.Http().bodyBytesInFlight() >= 700000; }));
    // A body that cannot fit beside what is held is refused before it is sent.
    Raw second(port);
    ASSERT_TRUE(second.send(post("Content-Length: 300000\r\n")));
    const std::string got = second.read(kAnswerGuardMs);
    EXPECT_EQ(Raw::status(got), 503) << got;
    EXPECT_EQ(proxy()->Sum(5, 5), 10); // small requests still pass
    // The budget comes back with the connections.
    big.reset();
    ASSERT_TRUE(waitFor([&] { return server.Http().bodyBytesInFlight() <= HttpServer::kSmallBody; }));
}

TEST_F(HttpEdges, OneAddressHoldsOnlyItsShareOfTheBudget) {
    restart([](HttpServer::Limits &l) {
        // So small a budget that one address's share is more than half of
        // what large bodies may hold: no body goes beyond the share.
        l.maxBody = 2 << 20;
        l.bodyBudget = 2 << 20;
        l.bodyBudgetPerAddress = 1 << 20;
    });
    // One address holds its share: 900 KB of a body on its way in.
    Raw first(port, "127.0.0.1");
    ASSERT_TRUE(first.send(post("Content-Length: 1000000\r\n", std::string(900000, 'x'))));
    ASSERT_TRUE(waitFor([&] { return server.Http().bodyBytesFrom("127.0.0.1") >= 900000; }));
    // A further large body from the same address is refused before it is sent...
    Raw second(port, "127.0.0.1");
    ASSERT_TRUE(second.send(post("Content-Length: 300000\r\n")));
    EXPECT_EQ(Raw::status(second.read(kAnswerGuardMs)), 503);
    // ... and so is one that grows past the share as it comes.
    Raw growing(port, "127.0.0.1");
    ASSERT_TRUE(growing.send("POST /Bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string piece(32 * 1024, 'g');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    for (int i = 0; i < 16 && growing.send(size + piece + "\r\n"); ++i) {}
    const std::string cut = growing.read(kAnswerGuardMs);
    EXPECT_TRUE(Raw::status(cut) == 503 || (cut.empty() && growing.closedByPeer())) << cut;
    // Another address still finds room for one.
    Raw elsewhere(port, "127.0.0.2");
    ASSERT_TRUE(elsewhere.connected());
    const std::string body(300000, 'y');
    ASSERT_TRUE(elsewhere.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + body));
    EXPECT_EQ(Raw::status(elsewhere.read(kAnswerGuardMs)), 404); // read whole, then answered
    EXPECT_LE(server.Http().bodyBytesFrom("127.0.0.1"), std::size_t(1 << 20));
}

TEST_F(HttpEdges, ChunkedBodiesStayInsideTheSameBudget) {
    restart([](HttpServer::Limits &l) {
        l.maxBody = 8 << 20;
        l.bodyBudget = 1 << 20;
        l.bodyBudgetPerAddress = l.bodyBudget;
    });
    Raw r(port);
    ASSERT_TRUE(r.send("POST /Bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string piece(64 * 1024, 'c');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    bool open = true;
    for (int i = 0; i < 32 && open; ++i) {
        open = r.send(size + piece + "\r\n");
        EXPECT_LE(server.Http().bodyBytesInFlight(), std::size_t(1 << 20));
    }
    const std::string got = r.read(kAnswerGuardMs);
    EXPECT_TRUE(Raw::status(got) == 503 || (got.empty() && r.closedByPeer())) << got;
    EXPECT_LE(server.Http().bodyBytesInFlight(), std::size_t(1 << 20));
}

TEST_F(HttpEdges, ABodyThatStallsIsDroppedWhileASteadyOneIsServed) {
    restart([](HttpServer::Limits &l) {
        l.requestSeconds = 120; // only the rate ends it here
        l.minBodyRate = 1000;
        l.bodyRateWindowSeconds = 1;
    });
    const auto chunk = [](std::size_t n) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        return size + std::string(n, 's') + "\r\n";
    };
    // The steady body is on its way in before the stalled one begins, so the
    // watch has judged it too by the time it cuts the stalled one.
    Raw steady(port);
    ASSERT_TRUE(steady.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(1000)));
    ASSERT_TRUE(waitFor([&] { return server.Http().bodyBytesInFlight() > 0; }));
    Raw stalled(port);
    ASSERT_TRUE(stalled.send(post("Content-Length: 100000\r\n", "only this much")));
    // A kilobyte at a time, at twenty times the least rate, for as long as the
    // stalled one lasts: the server cuts that one off without an answer.
    std::string got;
    const auto guard = Clock::now() + testsupport::kHangGuard;
    while (!stalled.closedByPeer() && Clock::now() < guard) {
        ASSERT_TRUE(steady.send(chunk(1000)));
        got += stalled.read(50); // the steady sender's pace; the cut ends it at once
    }
    EXPECT_TRUE(stalled.closedByPeer());
    EXPECT_TRUE(got.empty()) << got;
    ASSERT_TRUE(steady.send("0\r\n\r\n"));
    EXPECT_EQ(Raw::status(steady.read(kAnswerGuardMs)), 404);
    EXPECT_EQ(proxy()->Sum(1, 1), 2);
}

TEST_F(HttpEdges, StopDoesNotWaitForIdleKeptAliveConnections) {
    // Idle connections would live for an hour: a stop that waited for them
    // would not return within the test's time limit.
    restart([](HttpServer::Limits &l) { farDeadlines(l); });
    std::vector<std::shared_ptr<IHTTPChatService>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(proxy());
        ASSERT_EQ(clients.back()->Sum(i, 0), i);
    }
    server.setActive(false);
    EXPECT_EQ(server.Http().connectionCount(), 0);
    // The port is free again at once.
    server.setActive(true);
    EXPECT_EQ(clients.front()->Sum(1, 1), 2);
}

namespace {

// Answers of 8 MiB that wait at a gate while the test stops the endpoint;
// a body of "now" is answered at once.
class GatedHandler : public http::RequestHandler {
public:
    void handle(const http::Request &req, http::Response &res) override {
        if (req.body != "now") {
            std::unique_lock l(m_);
            ++waiting_;
            cv_.notify_all();
            cv_.wait(l, [this] { return open_; });
        }
        res.setText(std::string(kAnswer, 'a'), http::kTextPlain);
    }
    bool waitForWaiting(int n) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, testsupport::kHangGuard, [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }
    static constexpr std::size_t kAnswer = 8u << 20;

private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

} // namespace

TEST(HttpStop, EveryRequestThatBeganIsAnsweredWholeThroughTheStop) {
    // Four requests are at work when the endpoint stops; their answers are
    // larger than the sockets take at once, so they need many turns of the
    // loops after the workers are done. A request that comes on a kept-alive
    // connection once the stop has begun is refused with 503.
    HttpServer http;
    auto gate = std::make_shared<GatedHandler>();
    http.setHandler(gate);
    HttpServer::Limits l = http.limits();
    farDeadlines(l);
    l.workers = 4;
    http.setLimits(l);
    const int port = testsupport::activateOnFreePort(http);
    Raw late(port);
    ASSERT_TRUE(late.send(post("Content-Length: 3\r\n", "now")));
    ASSERT_EQ(Raw::status(late.read(kAnswerGuardMs)), 200);
    std::vector<std::unique_ptr<Raw>> working;
    for (int i = 0; i < 4; ++i) {
        working.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(working.back()->send(post("Content-Length: 4\r\n", "work")));
    }
    ASSERT_TRUE(gate->waitForWaiting(4));
    std::thread stopper([&] { http.setActive(false); });
    ASSERT_TRUE(waitFor([&] { return !http.active(); }));
    ASSERT_TRUE(late.send(post("Content-Length: 3\r\n", "now")));
    gate->open();
    for (auto &w : working) {
        const std::string answer = w->read(kAnswerGuardMs);
        EXPECT_EQ(Raw::status(answer), 200);
        EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, GatedHandler::kAnswer);
    }
    const std::string refused = late.read(kAnswerGuardMs);
    EXPECT_EQ(Raw::status(refused), 503);
    EXPECT_NE(refused.find("The server is stopping"), std::string::npos);
    stopper.join();
}

TEST(HttpLongRequests, ARequestThatRunsOnStepsAsideForShortOnes) {
    // One worker, and one thread standing by: a request whose handler runs on
    // (nothing in it says it is long) stops counting against the worker kept
    // for short requests once it has run past the long time.
    HttpServer http;
    auto gate = std::make_shared<GatedHandler>();
    http.setHandler(gate);
    HttpServer::Limits l = http.limits();
    farDeadlines(l);
    l.workers = 1;
    l.longWorkers = 1;
    l.longRequest = std::chrono::milliseconds(1);
    http.setLimits(l);
    const int port = testsupport::activateOnFreePort(http);
    Raw slow(port), quick(port);
    ASSERT_TRUE(slow.send(post("Content-Length: 4\r\n", "work")));
    ASSERT_TRUE(gate->waitForWaiting(1));
    ASSERT_TRUE(quick.send(post("Content-Length: 3\r\n", "now")));
    EXPECT_EQ(Raw::status(quick.read(kAnswerGuardMs)), 200);
    gate->open();
    EXPECT_EQ(Raw::status(slow.read(kAnswerGuardMs)), 200);
    http.setActive(false);
}
