#pragma once
// What the HTTP endpoint and the layers above it speak: a request as the
// engine has read it, the answer a handler makes, and the handler itself.
// Nothing here knows the engine (HttpServer.h) or the messages (Server.h).
#include "platform/remoting/Blocking.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace remoting {

namespace http {

// The content types the endpoint answers with.
inline constexpr char kTextPlain[] = "text/plain; charset=utf-8";
inline constexpr char kTextXml[] = "text/xml; charset=utf-8";
inline constexpr char kOctetStream[] = "application/octet-stream";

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
    bool operator==(const BodyAllocator<U> &) const {
        return true;
    }
};
using Body = std::basic_string<char, std::char_traits<char>, BodyAllocator<char>>;

// One request as the engine has read it, its body whole.
struct Request {
    std::string method; // "GET", "POST"...
    std::string path;   // without the query
    std::string origin; // the client's address ("127.0.0.1", "::1")
    Headers headers;
    std::multimap<std::string, std::string> params; // the query's arguments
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

} // namespace remoting
