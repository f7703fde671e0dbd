#include "platform/remoting/HttpServer.h"

#include "platform/Exception.h"
#include "platform/os/Cpus.h"
#include "platform/os/ThreadRole.h"
#include "platform/remoting/AnswerBudget.h"
#include "platform/remoting/BodyBudget.h"
#include "platform/text/AsciiCase.h"

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/futex.h>
#include <list>
#include <malloc.h>
#include <map>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace remoting {

namespace {

using Clock = std::chrono::steady_clock;

int cores() { return os::usableCpus(); }

// Descriptors the connection cap may use: what the process may open, less a
// reserve for files, database connections and the engine's own.
int connectionsTheDescriptorsAllow() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 10000;
    return std::max(16, int(std::min<rlim_t>(rl.rlim_cur, 1u << 20)) - 512);
}

// A Content-Length as sent: digits only, no sign, no blanks, no overflow.
bool parseLength(const char *text, std::uint64_t &out) {
    if (!text || !*text) return false;
    std::uint64_t v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        const std::uint64_t d = std::uint64_t(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// The client's address as text: the key of what one address may hold.
std::string addressText(const sockaddr *a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!a) return {};
    if (a->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, text, sizeof text);
    } else if (a->sa_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6))
            ::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return text;
}

} // namespace

// ---- the engine ------------------------------------------------------------------

// One activation: the listening socket, one I/O loop per usable CPU (each a
// libmicrohttpd daemon run by a thread of ours), the workers that run
// handlers and the watch that ends requests past their deadline.
//
// libmicrohttpd runs in its external-epoll mode: each loop waits on the
// daemon's epoll descriptor itself, for as long as MHD_get_timeout allows (0
// while the daemon still holds readiness it has not served), then lets the
// daemon serve with MHD_run, which never blocks. The library's own epoll
// thread loses wake-ups (0.9.75's MHD_epoll; the loop is the same in its later
// sources): it takes at most 128 events per epoll_wait and, after a full
// batch, calls epoll_wait again with the same blocking timeout before it
// serves any of them. With exactly 128 (or 256...) connections ready at once,
// that second call sleeps on an empty ready list while the batch it holds
// waits unserved; the connections are edge-triggered, so nothing reports them
// again until other traffic or the idle timeout wakes the thread. Under
// MHD_run the daemon's own wait has a timeout of 0: a full batch costs one
// more look that finds nothing, and nothing is held
// (tests/remoting/EpollWakeupTest.cpp shows both). Without an internal thread
// the library has no wake-up of its own for a resumed connection either
// (0.9.75 drops MHD_USE_ITC then): the worker that resumes one wakes its loop.
//
// The loops share one listening socket of ours (the daemons have none): the
// loop that wakes for it accepts, applies the caps on connections (in all and
// per address, across all loops), and hands each connection to the loop with
// the fewest; a loop adds the connections it is handed to its own daemon on
// its own thread, as the library requires.
// What a worker's time per request has lately been, seconds (a moving
// average): what orders the requests waiting for a worker. A connection
// without a history is taken to cost kUnknown, or what its address's
// requests do when that is more; its first requests move it only part of the
// way, so a cheap first call (a login) does not make the next look cheap.
struct Cost {
    static constexpr double kUnknown = 0.05;
    double seconds = -1; // none yet
    double or_(double prior) const { return seconds >= 0 ? seconds : prior; }
    void add(double took, double weight, double prior) { seconds = or_(prior) + weight * (took - or_(prior)); }
};

// One client address while it has connections open.
struct Address {
    std::atomic<int> open{0}; // connections
    Cost cost;                // under the engine's work lock
};

class HttpEngine {
public:
    HttpEngine(int port, const HttpServer::Limits &limits, std::shared_ptr<http::RequestHandler> handler);
    ~HttpEngine();

    std::size_t inFlight() const { return budget_->inFlight(); }
    std::size_t heldFrom(const std::string &address) const { return budget_->heldFrom(address); }
    int connections() const {
        std::lock_guard l(connMutex_);
        return int(conns_.size());
    }

private:
    struct Loop;
    struct Worker;
    // One TCP connection, known from accept to close.
    struct Conn {
        MHD_Connection *mhd = nullptr;
        Loop *loop = nullptr; // the I/O loop that serves it
        int fd = -1;
        std::string address;                     // the client's
        std::atomic<Clock::rep> since{0};        // connected, or last answer sent
        std::atomic<bool> busy{false};           // a handler runs or its answer is on the way
        std::atomic<bool> receiving{false};      // a request's body is on its way in
        std::atomic<std::uint64_t> bodyBytes{0}; // body bytes received, in all
        // The watch's last look at a body's progress (the watch alone uses it).
        BodyBudget::Pace::Mark pace;
        struct Address *from = nullptr; // its address's record, while it is open
        Cost cost;                      // a worker's time its requests took lately
    };
    // One request, from its headers to its answer.
    struct Req {
        MHD_Connection *mhd = nullptr;
        // In the workers' queue: by how much work its connection and address
        // took lately, and by age.
        double key = 0;
        Clock::time_point queuedAt{};
        std::multimap<double, Req *>::iterator byKey;
        std::list<Req *>::iterator byAge;
        Clock::time_point startedAt{}; // when a worker took it
        Conn *conn = nullptr;
        http::Request req;
        http::Response res;
        bool isPost = false;
        bool refused = false;
        bool chunked = false;
        struct Loop *answering = nullptr; // the loop it is counted in as answering
        BodyBudget::Hold hold;            // what its body holds of the budget
        AnswerCharge answerCharged;       // of the answers' bounds, until the answer has gone
        MHD_Response *answer = nullptr;
        int status = 0;
    };

    // A connection accepted by one loop, on its way to the loop that serves it.
    struct Accepted {
        int fd = -1;
        sockaddr_storage peer{};
        socklen_t peerLength = 0;
        std::string address; // the client's, as the caps count it
    };
    // One I/O thread and its daemon.
    struct Loop {
        HttpEngine *engine = nullptr;
        MHD_Daemon *daemon = nullptr;
        int poller = -1;                 // epoll: the daemon's epoll descriptor, the listening socket, wake, stop
        int wake = -1;                   // eventfd: connections handed over, requests resumed
        bool listening = false;          // the listening socket is in poller
        Clock::time_point listenAgain{}; // after accept ran out of descriptors
        bool startedNow = false;         // the daemon took the connection being added
        std::atomic<int> load{0};        // connections it serves or has been handed
        std::atomic<int> answering{0};   // requests whole and not yet answered
        // A worker wakes the loop only when it sleeps, once for all the
        // connections resumed meanwhile.
        std::atomic<bool> sleeping{false};
        std::atomic<bool> resumed{false};
        std::atomic<bool> wakeSent{false};
        std::mutex handMutex;
        std::vector<Accepted> handed;
        std::thread thread;
    };

    static MHD_Result onAccess(void *cls, MHD_Connection *c, const char *url, const char *method, const char *version,
                               const char *upload, size_t *uploadSize, void **ctx);
    static void onCompleted(void *cls, MHD_Connection *c, void **ctx, MHD_RequestTerminationCode);
    static void onConnection(void *cls, MHD_Connection *c, void **socketCtx, MHD_ConnectionNotificationCode code);

    MHD_Result begin(MHD_Connection *c, const char *url, const char *method, void **ctx);
    MHD_Result refuse(MHD_Connection *c, Req *r, unsigned status, const std::string &text);
    void bodyDone(Req *r);
    // Runs the handler (or what it handed over) on a worker, or on the I/O
    // thread for a request that never blocks; false when, there, the handler
    // handed the rest to a worker.
    bool handle(Req *r);
    static MHD_Response *toMhd(http::Response &res);

    void startLoops(int port);
    void stopLoops();
    void ioLoop(Loop &l);
    void listenOn(Loop &l, bool on);
    void acceptSome(Loop &l);
    void addHanded(Loop &l);
    static void wake(Loop &l);
    void add(Loop &l, Accepted &a);
    bool takePlace(const std::string &address);
    void givePlace(const std::string &address);

    void workerLoop(Worker &me);
    Req *takeNext();
    void settle(Worker &w);
    static void onLongWork(void *engine);
    void resume(Req *r);
    void watchLoop();
    void releaseIfIdle(Clock::time_point now);
    void stepAsideLong(Clock::time_point now);
    static constexpr int kIdleBeforeRelease = 2; // seconds

    HttpServer::Limits limits_;
    std::shared_ptr<http::RequestHandler> handler_;
    int listenFd_ = -1;
    int stopFd_ = -1; // eventfd, written once: every loop ends
    std::atomic<bool> ioStop_{false};
    std::vector<std::unique_ptr<Loop>> loops_;
    // Places taken by connections, in all and per client address: counted
    // at accept, given back when the connection closes.
    std::mutex placesMutex_;
    int open_ = 0;
    std::unordered_map<std::string, Address> openFrom_;
    std::unique_ptr<BodyBudget> budget_;
    std::unique_ptr<BodyBudget::Pace> pace_;

    mutable std::mutex connMutex_;
    std::unordered_set<Conn *> conns_;

    // Requests waiting for a worker, under workMutex_. A worker takes the one
    // whose connection's requests have lately cost a worker the least time
    // each (a connection without a history is taken for its address's), so
    // a client whose statements run long waits behind those that ask little;
    // every fourth take serves the longest waiting one when it has waited a
    // second, so nobody starves.
    std::mutex workMutex_;
    // Workers waiting for work, the last to come first: the one woken is the
    // one whose caches are warm, and each has a wake-up of its own (a
    // condition variable's shared one cost the waker waits of its own).
    struct Sleeper {
        // A wake-up of its own on a futex: the standard semaphore spins with
        // sched_yield before it sleeps, a third of every context switch here.
        std::atomic<int> woken{0};
        void release() {
            woken.store(1, std::memory_order_release);
            ::syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
        void acquire() {
            while (woken.exchange(0, std::memory_order_acquire) == 0)
                ::syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        }
    };
    std::vector<Sleeper *> sleeping_;
    // A worker and the request it runs, under workMutex_. A request that has
    // run past limits_.longRequest, or whose work said it turned long
    // (os::workTurnedLong), steps aside from the places kept for short ones.
    struct Worker {
        Sleeper sleeper;
        Req *current = nullptr;
        Clock::time_point started{};
        bool isLong = false;
    };
    std::vector<std::unique_ptr<Worker>> workerStates_;
    // Under workMutex_: counts w's request as long; the sleeper to wake.
    Sleeper *turnLong(Worker &w) {
        if (!w.current || w.isLong) return nullptr;
        w.isLong = true;
        --shortBusy_;
        return byAge_.empty() ? nullptr : takeSleeper();
    }
    // Under workMutex_: the sleeper to wake once the lock is let go, if any.
    Sleeper *takeSleeper() {
        if (sleeping_.empty()) return nullptr;
        Sleeper *s = sleeping_.back();
        sleeping_.pop_back();
        return s;
    }
    std::multimap<double, Req *> byKey_;
    std::list<Req *> byAge_;
    int takes_ = 0;
    int shortBusy_ = 0; // workers on requests that have not turned long
    bool stopping_ = false;
    std::vector<std::thread> workers_;

    // Requests whose whole request is in and whose answer has not gone yet:
    // a stop lets them go out first, for kDrain at most.
    static constexpr std::chrono::seconds kDrain{10};
    std::atomic<bool> closing_{false};
    std::atomic<bool> draining_{false};
    int answering() const {
        int n = 0;
        for (const auto &l : loops_) n += l->answering.load(std::memory_order_relaxed);
        return n;
    }
    std::mutex drainMutex_;
    std::condition_variable drainCv_;

    std::mutex watchMutex_;
    std::condition_variable watchCv_;
    bool watchStop_ = false;
    std::thread watch_;

    // The last request answered or connection closed, and whether any came
    // since the allocator was last told to give back what it holds free.
    std::atomic<Clock::rep> lastActive_{0};
    std::atomic<bool> activeSinceTrim_{false};
    void noteActivity(Clock::rep now) {
        // Every loop notes every request: the time is kept to a tenth of a
        // second, so the line is read far more often than it is written (a
        // write per request moved it between the cores at each one).
        constexpr Clock::rep kGrain = Clock::duration(std::chrono::milliseconds(100)).count();
        if (now - lastActive_.load(std::memory_order_relaxed) >= kGrain)
            lastActive_.store(now, std::memory_order_relaxed);
        if (!activeSinceTrim_.load(std::memory_order_relaxed)) activeSinceTrim_.store(true, std::memory_order_relaxed);
    }
};

HttpEngine::HttpEngine(int port, const HttpServer::Limits &limits, std::shared_ptr<http::RequestHandler> handler)
    : limits_(limits), handler_(std::move(handler)) {
    if (limits_.ioThreads <= 0) limits_.ioThreads = cores();
    if (limits_.workers <= 0) limits_.workers = 2 * cores();
    if (limits_.longWorkers < 0) limits_.longWorkers = std::max(1, limits_.workers / 2);
    const int allowed = connectionsTheDescriptorsAllow();
    if (limits_.maxConnections <= 0) limits_.maxConnections = std::min(10000, allowed);
    limits_.maxConnections = std::min(limits_.maxConnections, allowed);
    limits_.maxPerAddress = std::max(1, limits_.maxPerAddress);
    limits_.requestSeconds = std::max(1, limits_.requestSeconds);
    limits_.idleSeconds = std::max(1, limits_.idleSeconds);
    if (!limits_.clock) limits_.clock = &Clock::now;
    budget_ = std::make_unique<BodyBudget>(limits_);
    pace_ = std::make_unique<BodyBudget::Pace>(limits_);

    auto bindError = [port] {
        return kesta::Exception(
                   QStringLiteral("Could not bind socket. Address and port are already in use or not available: %1")
                       .arg(port),
                   QStringLiteral("EIdCouldNotBindSocket"))
            .forOperator(QStringLiteral("无法在端口 %1 上启动服务：端口已被占用或不可用").arg(port));
    };
    if (port <= 0 || port > 65535) throw bindError();

    // Our own listening socket, bound with SO_REUSEADDR only: a second server
    // on a taken port fails here instead of sharing it unnoticed. The longest
    // queue the system allows, so a burst of clients connecting at once fits.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(quint16(port));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 || ::listen(listenFd_, SOMAXCONN) != 0) {
        if (listenFd_ >= 0) ::close(listenFd_);
        throw bindError();
    }
    try {
        startLoops(port);
    } catch (...) {
        stopLoops();
        throw;
    }
    for (int i = 0; i < limits_.workers + limits_.longWorkers; ++i) {
        workerStates_.push_back(std::make_unique<Worker>());
        workers_.emplace_back([this, w = workerStates_.back().get()] { workerLoop(*w); });
    }
    watch_ = std::thread([this] { watchLoop(); });
}

HttpEngine::~HttpEngine() {
    // No connection is taken any more.
    closing_ = true;
    for (auto &l : loops_) wake(*l);
    // Handlers running finish; requests still waiting for a worker are answered
    // 503 (and so are requests that arrive meanwhile: see onAccess). Every
    // connection is then resumed, as the daemons need before they stop.
    std::vector<Sleeper *> all;
    {
        std::lock_guard l(workMutex_);
        stopping_ = true;
        all.swap(sleeping_);
    }
    for (Sleeper *s : all) s->release();
    for (auto &t : workers_) t.join();
    // Every request that began gets its answer: the loops send them, however
    // many turns of theirs that takes (a large one to a slow reader), within
    // a bound. A request whose work was done, a write committed, must not
    // lose its answer to the stop.
    {
        std::unique_lock l(drainMutex_);
        draining_ = true;
        drainCv_.wait_for(l, kDrain, [this] { return answering() == 0; });
    }
    {
        std::lock_guard l(watchMutex_);
        watchStop_ = true;
    }
    watchCv_.notify_all();
    if (watch_.joinable()) watch_.join();
    // Closes every connection, idle kept-alive ones included, without waiting,
    // and the listening socket: the port is free once this returns.
    stopLoops();
}

void HttpEngine::startLoops(int port) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) throw kesta::Exception(QStringLiteral("The HTTP engine could not start on port %1").arg(port));
    for (int i = 0; i < limits_.ioThreads; ++i) {
        auto l = std::make_unique<Loop>();
        l->engine = this;
        // No listening socket of its own; it serves the connections it is
        // handed (MHD_add_connection), so the caps hold across all daemons.
        // Its own connection cap is the total, never reached before ours.
        l->daemon = MHD_start_daemon(
            MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO, 0, nullptr, nullptr,
            &HttpEngine::onAccess, this, MHD_OPTION_CONNECTION_LIMIT, unsigned(limits_.maxConnections),
            MHD_OPTION_CONNECTION_TIMEOUT, unsigned(limits_.idleSeconds),
            // Headers must fit; the body passes through in pieces of this size.
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, std::size_t(16 * 1024), MHD_OPTION_NOTIFY_COMPLETED,
            &HttpEngine::onCompleted, this, MHD_OPTION_NOTIFY_CONNECTION, &HttpEngine::onConnection, l.get(),
            MHD_OPTION_END);
        const MHD_DaemonInfo *info = l->daemon ? MHD_get_daemon_info(l->daemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
        l->poller = ::epoll_create1(EPOLL_CLOEXEC);
        l->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The daemon's descriptor, the wake and the stop are level-triggered:
        // what one wake-up leaves is reported again at the next wait.
        bool ok = info && l->poller >= 0 && l->wake >= 0;
        const std::pair<int, std::uint32_t> watched[] = {{info ? info->epoll_fd : -1, 0}, {l->wake, 1}, {stopFd_, 2}};
        for (const auto &[fd, tag] : watched) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = tag;
            ok = ok && ::epoll_ctl(l->poller, EPOLL_CTL_ADD, fd, &ev) == 0;
        }
        loops_.push_back(std::move(l));
        if (!ok) throw kesta::Exception(QStringLiteral("The HTTP engine could not start on port %1").arg(port));
        listenOn(*loops_.back(), true);
    }
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        Loop &l = *loops_[i];
        l.thread = std::thread([this, &l, i] {
            const std::string name = "http-io " + std::to_string(i);
            ::pthread_setname_np(::pthread_self(), name.c_str());
            ioLoop(l);
        });
    }
}

void HttpEngine::stopLoops() {
    ioStop_ = true;
    if (stopFd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
    }
    for (auto &l : loops_)
        if (l->thread.joinable()) l->thread.join();
    // Nothing accepts any more: the port is free.
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    for (auto &l : loops_) {
        for (Accepted &a : l->handed) {
            ::close(a.fd);
            givePlace(a.address);
        }
        l->handed.clear();
        // Closes its connections (each told to onConnection, which gives its
        // place back) and answers what was resumed with the stop.
        if (l->daemon) MHD_stop_daemon(l->daemon);
        if (l->poller >= 0) ::close(l->poller);
        if (l->wake >= 0) ::close(l->wake);
    }
    loops_.clear();
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
}

// The listening socket in this loop's wait, or out of it. EPOLLEXCLUSIVE: a
// connection wakes one waiting loop, not all of them.
void HttpEngine::listenOn(Loop &l, bool on) {
    if (l.listening == on) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u32 = 3;
    if (on ? ::epoll_ctl(l.poller, EPOLL_CTL_ADD, listenFd_, &ev) == 0
           : ::epoll_ctl(l.poller, EPOLL_CTL_DEL, listenFd_, nullptr) == 0)
        l.listening = on;
}

void HttpEngine::ioLoop(Loop &l) {
    constexpr auto kRetryAccept = std::chrono::milliseconds(100);
    epoll_event events[4];
    while (!ioStop_.load(std::memory_order_relaxed)) {
        if (closing_.load(std::memory_order_relaxed))
            listenOn(l, false);
        else if (!l.listening && Clock::now() >= l.listenAgain)
            listenOn(l, true);
        // Until the daemon's next deadline, or at once while it holds ready
        // connections it has not served yet.
        MHD_UNSIGNED_LONG_LONG left = 0;
        int ms =
            MHD_get_timeout(l.daemon, &left) == MHD_YES ? int(std::min<MHD_UNSIGNED_LONG_LONG>(left, INT_MAX)) : -1;
        if (!l.listening) ms = ms < 0 ? int(kRetryAccept.count()) : std::min(ms, int(kRetryAccept.count()));
        // Asleep only when no worker resumed a connection meanwhile (a worker
        // that sees the loop awake leaves it to find the resumption itself).
        l.sleeping.store(true);
        if (l.resumed.load()) ms = 0;
        const int n = ::epoll_wait(l.poller, events, 4, ms);
        l.sleeping.store(false);
        l.resumed.store(false);
        l.wakeSent.store(false);
        bool accept = false, woken = false;
        for (int i = 0; i < n; ++i) {
            accept = accept || events[i].data.u32 == 3;
            woken = woken || events[i].data.u32 == 1;
        }
        if (ioStop_.load(std::memory_order_relaxed)) {
            // The workers have ended: what they answered last goes out now,
            // as far as the sockets take it, before the daemon closes all.
            MHD_run(l.daemon);
            break;
        }
        if (woken) addHanded(l);
        if (accept) acceptSome(l);
        MHD_run(l.daemon);
    }
}

void HttpEngine::acceptSome(Loop &l) {
    // A batch, then the loop's own connections get their turn; what is left
    // wakes a loop again (the socket is level-triggered).
    for (int k = 0; k < 64; ++k) {
        Accepted a;
        a.peerLength = sizeof a.peer;
        a.fd = ::accept4(listenFd_, reinterpret_cast<sockaddr *>(&a.peer), &a.peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (a.fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory: the pending connections wait
                // in the queue, and this loop stops watching the socket a
                // moment, so it does not spin on it.
                listenOn(l, false);
                l.listenAgain = Clock::now() + std::chrono::milliseconds(100);
            }
            return;
        }
        a.address = addressText(reinterpret_cast<const sockaddr *>(&a.peer));
        // Past a cap the connection is closed at once, before any byte is read.
        if (!takePlace(a.address)) {
            ::close(a.fd);
            continue;
        }
        // To the loop that serves the fewest.
        Loop *to = &l;
        for (auto &other : loops_)
            if (other->load.load(std::memory_order_relaxed) < to->load.load(std::memory_order_relaxed))
                to = other.get();
        to->load.fetch_add(1, std::memory_order_relaxed);
        if (to == &l) {
            add(l, a);
            continue;
        }
        bool first;
        {
            std::lock_guard g(to->handMutex);
            first = to->handed.empty();
            to->handed.push_back(std::move(a));
        }
        if (first) wake(*to);
    }
}

void HttpEngine::wake(Loop &l) {
    const std::uint64_t one = 1;
    (void)!::write(l.wake, &one, sizeof one);
}

// Woken: connections handed over are added (resumed requests are the
// daemon's to find in MHD_run).
void HttpEngine::addHanded(Loop &l) {
    std::uint64_t count;
    (void)!::read(l.wake, &count, sizeof count);
    std::vector<Accepted> mine;
    {
        std::lock_guard g(l.handMutex);
        mine.swap(l.handed);
    }
    for (Accepted &a : mine) add(l, a);
}

// On the loop's own thread: the daemon takes the connection (and closes its
// socket in any case). If it refused it before it began (out of memory), the
// place goes back here; once begun, onConnection gives it back at the close.
void HttpEngine::add(Loop &l, Accepted &a) {
    l.startedNow = false;
    if (MHD_add_connection(l.daemon, a.fd, reinterpret_cast<const sockaddr *>(&a.peer), a.peerLength) != MHD_YES &&
        !l.startedNow) {
        l.load.fetch_sub(1, std::memory_order_relaxed);
        givePlace(a.address);
    }
}

bool HttpEngine::takePlace(const std::string &address) {
    std::lock_guard g(placesMutex_);
    if (open_ >= limits_.maxConnections) return false;
    Address &from = openFrom_[address];
    if (from.open >= limits_.maxPerAddress) return false;
    ++from.open;
    ++open_;
    return true;
}

void HttpEngine::givePlace(const std::string &address) {
    std::lock_guard g(placesMutex_);
    --open_;
    auto it = openFrom_.find(address);
    if (it != openFrom_.end() && --it->second.open <= 0) openFrom_.erase(it);
}

namespace {
// The calling worker's own state (HttpEngine::Worker).
thread_local void *t_worker = nullptr;
} // namespace

void HttpEngine::onLongWork(void *engine) {
    auto *e = static_cast<HttpEngine *>(engine);
    auto *w = static_cast<Worker *>(t_worker);
    if (!w) return;
    Sleeper *next;
    {
        std::lock_guard l(e->workMutex_);
        next = e->turnLong(*w);
    }
    if (next) next->release();
}

HttpEngine::Req *HttpEngine::takeNext() {
    Req *r = byKey_.begin()->second;
    if (++takes_ % 4 == 0) {
        Req *oldest = byAge_.front();
        if (Clock::now() - oldest->queuedAt >= std::chrono::seconds(1)) r = oldest;
    }
    byKey_.erase(r->byKey);
    byAge_.erase(r->byAge);
    return r;
}

void HttpEngine::settle(Worker &w) {
    Req *r = w.current;
    if (!w.isLong) --shortBusy_;
    w.current = nullptr;
    const Clock::time_point now = Clock::now();
    const double took = std::chrono::duration<double>(now - r->startedAt).count();
    if (Conn *c = r->conn) {
        const double prior = std::max(Cost::kUnknown, c->from ? c->from->cost.seconds : 0.0);
        c->cost.add(took, 0.5, prior);
        if (c->from) c->from->cost.add(took, 0.1, Cost::kUnknown);
    }
}

void HttpEngine::resume(Req *r) {
    MHD_Connection *c = r->mhd;
    Loop *loop = r->conn ? r->conn->loop : nullptr;
    // From here the request belongs to the engine again and may be gone.
    MHD_resume_connection(c);
    // The daemon has no wake-up of its own for it: its loop is woken here,
    // unless it is awake and will find the resumption itself.
    const auto nudge = [](Loop &l) {
        l.resumed.store(true);
        if (l.sleeping.load() && !l.wakeSent.exchange(true)) wake(l);
    };
    if (loop) {
        nudge(*loop);
    } else {
        for (auto &l : loops_) nudge(*l);
    }
}

void HttpEngine::workerLoop(Worker &self) {
    setThreadRole(ThreadRole::Worker);
    os::setLongWorkHandler(&HttpEngine::onLongWork, this);
    t_worker = &self;
    Sleeper &me = self.sleeper;
    // The request answered last: it is resumed once its time is charged, and
    // before this worker waits.
    Req *done = nullptr;
    for (;;) {
        Req *r = nullptr;
        bool stopping = false;
        {
            std::unique_lock l(workMutex_);
            if (done) settle(self);
            const auto ready = [this] { return !byAge_.empty() && (stopping_ || shortBusy_ < limits_.workers); };
            const auto over = [this] { return stopping_ && byAge_.empty(); };
            if (!ready() && !over()) {
                if (done) {
                    l.unlock();
                    resume(done);
                    done = nullptr;
                    l.lock();
                }
                while (!ready() && !over()) {
                    sleeping_.push_back(&me);
                    l.unlock();
                    me.acquire();
                    l.lock();
                }
            }
            if (ready()) {
                r = takeNext();
                ++shortBusy_;
                stopping = stopping_;
                r->startedAt = Clock::now();
                self.current = r;
                self.started = r->startedAt;
                self.isLong = false;
            }
        }
        if (done) {
            resume(done);
            done = nullptr;
        }
        if (!r) return;
        if (stopping) {
            r->res.status = 503;
            r->res.setText("The server is stopping\n", http::kTextPlain);
        } else {
            handle(r);
        }
        r->answer = toMhd(r->res);
        r->status = r->res.status;
        done = r;
    }
}

bool HttpEngine::handle(Req *r) {
    AnswerScope answer(r->req.origin);
    try {
        if (r->res.continues()) {
            // The rest of a request an I/O thread began and handed over.
            auto rest = r->res.takeContinuation();
            r->res = http::Response();
            rest(r->res);
        } else if (handler_) {
            handler_->handle(r->req, r->res);
        } else {
            r->res.status = 404;
            r->res.setText("Nothing is served here\n", http::kTextPlain);
        }
        // Only an I/O thread hands over; a worker goes on itself.
        while (r->res.continues() && threadRole() != ThreadRole::Io) {
            auto rest = r->res.takeContinuation();
            r->res = http::Response();
            rest(r->res);
        }
    } catch (const std::exception &e) {
        r->res = http::Response();
        r->res.status = 500;
        r->res.setText(kesta::messageOf(e).toStdString(), http::kTextPlain);
    } catch (...) {
        r->res = http::Response();
        r->res.status = 500;
        r->res.setText("Internal error", http::kTextPlain);
    }
    // The request's body is no longer needed while the answer waits to go out
    // (unless a worker is to go on with it); the answer's room stays counted
    // until it has gone.
    const bool answered = !r->res.continues();
    if (answered) {
        http::Body().swap(r->req.body);
        if (!r->answerCharged.bytes) r->answerCharged = answer.take();
    }
    // What the thread held for the request goes back (database connections, so
    // the pool serves every worker and none waits on an idle thread).
    if (handler_) {
        try {
            handler_->requestDone();
        } catch (const std::exception &e) {
            handler_->reportError(QStringLiteral("Giving back what a request held failed: ") + kesta::messageOf(e));
        } catch (...) {
            handler_->reportError(QStringLiteral("Giving back what a request held failed"));
        }
    }
    return answered;
}

MHD_Response *HttpEngine::toMhd(http::Response &res) {
    // The body moves into the response as it is, without a copy.
    MHD_Response *m;
    std::size_t heldSize = 0;
    bool sendOnly = false;
    for (const http::Response::Piece &p : res.pieces()) {
        heldSize += p.size;
        sendOnly = sendOnly || p.sendOnly;
    }
    if (res.holdsBytes() && (heldSize > HttpServer::kSmallBody || sendOnly)) {
        // The pieces go out one after the other, from where they are; their
        // owners keep them until the engine is done with the response.
        auto *keep = new std::vector<http::Response::Piece>(std::move(res.pieces()));
        std::vector<MHD_IoVec> parts;
        parts.reserve(keep->size());
        for (const http::Response::Piece &p : *keep)
            if (p.size) parts.push_back({p.data, p.size});
        m = MHD_create_response_from_iovec(
            parts.data(), unsigned(parts.size()),
            [](void *p) { delete static_cast<std::vector<http::Response::Piece> *>(p); }, keep);
    } else {
        std::string *body;
        if (res.holdsBytes()) {
            // Small answers are joined: the engine then sends headers and body in
            // one call, one packet, where a vector of parts costs a second send.
            body = new std::string;
            body->reserve(heldSize);
            for (const http::Response::Piece &p : res.pieces()) body->append(p.data, p.size);
            res.pieces().clear();
        } else {
            body = new std::string(std::move(res.text()));
        }
        m = MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(), [](void *p) { delete static_cast<std::string *>(p); }, body);
    }
    if (!res.contentType().empty()) MHD_add_response_header(m, "Content-Type", res.contentType().c_str());
    for (const auto &h : res.headers()) {
        if (text::sameTextAscii(h.first, "Content-Length")) continue;
        MHD_add_response_header(m, h.first.c_str(), h.second.c_str());
    }
    return m;
}

void HttpEngine::watchLoop() {
    // Requests whose headers and body are not in by their deadline are cut off,
    // and so are bodies that come in slower than the least rate or whose
    // client has gone; their connection's socket is shut so the engine closes
    // it at once.
    std::unique_lock l(watchMutex_);
    while (!watchStop_) {
        watchCv_.wait_for(l, std::chrono::milliseconds(200));
        if (watchStop_) break;
        const Clock::time_point now = limits_.clock();
        const Clock::rep limit = (now - std::chrono::seconds(limits_.requestSeconds)).time_since_epoch().count();
        {
            std::lock_guard cl(connMutex_);
            for (Conn *c : conns_) {
                if (c->fd < 0) continue;
                bool cut = !c->busy && c->since < limit;
                // A client that hung up in the middle of its body: the engine may
                // not notice until the idle time is over, while the body holds its
                // part of the budget.
                char probe;
                if (c->receiving && ::recv(c->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) cut = true;
                if (pace_->tooSlow(c->pace, c->receiving, c->bodyBytes, c->since, now)) cut = true;
                if (cut) {
                    ::shutdown(c->fd, SHUT_RDWR);
                    c->fd = -1;
                }
            }
        }
        stepAsideLong(Clock::now());
        releaseIfIdle(Clock::now());
    }
}

void HttpEngine::stepAsideLong(Clock::time_point now) {
    // A request whose work never said so (one step of SQLite that runs on
    // and on, a large file) is long all the same once it has run that long.
    std::vector<Sleeper *> wake;
    {
        std::lock_guard l(workMutex_);
        for (auto &w : workerStates_)
            if (w->current && !w->isLong && now - w->started >= limits_.longRequest)
                if (Sleeper *s = turnLong(*w)) wake.push_back(s);
    }
    for (Sleeper *s : wake) s->release();
}

void HttpEngine::releaseIfIdle(Clock::time_point now) {
    // Once the endpoint has been idle a while after requests or closed
    // connections, the allocator gives back the free memory it holds (the
    // buffers of connections that have gone, of answers sent): otherwise a
    // burst of clients leaves its high-water mark resident for good.
    if (!limits_.releaseMemoryWhenIdle || !activeSinceTrim_.load(std::memory_order_relaxed)) return;
    if (now.time_since_epoch().count() - lastActive_.load(std::memory_order_relaxed) <
        Clock::duration(std::chrono::seconds(kIdleBeforeRelease)).count())
        return;
    activeSinceTrim_.store(false, std::memory_order_relaxed);
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

void HttpEngine::onConnection(void *cls, MHD_Connection *c, void **socketCtx, MHD_ConnectionNotificationCode code) {
    auto *loop = static_cast<Loop *>(cls);
    HttpEngine *e = loop->engine;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        loop->startedNow = true;
        auto *conn = new Conn;
        conn->mhd = c;
        conn->loop = loop;
        conn->since = e->limits_.clock().time_since_epoch().count();
        if (const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
            conn->fd = i->connect_fd;
        if (const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            conn->address = addressText(i->client_addr);
        {
            // Its place was taken at accept: the record stays while it is open.
            std::lock_guard g(e->placesMutex_);
            auto it = e->openFrom_.find(conn->address);
            if (it != e->openFrom_.end()) conn->from = &it->second;
        }
        *socketCtx = conn;
        std::lock_guard l(e->connMutex_);
        e->conns_.insert(conn);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        // Called before the engine closes the socket: the watch never shuts a
        // descriptor that has been closed and handed out again.
        auto *conn = static_cast<Conn *>(*socketCtx);
        if (!conn) return;
        {
            std::lock_guard l(e->connMutex_);
            e->conns_.erase(conn);
        }
        conn->loop->load.fetch_sub(1, std::memory_order_relaxed);
        e->givePlace(conn->address);
        delete conn;
        e->noteActivity(Clock::now().time_since_epoch().count());
        *socketCtx = nullptr;
    }
}

MHD_Result HttpEngine::refuse(MHD_Connection *c, Req *r, unsigned status, const std::string &text) {
    r->refused = true;
    auto *body = new std::string(text);
    MHD_Response *m = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void *p) { delete static_cast<std::string *>(p); }, body);
    MHD_add_response_header(m, "Content-Type", http::kTextPlain);
    // The rest of the body is not read: the connection ends after the answer.
    MHD_add_response_header(m, "Connection", "close");
    const MHD_Result ok = MHD_queue_response(c, status, m);
    MHD_destroy_response(m);
    return ok;
}

// The body is in, refused or abandoned: the rate watch leaves the connection be.
void HttpEngine::bodyDone(Req *r) {
    if (r->conn) r->conn->receiving = false;
}

MHD_Result HttpEngine::begin(MHD_Connection *c, const char *url, const char *method, void **ctx) {
    auto *r = new Req;
    r->mhd = c;
    *ctx = r;
    if (const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
        r->conn = static_cast<Conn *>(i->socket_context);
    r->req.method = method;
    r->req.path = url;
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void *p, MHD_ValueKind, const char *k, const char *v) -> MHD_Result {
            static_cast<http::Request *>(p)->headers.emplace(k, v ? v : "");
            return MHD_YES;
        },
        &r->req);
    MHD_get_connection_values(
        c, MHD_GET_ARGUMENT_KIND,
        [](void *p, MHD_ValueKind, const char *k, const char *v) -> MHD_Result {
            static_cast<http::Request *>(p)->params.emplace(k, v ? v : "");
            return MHD_YES;
        },
        &r->req);

    const std::string m = method;
    r->isPost = m == "POST" || m == "PUT";
    if (r->conn) r->hold.address = r->req.origin = r->conn->address;
    if (!r->isPost && m != "GET" && m != "HEAD") return refuse(c, r, 405, "Method not allowed\n");
    // Refused here, before the body is read: a length that is missing (on a
    // POST), not a number or above the limit, and a body that cannot fit
    // beside what is held now. A body on a GET counts like any other. Nothing
    // is set aside for a declared length: bytes are charged as they arrive.
    const char *coding = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding");
    r->chunked = coding && text::findAscii(coding, "chunked") != std::string_view::npos;
    if (r->chunked) {
        if (r->conn) {
            r->conn->pace.begin(r->conn->bodyBytes, 0);
            r->conn->receiving = true;
        }
        return MHD_YES;
    }
    const char *lengthText = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    if (!lengthText) return r->isPost ? refuse(c, r, 400, "Content-Length required\n") : MHD_YES;
    std::uint64_t length = 0;
    if (!parseLength(lengthText, length)) return refuse(c, r, 400, "Malformed Content-Length\n");
    if (length > limits_.maxBody)
        return refuse(c, r, 413,
                      "Request body larger than the limit of " + std::to_string(limits_.maxBody) + " bytes\n");
    r->hold.declared = std::size_t(length);
    if (!budget_->fits(r->hold, std::size_t(length)))
        return refuse(c, r, 503, "The server is busy with other large requests; try again later\n");
    if (length > 0 && r->conn) {
        r->conn->pace.begin(r->conn->bodyBytes, length);
        r->conn->receiving = true;
    }
    return MHD_YES;
}

MHD_Result HttpEngine::onAccess(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                                const char *upload, size_t *uploadSize, void **ctx) {
    auto *e = static_cast<HttpEngine *>(cls);
    auto *r = static_cast<Req *>(*ctx);
    if (!r) return e->begin(c, url, method, ctx);
    if (r->answer) {
        // Back from a worker: the answer goes out.
        MHD_Response *m = r->answer;
        r->answer = nullptr;
        const MHD_Result ok = MHD_queue_response(c, unsigned(r->status), m);
        MHD_destroy_response(m);
        return ok;
    }
    if (r->refused) {
        *uploadSize = 0;
        return MHD_YES;
    }
    if (*uploadSize) {
        const std::size_t n = *uploadSize;
        *uploadSize = 0;
        if (r->conn) r->conn->bodyBytes += n;
        if (r->req.body.size() + n > e->limits_.maxBody) {
            e->bodyDone(r);
            return e->refuse(
                c, r, 413, "Request body larger than the limit of " + std::to_string(e->limits_.maxBody) + " bytes\n");
        }
        if (!e->budget_->grow(r->hold, r->req.body, r->req.body.size() + n)) {
            e->bodyDone(r);
            return e->refuse(c, r, 503, "The server is busy with other large requests; try again later\n");
        }
        r->req.body.append(upload, n);
        return MHD_YES;
    }
    e->bodyDone(r);
    if (r->conn) {
        // Counted on the loop's own line: only its thread changes it.
        r->answering = r->conn->loop;
        r->answering->answering.fetch_add(1, std::memory_order_relaxed);
    }
    // The whole request is in. What the handler says never blocks (answered
    // from memory) is answered here; everything else goes to a worker while
    // the connection waits, so no handler holds up the I/O.
    if (r->isPost && e->handler_ && e->handler_->neverBlocks(r->req)) {
        setThreadRole(ThreadRole::Io);
        const bool answered = e->handle(r);
        setThreadRole(ThreadRole::Other);
        if (answered) {
            MHD_Response *m = toMhd(r->res);
            const MHD_Result ok = MHD_queue_response(c, unsigned(r->res.status), m);
            MHD_destroy_response(m);
            return ok;
        }
        // It handed the rest to a worker: the request as read goes on there.
    }
    Sleeper *wakeWorker = nullptr;
    {
        std::lock_guard l(e->workMutex_);
        // Once the endpoint stops, the workers end as soon as the queue is
        // empty: a connection suspended after that would never be resumed,
        // and the engine refuses to stop with one suspended.
        if (!e->stopping_) {
            if (r->conn) r->conn->busy = true;
            MHD_suspend_connection(c);
            const Clock::time_point now = Clock::now();
            // A connection without a history of its own is taken for what its
            // address's requests have cost: a client that opens a connection
            // for each long statement gains nothing by it.
            if (Conn *conn = r->conn)
                r->key = conn->cost.or_(std::max(Cost::kUnknown, conn->from ? conn->from->cost.seconds : 0.0));
            r->queuedAt = now;
            r->byKey = e->byKey_.emplace(r->key, r);
            r->byAge = e->byAge_.insert(e->byAge_.end(), r);
            if (e->shortBusy_ < e->limits_.workers) wakeWorker = e->takeSleeper();
            r = nullptr;
        }
    }
    if (r) {
        r->res.status = 503;
        r->res.setText("The server is stopping\n", http::kTextPlain);
        MHD_Response *m = toMhd(r->res);
        const MHD_Result ok = MHD_queue_response(c, unsigned(r->res.status), m);
        MHD_destroy_response(m);
        return ok;
    }
    if (wakeWorker) wakeWorker->release();
    return MHD_YES;
}

void HttpEngine::onCompleted(void *cls, MHD_Connection *, void **ctx, MHD_RequestTerminationCode) {
    auto *e = static_cast<HttpEngine *>(cls);
    auto *r = static_cast<Req *>(*ctx);
    if (!r) return;
    e->noteActivity(Clock::now().time_since_epoch().count());
    if (r->conn) {
        r->conn->since = e->limits_.clock().time_since_epoch().count();
        r->conn->busy = false;
    }
    if (r->answer) MHD_destroy_response(r->answer);
    if (r->answering && r->answering->answering.fetch_sub(1, std::memory_order_relaxed) == 1 &&
        e->draining_.load(std::memory_order_relaxed)) {
        std::lock_guard l(e->drainMutex_);
        e->drainCv_.notify_all();
    }
    e->bodyDone(r);
    e->budget_->release(r->hold);
    releaseAnswer(r->answerCharged);
    delete r;
    *ctx = nullptr;
}

// ---- the server ------------------------------------------------------------------

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

void HttpServer::setPort(int port) {
    std::lock_guard lock(mutex_);
    port_ = port;
}

void HttpServer::setWorkerCount(int n) {
    std::lock_guard lock(mutex_);
    limits_.workers = n > 0 ? n : 1;
}

void HttpServer::setMaxRequestBody(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    limits_.maxBody = bytes;
}

void HttpServer::setTimeouts(int readSeconds, int, int keepAliveSeconds) {
    std::lock_guard lock(mutex_);
    limits_.requestSeconds = readSeconds;
    limits_.idleSeconds = keepAliveSeconds;
}

HttpServer::Limits HttpServer::limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
}

void HttpServer::setLimits(const Limits &l) {
    std::lock_guard lock(mutex_);
    limits_ = l;
}

void HttpServer::setHandler(std::shared_ptr<http::RequestHandler> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

bool HttpServer::active() const {
    std::lock_guard lock(mutex_);
    return engine_ != nullptr;
}

std::size_t HttpServer::bodyBytesInFlight() const {
    std::lock_guard lock(mutex_);
    return engine_ ? engine_->inFlight() : 0;
}

std::size_t HttpServer::bodyBytesFrom(const std::string &address) const {
    std::lock_guard lock(mutex_);
    return engine_ ? engine_->heldFrom(address) : 0;
}

int HttpServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return engine_ ? engine_->connections() : 0;
}

void HttpServer::setActive(bool on) {
    if (on)
        start();
    else
        stop();
}

void HttpServer::start() {
    std::lock_guard lock(mutex_);
    if (engine_) return;
    engine_ = std::make_unique<HttpEngine>(port_, limits_, handler_);
}

void HttpServer::stop() {
    std::unique_ptr<HttpEngine> engine;
    {
        std::lock_guard lock(mutex_);
        engine = std::move(engine_);
    }
    engine.reset();
}

} // namespace remoting
