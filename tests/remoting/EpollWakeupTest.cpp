// The wake-ups libmicrohttpd's own epoll thread loses, shown on the bare
// library, and the endpoint's loops, which lose none.
//
// The library's epoll loop takes at most 128 events per epoll_wait and, after
// a full batch, asks again with its blocking timeout before it serves the
// batch it holds. Here the I/O thread is held in a handler (a "gate") while N
// kept-alive connections each send one request; once the gate opens, the
// thread finds exactly N connections ready at once. The outcome is read off
// the thread itself, without a clock: every answer comes, or the thread is
// seen asleep in its wait, not woken once while the answers were looked for,
// with answers missing: their requests are held, and nothing will wake it.
#include "platform/remoting/HttpServer.h"
#include "tests/support/FreePort.h"
#include "tests/support/Wait.h"

#include <microhttpd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kRequest = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
const std::string kGate = "POST /gate HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The thread that serves the connections, and a gate that holds it.
struct IoThread {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> inGate{false};
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();

    // Called by the server on that thread for each request.
    void serve(const char *path) {
        tid = pid_t(::syscall(SYS_gettid));
        if (std::string(path) != "/gate") return;
        inGate = true;
        opened.wait();
    }
};

// What /proc tells of a thread: asleep in one of the calls an event loop waits
// in, and how often it has gone to sleep so far.
struct Look {
    bool asleepInWait = false;
    long sleeps = -1;
};

Look look(pid_t tid) {
    Look l;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    long call = -1;
    std::ifstream(task + "/syscall") >> call;
    std::ifstream status(task + "/status");
    std::string line;
    bool sleeping = false;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) sleeping = line.find('S') != std::string::npos;
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) l.sleeps = std::stol(line.substr(24));
    }
    const long waits[] = {
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_epoll_pwait2
        SYS_epoll_pwait2,
#endif
        SYS_epoll_pwait, SYS_ppoll};
    for (long w : waits) l.asleepInWait = l.asleepInWait || (sleeping && call == w);
    return l;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const std::string &s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

// An answer is whole once its head and the body its length names are in.
bool whole(const std::string &got) {
    const auto head = got.find("\r\n\r\n");
    const auto length = got.find("Content-Length: ");
    if (head == std::string::npos || length == std::string::npos || length > head) return false;
    return got.size() >= head + 4 + std::stoul(got.substr(length + 16));
}

// One whole answer on a blocking socket; false if the peer closed first.
bool readAnswer(int fd) {
    std::string got;
    char buf[4096];
    while (!whole(got)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, testsupport::kHangGuardMs) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, std::size_t(n));
    }
    return true;
}

enum class Outcome { Answered, Held, Hung };

std::string text(Outcome o) { return o == Outcome::Answered ? "answered" : o == Outcome::Held ? "held" : "hung"; }

// N kept-alive connections, each answered once, then one request on every one
// of them while the I/O thread is held in the gate; then the gate opens.
class Burst {
public:
    Burst(int port, IoThread &io, int n) : port_(port), io_(io) {
        for (int i = 0; i < n; ++i) {
            conns_.push_back(connectTo(port));
            if (conns_.back() < 0 || !sendAll(conns_.back(), kRequest) || !readAnswer(conns_.back())) return;
        }
        ready_ = true;
    }
    ~Burst() {
        for (int fd : conns_)
            if (fd >= 0) ::close(fd);
        if (gate_ >= 0) ::close(gate_);
    }

    bool ready() const { return ready_; }

    Outcome run() {
        // The thread has served everything so far and waits for more.
        if (!testsupport::waitFor([&] { return look(io_.tid).asleepInWait; })) return Outcome::Hung;
        gate_ = connectTo(port_);
        if (gate_ < 0 || !sendAll(gate_, kGate) || !testsupport::waitFor([&] { return io_.inGate.load(); }))
            return Outcome::Hung;
        for (int fd : conns_)
            if (!sendAll(fd, kRequest)) return Outcome::Hung;
        // Every request is in the server's socket (the peer has taken every
        // byte sent) before the thread looks again.
        const bool delivered = testsupport::waitFor([&] {
            for (int fd : conns_) {
                int unsent = 0;
                if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
            }
            return true;
        });
        if (!delivered) return Outcome::Hung;
        io_.open.set_value();

        std::vector<std::string> got(conns_.size());
        std::size_t answered = 0;
        auto collect = [&] {
            char buf[4096];
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                if (whole(got[i])) continue;
                const ssize_t n = ::recv(conns_[i], buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got[i].append(buf, std::size_t(n));
                if (whole(got[i])) ++answered;
            }
        };
        const auto guard = Clock::now() + testsupport::kHangGuard;
        while (Clock::now() < guard) {
            const Look before = look(io_.tid);
            collect();
            if (answered == conns_.size()) return Outcome::Answered;
            const Look after = look(io_.tid);
            if (before.asleepInWait && after.asleepInWait && before.sleeps == after.sleeps) return Outcome::Held;
            std::this_thread::yield();
        }
        return Outcome::Hung;
    }

    // After Held: whatever wakes the thread (a new connection here) serves the
    // requests it held; true when every one is then answered.
    bool heldAreAnsweredOnceWoken() {
        const int nudge = connectTo(port_);
        bool all = nudge >= 0;
        for (int fd : conns_) all = all && readAnswer(fd);
        if (nudge >= 0) ::close(nudge);
        return all;
    }

private:
    int port_;
    IoThread &io_;
    std::vector<int> conns_;
    int gate_ = -1;
    bool ready_ = false;
};

// ---- the bare library, with its own epoll thread ------------------------------

class BareEcho {
public:
    explicit BareEcho(IoThread &io) : io_(io) {
        port_ = testsupport::onFreePort([this](int port) {
            // One thread; no connection timeout, so only traffic wakes it.
            daemon_ = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO, quint16(port), nullptr, nullptr,
                                       &BareEcho::access, this, MHD_OPTION_CONNECTION_TIMEOUT, 0u, MHD_OPTION_END);
            return !daemon_;
        });
    }
    ~BareEcho() {
        if (daemon_) MHD_stop_daemon(daemon_);
    }
    bool started() const { return daemon_ != nullptr; }
    int port() const { return port_; }

private:
    static MHD_Result access(void *cls, MHD_Connection *c, const char *url, const char *, const char *, const char *,
                             size_t *uploadSize, void **ctx) {
        if (!*ctx) {
            *ctx = c; // headers in: the (empty) body comes next
            return MHD_YES;
        }
        *uploadSize = 0;
        static_cast<BareEcho *>(cls)->io_.serve(url);
        static char ok[] = "ok";
        MHD_Response *r = MHD_create_response_from_buffer(2, ok, MHD_RESPMEM_PERSISTENT);
        const MHD_Result done = MHD_queue_response(c, 200, r);
        MHD_destroy_response(r);
        return done;
    }
    IoThread &io_;
    MHD_Daemon *daemon_ = nullptr;
    int port_ = 0;
};

// ---- the endpoint, its handler on the I/O thread --------------------------------

class GateHandler : public remoting::http::RequestHandler {
public:
    explicit GateHandler(IoThread &io) : io_(io) {}
    bool neverBlocks(const remoting::http::Request &) const override { return true; }
    void handle(const remoting::http::Request &req, remoting::http::Response &res) override {
        io_.serve(req.path.c_str());
        res.setText("ok", "text/plain");
    }

private:
    IoThread &io_;
};

struct Case {
    int ready;
    Outcome bare; // on the library's own epoll thread
};

} // namespace

TEST(EpollWakeups, TheLibrarysOwnEpollThreadHoldsAWholeBatchOfReadyConnections) {
    const std::vector<Case> cases{
        {127, Outcome::Answered}, {128, Outcome::Held}, {129, Outcome::Answered}, {256, Outcome::Held}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.ready) + " ready at once");
        IoThread io;
        BareEcho echo(io);
        ASSERT_TRUE(echo.started());
        Burst burst(echo.port(), io, c.ready);
        ASSERT_TRUE(burst.ready());
        const Outcome o = burst.run();
        EXPECT_EQ(text(o), text(c.bare));
        // Held, not lost: the next wake-up from elsewhere serves them.
        if (o == Outcome::Held) {
            EXPECT_TRUE(burst.heldAreAnsweredOnceWoken());
        }
    }
}

TEST(EpollWakeups, TheEndpointsLoopsAnswerEveryBatchAtOnce) {
    for (const int ready : {127, 128, 129, 256}) {
        SCOPED_TRACE(std::to_string(ready) + " ready at once");
        IoThread io;
        remoting::HttpServer server;
        remoting::HttpServer::Limits l = server.limits();
        l.ioThreads = 1;
        l.maxPerAddress = 1000;
        l.requestSeconds = 3600; // no deadline wakes the loop within the test
        l.idleSeconds = 3600;
        server.setLimits(l);
        server.setHandler(std::make_shared<GateHandler>(io));
        testsupport::activateOnFreePort(server);
        Burst burst(server.port(), io, ready);
        ASSERT_TRUE(burst.ready());
        EXPECT_EQ(text(burst.run()), text(Outcome::Answered));
    }
}
