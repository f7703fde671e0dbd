#pragma once
// The HTTP endpoint's engine: a port, one request handler (http::RequestHandler,
// over the engine's own Request and Response), and an active state that can be
// switched at any time. It knows no paths and no messages: the layer above
// routes (remoting::TROServer).
//
// Connections are served by an event-driven engine (libmicrohttpd on epoll,
// one I/O loop per CPU the process may run on), so an idle or slow connection
// costs no thread, and a waiting one costs a request nothing. Handlers run on a bounded pool of workers, taken only while a request
// is being handled. Every request is bounded: in size, in the time its headers
// and body may take, and by a budget on the bytes of all bodies in flight.
#include "platform/remoting/Blocking.h"

#include <QByteArray>

#include <cstddef>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace remoting {

namespace http {

// Header names compare without regard to case.
struct NoCaseLess {
    bool operator()(const std::string &a, const std::string &b) const;
};
using Headers = std::multimap<std::string, std::string, NoCaseLess>;

// Where request bodies live. One of 64 KiB or more takes pages of its own:
// when it goes they are kept for the next body of their size, within the part
// the body budget sets aside for that (BodyBudget.h), or go back to the system
// at once. What the budget counts is then what the bodies hold resident, and
// nothing stays behind in the allocator's free lists (many bodies of many
// sizes coming and going would otherwise leave the process far larger than
// the budget).
void *allocateBody(std::size_t bytes);
void freeBody(void *p, std::size_t bytes);
template <class T>
struct BodyAllocator {
    using value_type = T;
    BodyAllocator() = default;
    template <class U>
    BodyAllocator(const BodyAllocator<U> &) {}
    T *allocate(std::size_t n) { return static_cast<T *>(allocateBody(n * sizeof(T))); }
    void deallocate(T *p, std::size_t n) { freeBody(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const BodyAllocator<U> &) const { return true; }
};
using Body = std::basic_string<char, std::char_traits<char>, BodyAllocator<char>>;

// One request as the engine has read it, its body whole.
struct Request {
    std::string method;                               // "GET", "POST"...
    std::string path;                                 // without the query
    std::string origin;                               // the client's address ("127.0.0.1", "::1")
    Headers headers;
    std::multimap<std::string, std::string> params;   // the query's arguments
    Body body;

    // The first value of a header; empty when there is none.
    std::string header(const std::string &name) const;
    bool hasParam(const std::string &name) const { return params.count(name) > 0; }
};

// The answer to a request: a status, headers and a body. The body is text of
// its own, or pieces of bytes held elsewhere (a head, the bytes of a message,
// the mapped pages of a file), which the engine sends one after the other from
// where they are, without joining or copying them.
class Response {
public:
    // Bytes kept alive by their owner until they are sent.
    struct Piece {
        const char *data = nullptr;
        std::size_t size = 0;
        std::shared_ptr<const void> owner;
        // Bytes only the system may read (a file's mapped pages, which another
        // program truncating the file would turn into a fault in the process):
        // never copied, never joined with others.
        bool sendOnly = false;
    };

    int status = 200;

    void setText(std::string body, std::string contentType);
    void setBytes(QByteArray head, QByteArray bytes, std::string contentType);
    void setBytes(QByteArray bytes, std::string contentType) { setBytes({}, std::move(bytes), std::move(contentType)); }
    void setPieces(std::vector<Piece> pieces, std::string contentType);

    const std::vector<std::pair<std::string, std::string>> &headers() const { return headers_; }
    const std::string &contentType() const { return contentType_; }
    bool holdsBytes() const { return held_; }
    std::string &text() { return text_; }
    std::vector<Piece> &pieces() { return pieces_; }

    // Set by a handler on an I/O thread that learns, once it has read the
    // request, that the rest may block: a worker then calls rest with a fresh
    // response in place of the handler, the request (its body included) as it
    // was. What the handler read it passes on in rest.
    void continueOnWorker(std::function<void(Response &)> rest) { rest_ = std::move(rest); }
    bool continues() const { return bool(rest_); }
    std::function<void(Response &)> takeContinuation() { return std::move(rest_); }

private:
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string contentType_;
    std::string text_;
    std::vector<Piece> pieces_;
    bool held_ = false;
    std::function<void(Response &)> rest_;
};

// What the endpoint hands its requests to.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // Answers one request; runs on a worker, or on the I/O thread that read
    // the request when neverBlocks() said so (threadRole() tells which). On
    // the I/O thread it may hand the rest to a worker before it has changed
    // anything (Response::continueOnWorker).
    virtual void handle(const Request &req, Response &res) = 0;
    // Whether a request with a body is answered from memory, never blocking
    // or waiting: it is then handled on the I/O thread, without the hand-over
    // to a worker. Called on the I/O thread once the body is in.
    virtual bool neverBlocks(const Request &) const { return false; }
    // Called on the thread that handled a request once its answer is made:
    // the layer above gives back what the thread held for the request.
    virtual void requestDone() {}
    // A failure the engine cannot answer to anybody (requestDone raised).
    virtual void reportError(const QString &) {}
};

} // namespace http

class HttpEngine;

class HttpServer {
public:
    // What one activation may take. Zero for a count means "from the machine".
    struct Limits {
        int ioThreads = 0;                        // I/O loops; 0: one per usable CPU (os::usableCpus)
        int workers = 0;                          // handlers at once; 0: two per usable CPU
        std::size_t maxBody = 64u * 1024 * 1024;  // one request's body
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
        int maxConnections = 0;                   // in all; 0: 10,000 or what the descriptor limit allows
        int maxPerAddress = 256;                  // from one client address
        int requestSeconds = 30;                  // a request's headers and body, from its first byte
        int idleSeconds = 5;                      // a kept-alive connection without traffic
        // Two seconds after the last request or closed connection, the
        // allocator gives the free memory it holds back to the system.
        bool releaseMemoryWhenIdle = true;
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

    mutable std::mutex mutex_;   // guards the fields below against concurrent setActive
    int port_ = 0;   // none yet: activation refuses it
    Limits limits_;
    std::shared_ptr<http::RequestHandler> handler_;
    std::unique_ptr<HttpEngine> engine_;
};

} // namespace remoting
