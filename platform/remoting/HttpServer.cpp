#include "platform/remoting/HttpServer.h"

#include "platform/Exception.h"
#include "platform/remoting/AnswerBudget.h"
#include "platform/remoting/BodyBudget.h"

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <malloc.h>
#include <deque>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unordered_map>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace remoting {

namespace {

using Clock = std::chrono::steady_clock;

int cores() { return std::max(1, int(std::thread::hardware_concurrency())); }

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

bool containsNoCase(const char *hay, const char *needle) {
    if (!hay) return false;
    const std::string h = QString::fromLatin1(hay).toLower().toStdString();
    return h.find(needle) != std::string::npos;
}

// libmicrohttpd 0.9.75 with epoll and a pool of I/O threads: stopping races an
// I/O thread that takes the listening socket out of its epoll set at the same
// moment, and the loser's removal fails with ENOENT, which the engine treats as
// fatal. The socket is out of the set either way, so that one failure is let
// pass (should the engine be run on epoll again); every other fatal error of
// the engine still ends the process.
void onEnginePanic(void *, const char *file, unsigned int line, const char *reason) {
    if (reason && std::strstr(reason, "remove listen FD from epoll set")) return;
    std::fprintf(stderr, "Fatal error in GNU libmicrohttpd %s:%u: %s\n", file ? file : "", line, reason ? reason : "");
    std::abort();
}

} // namespace

namespace http {

bool NoCaseLess::operator()(const std::string &a, const std::string &b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

std::string Request::header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

void Response::setText(std::string body, std::string contentType) {
    text_ = std::move(body);
    contentType_ = std::move(contentType);
    pieces_.clear();
    held_ = false;
}

void Response::setBytes(QByteArray head, QByteArray bytes, std::string contentType) {
    std::vector<Piece> pieces;
    for (QByteArray *b : {&head, &bytes}) {
        if (b->isEmpty()) continue;
        auto owner = std::make_shared<const QByteArray>(std::move(*b));
        pieces.push_back({owner->constData(), std::size_t(owner->size()), owner, false});
    }
    setPieces(std::move(pieces), std::move(contentType));
}

void Response::setPieces(std::vector<Piece> pieces, std::string contentType) {
    pieces_ = std::move(pieces);
    contentType_ = std::move(contentType);
    text_.clear();
    held_ = true;
}

} // namespace http

// ---- the engine ------------------------------------------------------------------

// One activation: the libmicrohttpd daemon, the workers that run handlers and
// the watch that ends requests past their deadline.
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
    // One TCP connection, known from accept to close.
    struct Conn {
        MHD_Connection *mhd = nullptr;
        int fd = -1;
        std::string address;                // the client's
        std::atomic<Clock::rep> since{0};   // connected, or last answer sent
        std::atomic<bool> busy{false};      // a handler runs or its answer is on the way
        std::atomic<bool> receiving{false}; // a request's body is on its way in
        std::atomic<std::uint64_t> bodyBytes{0};   // body bytes received, in all
        // The watch's last look at a body's progress (the watch alone uses it).
        BodyBudget::Pace::Mark pace;
    };
    // One request, from its headers to its answer.
    struct Req {
        MHD_Connection *mhd = nullptr;
        Conn *conn = nullptr;
        http::Request req;
        http::Response res;
        bool isPost = false;
        bool refused = false;
        bool chunked = false;
        BodyBudget::Hold hold;         // what its body holds of the budget
        std::size_t answerCharged = 0;    // of the answers' bounds, until the answer has gone
        MHD_Response *answer = nullptr;
        int status = 0;
    };

    static MHD_Result onAccess(void *cls, MHD_Connection *c, const char *url, const char *method,
                               const char *version, const char *upload, size_t *uploadSize, void **ctx);
    static void onCompleted(void *cls, MHD_Connection *c, void **ctx, MHD_RequestTerminationCode);
    static void onConnection(void *cls, MHD_Connection *c, void **socketCtx, MHD_ConnectionNotificationCode code);

    MHD_Result begin(MHD_Connection *c, const char *url, const char *method, void **ctx);
    MHD_Result refuse(MHD_Connection *c, Req *r, unsigned status, const std::string &text);
    void bodyDone(Req *r);
    // Runs the handler on a worker, or on the I/O thread for a request that
    // never blocks; false when, there, it asked for a worker after all.
    bool handle(Req *r);
    static MHD_Response *toMhd(http::Response &res);

    void workerLoop();
    void watchLoop();
    void releaseIfIdle(Clock::time_point now);
    static constexpr int kIdleBeforeRelease = 2;   // seconds

    HttpServer::Limits limits_;
    std::shared_ptr<http::RequestHandler> handler_;
    MHD_Daemon *daemon_ = nullptr;
    std::unique_ptr<BodyBudget> budget_;
    std::unique_ptr<BodyBudget::Pace> pace_;

    mutable std::mutex connMutex_;
    std::unordered_set<Conn *> conns_;

    std::mutex workMutex_;
    std::condition_variable workCv_;
    std::deque<Req *> queue_;
    std::atomic<int> sleepers_{0};   // workers waiting on workCv_
    bool stopping_ = false;
    std::vector<std::thread> workers_;

    std::mutex watchMutex_;
    std::condition_variable watchCv_;
    bool watchStop_ = false;
    std::thread watch_;

    // The last request answered or connection closed, and whether any came
    // since the allocator was last told to give back what it holds free.
    std::atomic<Clock::rep> lastActive_{0};
    std::atomic<bool> activeSinceTrim_{false};
    void noteActivity(Clock::rep now) {
        lastActive_.store(now, std::memory_order_relaxed);
        if (!activeSinceTrim_.load(std::memory_order_relaxed)) activeSinceTrim_.store(true, std::memory_order_relaxed);
    }
};

HttpEngine::HttpEngine(int port, const HttpServer::Limits &limits, std::shared_ptr<http::RequestHandler> handler)
    : limits_(limits), handler_(std::move(handler)) {
    if (limits_.ioThreads <= 0) limits_.ioThreads = cores();
    if (limits_.workers <= 0) limits_.workers = 2 * cores();
    const int allowed = connectionsTheDescriptorsAllow();
    if (limits_.maxConnections <= 0) limits_.maxConnections = std::min(10000, allowed);
    limits_.maxConnections = std::min(limits_.maxConnections, allowed);
    limits_.maxPerAddress = std::max(1, limits_.maxPerAddress);
    limits_.requestSeconds = std::max(1, limits_.requestSeconds);
    limits_.idleSeconds = std::max(1, limits_.idleSeconds);
    budget_ = std::make_unique<BodyBudget>(limits_);
    pace_ = std::make_unique<BodyBudget::Pace>(limits_);

    auto bindError = [port] {
        return kesta::Exception(
                   QStringLiteral("Could not bind socket. Address and port are already in use or not available: %1").arg(port),
                   QStringLiteral("EIdCouldNotBindSocket"))
            .forOperator(QStringLiteral("无法在端口 %1 上启动服务：端口已被占用或不可用").arg(port));
    };
    if (port <= 0 || port > 65535) throw bindError();

    static std::once_flag panicHandler;
    std::call_once(panicHandler, [] { MHD_set_panic_func(&onEnginePanic, nullptr); });

    for (int i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { workerLoop(); });

    // poll(), not epoll: libmicrohttpd 0.9.75's epoll loop, with many kept-alive
    // connections of one I/O thread asking at the same moment, now and then
    // leaves a whole wake-up's worth of requests unread (their readiness is
    // reported once, on the edge, and lost), until the clients give up. poll()
    // reports readiness for as long as it lasts, and costs little at the
    // thousand or so connections each I/O thread serves.
    unsigned flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC | MHD_USE_TURBO;
    // The engine binds with SO_REUSEADDR only (a second server on a taken port
    // fails here instead of sharing it unnoticed) and listens with the longest
    // queue the system allows, so a burst of clients connecting at once fits.
    daemon_ = MHD_start_daemon(
        flags, quint16(port), nullptr, nullptr, &HttpEngine::onAccess, this,
        MHD_OPTION_LISTEN_BACKLOG_SIZE, unsigned(SOMAXCONN),
        MHD_OPTION_THREAD_POOL_SIZE, unsigned(limits_.ioThreads),
        MHD_OPTION_CONNECTION_LIMIT, unsigned(limits_.maxConnections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(limits_.maxPerAddress),
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(limits_.idleSeconds),
        // Headers must fit; the body passes through in pieces of this size.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, std::size_t(16 * 1024),
        MHD_OPTION_NOTIFY_COMPLETED, &HttpEngine::onCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &HttpEngine::onConnection, this,
        MHD_OPTION_END);
    if (!daemon_) {
        {
            std::lock_guard l(workMutex_);
            stopping_ = true;
        }
        workCv_.notify_all();
        for (auto &t : workers_) t.join();
        throw bindError();
    }
    watch_ = std::thread([this] { watchLoop(); });
}

HttpEngine::~HttpEngine() {
    // The listening socket stays with the engine until it stops: quiescing it
    // first races the I/O threads of the pool (on epoll they take it out of
    // their sets themselves, and the engine aborts when the loser finds it
    // gone). Requests that arrive meanwhile get 503 (see onAccess).
    {
        std::lock_guard l(watchMutex_);
        watchStop_ = true;
    }
    watchCv_.notify_all();
    if (watch_.joinable()) watch_.join();
    // Handlers running finish; requests still waiting for a worker are answered
    // 503. Every connection is then resumed, as the engine needs before it stops.
    {
        std::lock_guard l(workMutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    for (auto &t : workers_) t.join();
    // Closes every connection, idle kept-alive ones included, without waiting.
    MHD_stop_daemon(daemon_);
}

void HttpEngine::workerLoop() {
    setThreadRole(ThreadRole::Worker);
    for (;;) {
        Req *r = nullptr;
        bool stopping;
        {
            std::unique_lock l(workMutex_);
            if (queue_.empty() && !stopping_) {
                ++sleepers_;
                workCv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
                --sleepers_;
            }
            if (queue_.empty()) return;
            r = queue_.front();
            queue_.pop_front();
            stopping = stopping_;
        }
        if (stopping) {
            r->res.status = 503;
            r->res.setText("The server is stopping\n", "text/plain; charset=utf-8");
        } else {
            handle(r);
        }
        r->answer = toMhd(r->res);
        r->status = r->res.status;
        MHD_Connection *c = r->mhd;
        // From here the request belongs to the engine again and may be gone.
        MHD_resume_connection(c);
    }
}

bool HttpEngine::handle(Req *r) {
    bool answered = true;
    AnswerScope answer;
    try {
        if (handler_) {
            handler_->handle(r->req, r->res);
        } else {
            r->res.status = 404;
            r->res.setText("Nothing is served here\n", "text/plain; charset=utf-8");
        }
    } catch (const MustBlock &) {
        r->res = http::Response();
        if (threadRole() == ThreadRole::Io) {
            answered = false;
        } else {
            r->res.status = 500;
            r->res.setText("Internal error", "text/plain; charset=utf-8");
        }
    } catch (const std::exception &e) {
        r->res = http::Response();
        r->res.status = 500;
        r->res.setText(kesta::messageOf(e).toStdString(), "text/plain; charset=utf-8");
    } catch (...) {
        r->res = http::Response();
        r->res.status = 500;
        r->res.setText("Internal error", "text/plain; charset=utf-8");
    }
    // The request's body is no longer needed while the answer waits to go out
    // (unless a worker is to run it again); the answer's room stays counted
    // until it has gone.
    if (answered) {
        http::Body().swap(r->req.body);
        r->answerCharged += answer.take();
    }
    // What the thread held for the request goes back (database connections, so
    // the pool serves every worker and none waits on an idle thread).
    if (handler_) {
        try {
            handler_->requestDone();
        } catch (...) {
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
        m = MHD_create_response_from_iovec(parts.data(), unsigned(parts.size()),
                                           [](void *p) { delete static_cast<std::vector<http::Response::Piece> *>(p); },
                                           keep);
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
        if (QByteArrayView(h.first.c_str()).compare("Content-Length", Qt::CaseInsensitive) == 0) continue;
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
        const Clock::time_point now = Clock::now();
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
        releaseIfIdle(now);
    }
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
    auto *e = static_cast<HttpEngine *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto *conn = new Conn;
        conn->mhd = c;
        conn->since = Clock::now().time_since_epoch().count();
        if (const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
            conn->fd = i->connect_fd;
        if (const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            conn->address = addressText(i->client_addr);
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
    MHD_add_response_header(m, "Content-Type", "text/plain; charset=utf-8");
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
    r->chunked = containsNoCase(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding"), "chunked");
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
        return refuse(c, r, 413, "Request body larger than the limit of " + std::to_string(limits_.maxBody) +
                                     " bytes\n");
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
            return e->refuse(c, r, 413, "Request body larger than the limit of " +
                                            std::to_string(e->limits_.maxBody) + " bytes\n");
        }
        if (!e->budget_->grow(r->hold, r->req.body, r->req.body.size() + n)) {
            e->bodyDone(r);
            return e->refuse(c, r, 503, "The server is busy with other large requests; try again later\n");
        }
        r->req.body.append(upload, n);
        return MHD_YES;
    }
    e->bodyDone(r);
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
        // It found it must block after all: a worker runs it again.
    }
    {
        std::lock_guard l(e->workMutex_);
        // Once the endpoint stops, the workers end as soon as the queue is
        // empty: a connection suspended after that would never be resumed,
        // and the engine refuses to stop with one suspended.
        if (!e->stopping_) {
            if (r->conn) r->conn->busy = true;
            MHD_suspend_connection(c);
            e->queue_.push_back(r);
            r = nullptr;
        }
    }
    if (r) {
        r->res.status = 503;
        r->res.setText("The server is stopping\n", "text/plain; charset=utf-8");
        MHD_Response *m = toMhd(r->res);
        const MHD_Result ok = MHD_queue_response(c, unsigned(r->res.status), m);
        MHD_destroy_response(m);
        return ok;
    }
    if (e->sleepers_.load() > 0) e->workCv_.notify_one();
    return MHD_YES;
}

void HttpEngine::onCompleted(void *cls, MHD_Connection *, void **ctx, MHD_RequestTerminationCode) {
    auto *e = static_cast<HttpEngine *>(cls);
    auto *r = static_cast<Req *>(*ctx);
    if (!r) return;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    e->noteActivity(now);
    if (r->conn) {
        r->conn->since = now;
        r->conn->busy = false;
    }
    if (r->answer) MHD_destroy_response(r->answer);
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
