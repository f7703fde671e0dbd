#pragma once
// The HTTP endpoint that hosts the remote service: a port, a set of message
// dispatchers each on its own path, and an active state that can be switched at
// any time. Paths are matched without regard to case ("/BIN" reaches "Bin").
//
// Connections are served by an event-driven engine (libmicrohttpd on epoll,
// about one I/O thread per core), so an idle or slow connection costs no
// thread. Handlers run on a bounded pool of workers, taken only while a request
// is being handled. Every request is bounded: in size, in the time its headers
// and body may take, and by a budget on the bytes of all bodies in flight.
#include <QByteArray>
#include <QString>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace remoting {

class HttpEngine;

class HttpServer {
public:
    // A handler gets the raw request and fills the response; it runs on a worker thread.
    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;

    struct Dispatcher {
        QString name;          // "BINMessage", "ROSOAPMessage1"
        QString path;          // "Bin", "SOAP"
        bool enabled = true;
        Handler post;          // POST on the path
        Handler get;           // GET on the path (service description, WSDL); may be empty
        // True for a POST whose handling neither blocks nor waits (answered from
        // memory): it runs on the I/O thread and skips the hand-over to a
        // worker. May be empty: every request goes to a worker.
        std::function<bool(const httplib::Request &)> quick;
    };

    // What one activation may take. Zero for a count means "from the machine".
    struct Limits {
        int ioThreads = 0;                        // event threads; 0: one per core
        int workers = 0;                          // handlers at once; 0: two per core
        std::size_t maxBody = 64u * 1024 * 1024;  // one request's body
        // Bytes of request bodies held at once across all requests, charged as
        // they arrive (a declared length reserves nothing). A request whose
        // declared length does not fit beside what is held now gets 503 at
        // once; one whose bytes would pass the budget as they come gets 503 then.
        std::size_t bodyBudget = 512u * 1024 * 1024;
        // The part of the budget the bodies from one client address may hold;
        // 0: a quarter of the budget. A body of at most kSmallBody in all is
        // held to the budget only.
        std::size_t bodyBudgetPerAddress = 0;
        // A body that arrives slower than this (bytes per second, measured over
        // a window of bodyRateWindowSeconds) is dropped with its connection.
        std::size_t minBodyRate = 1024;
        int bodyRateWindowSeconds = 5;
        int maxConnections = 0;                   // in all; 0: 10,000 or what the descriptor limit allows
        int maxPerAddress = 256;                  // from one client address
        int requestSeconds = 30;                  // a request's headers and body, from its first byte
        int idleSeconds = 5;                      // a kept-alive connection without traffic
    };
    static constexpr std::size_t kSmallBody = 64 * 1024;

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const;
    void setPort(int port);                // takes effect at the next activation

    // The settings below take effect at the next activation.
    void setWorkerCount(int n);            // threads that run handlers
    void setMaxRequestBody(std::size_t bytes);
    // Read: the deadline of a request's headers and body. Write: unused, a
    // stalled response ends with the idle time. Keep-alive: the idle time.
    void setTimeouts(int readSeconds, int writeSeconds, int keepAliveSeconds);
    Limits limits() const;
    void setLimits(const Limits &l);

    // Dispatchers are read at each activation.
    void addDispatcher(Dispatcher d);
    std::vector<Dispatcher> dispatchers() const;

    bool active() const;
    // Binds and starts serving, or stops. Binding a port that is taken raises
    // at once; the server then stays inactive. Stopping waits for handlers
    // running, not for idle connections.
    void setActive(bool on);

    // Bytes of request bodies held right now (for tests and the console):
    // the room the bodies' buffers take, in all and from one address
    // ("127.0.0.1", "::1").
    std::size_t bodyBytesInFlight() const;
    std::size_t bodyBytesFrom(const std::string &address) const;
    // Connections open right now.
    int connectionCount() const;

    // Sets a response's body to bytes without copying them: the engine sends
    // from the array itself.
    // With a head, the body sent is head followed by bytes, still uncopied.
    static void setBody(httplib::Response &res, const QByteArray &head, const QByteArray &bytes,
                        const std::string &contentType);
    struct HeldBody {
        QByteArray head, bytes;
        bool operator()(std::size_t offset, std::size_t length, httplib::DataSink &sink) const {
            const std::size_t h = std::size_t(head.size());
            if (offset < h) {
                const std::size_t n = std::min(length, h - offset);
                if (!sink.write(head.constData() + offset, n)) return false;
                offset += n;
                length -= n;
            }
            return length == 0 || sink.write(bytes.constData() + (offset - h), length);
        }
    };

    // Answer to the client-access-policy files of browser plug-in clients.
    static const char *clientAccessPolicy();
    static const char *crossDomainPolicy();

    // The enabled dispatcher of the request's path, or null.
    static const Dispatcher *find(const std::vector<Dispatcher> &ds, const httplib::Request &req);
    // Routes one request to the dispatchers (used by the engine's workers).
    static void route(const std::vector<Dispatcher> &ds, const httplib::Request &req, httplib::Response &res,
                      bool isPost);

private:
    void start();
    void stop();

    mutable std::mutex mutex_;   // guards the fields below against concurrent setActive
    int port_ = 8099;
    Limits limits_;
    std::vector<Dispatcher> dispatchers_;
    std::unique_ptr<HttpEngine> engine_;
};

} // namespace remoting
