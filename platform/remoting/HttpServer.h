#pragma once
// The HTTP endpoint's engine: a port, one request handler (http::RequestHandler,
// over the engine's own Request and Response), and an active state that can be
// switched at any time. It knows no paths and no messages: the layer above
// routes (remoting::TROServer).
//
// Connections are served by an event-driven engine (libmicrohttpd on epoll,
// one I/O loop per CPU the process may run on), so an idle or slow connection
// costs no thread, and a waiting one costs a request nothing. Handlers run on
// a bounded pool of workers, taken only while a request is being handled.
// Every request is bounded: in size, in the time its headers and body may
// take, and by a budget on the bytes of all bodies in flight.
#include "platform/remoting/HttpTypes.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace remoting {

class HttpEngine;

class HttpServer {
public:
    // What one activation may take. Zero for a count means "from the machine".
    struct Limits {
        int ioThreads = 0; // I/O loops; 0: one per usable CPU (os::usableCpus)
        int workers = 0;   // handlers at once; 0: two per usable CPU
        // Threads beyond those for requests whose work turned long
        // (os::workTurnedLong): such a request steps aside from the workers
        // kept for short ones while it runs. Below 0: half the workers, as
        // many as the database's long-running share has places by default.
        int longWorkers = -1;
        // A request whose handler has run this long counts as long even when
        // its work never said so.
        std::chrono::milliseconds longRequest{1000};
        std::size_t maxBody = 64u * 1024 * 1024; // one request's body
        // Bytes of request bodies held at once across all requests, charged as
        // they arrive (a declared length reserves nothing). A request whose
        // declared length does not fit beside what is held now gets 503 at
        // once; one whose bytes would pass the budget as they come gets 503 then.
        std::size_t bodyBudget = 512u * 1024 * 1024;
        // The end of the budget only bodies of at most kSmallBody may use;
        // 0: an eighth of the budget (BodyBudget.h).
        std::size_t bodyReserve = 0;
        // The part of the rest the large bodies from one client address may
        // hold; 0: a sixteenth of the budget.
        std::size_t bodyBudgetPerAddress = 0;
        // A body that arrives slower than this (bytes per second, measured over
        // a window of bodyRateWindowSeconds), or too slowly to be in by its
        // deadline, is dropped with its connection.
        std::size_t minBodyRate = 1024;
        int bodyRateWindowSeconds = 5;
        int maxConnections = 0;  // in all; 0: 10,000 or what the descriptor limit allows
        int maxPerAddress = 256; // from one client address
        int requestSeconds = 30; // a request's headers and body, from its first byte
        int idleSeconds = 5;     // a kept-alive connection without traffic
        // Two seconds after the last request or closed connection, the
        // allocator gives the free memory it holds back to the system.
        bool releaseMemoryWhenIdle = true;
        // The clock requests' deadlines and bodies' pace are counted on; tests
        // set one they move themselves.
        std::chrono::steady_clock::time_point (*clock)() = &std::chrono::steady_clock::now;
    };
    static constexpr std::size_t kSmallBody = 64 * 1024;

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const;
    void setPort(int port); // takes effect at the next activation

    // The settings below take effect at the next activation.
    void setWorkerCount(int n); // threads that run handlers
    void setMaxRequestBody(std::size_t bytes);
    // Read: the deadline of a request's headers and body. Write: unused, a
    // stalled response ends with the idle time. Keep-alive: the idle time.
    void setTimeouts(int readSeconds, int writeSeconds, int keepAliveSeconds);
    Limits limits() const;
    void setLimits(const Limits &l);

    // The handler of every request; read at each activation.
    void setHandler(std::shared_ptr<http::RequestHandler> handler);

    bool active() const;
    // Binds and starts serving, or stops. Binding a port that is taken raises
    // at once; the server then stays inactive. Stopping waits for handlers
    // running, not for idle connections.
    void setActive(bool on);

    // Bytes of request bodies held right now (for tests and the console):
    // the room the bodies' buffers take, in all, and from one address
    // ("127.0.0.1", "::1") by its large bodies and its small ones inside the
    // reserve.
    std::size_t bodyBytesInFlight() const;
    std::size_t bodyBytesFrom(const std::string &address) const;
    // Connections open right now.
    int connectionCount() const;

private:
    void start();
    void stop();

    mutable std::mutex mutex_; // guards the fields below against concurrent setActive
    int port_ = 0;             // none yet: activation refuses it
    Limits limits_;
    std::shared_ptr<http::RequestHandler> handler_;
    std::unique_ptr<HttpEngine> engine_;
};

} // namespace remoting
