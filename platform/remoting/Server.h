#pragma once
// The remoting server: the HTTP endpoint with its paths (the binary and SOAP
// dispatchers, the service definition on GET, the client-access policies) and
// the class factories behind them. Paths are matched without regard to case
// ("/BIN" reaches "Bin").
#include "platform/remoting/HttpServer.h"
#include "platform/remoting/Message.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace remoting {

class LibraryModel;
class NeverBlockingOperations;

// One HTTP exchange handled by a message format: request bytes in, response
// bytes and status out. Used by the endpoint, the fuzzers and the benchmarks.
struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType;
};
// origin: the client's network address, when the request came over the network.
Reply HandleBinRequest(const QByteArray &body, const std::string &origin = {});
// SOAP carries no interface name: the request is one of the model's first service.
Reply HandleSoapRequest(const QByteArray &body, const LibraryModel &model, const std::string &origin = {});

class TROServer {
public:
    using Handler = std::function<void(const http::Request &, http::Response &)>;

    // One path of the endpoint and what answers there.
    struct Dispatcher {
        QString name; // "BINMessage", "ROSOAPMessage1"
        QString path; // "Bin", "SOAP"
        bool enabled = true;
        Handler post; // POST on the path
        Handler get;  // GET on the path (service description, WSDL); may be empty
        // True for a POST answered from memory, never blocking or waiting: it
        // is handled on the I/O thread. May be empty: every request goes to a worker.
        std::function<bool(const http::Request &)> neverBlocks;
    };

    TROServer();
    ~TROServer();
    TROServer(const TROServer &) = delete;
    TROServer &operator=(const TROServer &) = delete;

    HttpServer &Http() { return http_; }
    // The RODL document: answered on GET of the binary path, and the source of
    // the WSDL and of the library and service the SOAP path serves.
    void setServiceDefinition(const QByteArray &rodl);

    // The paths below are read at each activation. A binary or SOAP request
    // runs on the I/O thread when its service's invoker declares the operation
    // never blocking (as the services registered at the activation declare).
    void addBinDispatcher(const QString &path = QStringLiteral("Bin"),
                          const QString &name = QStringLiteral("BINMessage"));
    // A SOAP path serves one library: the server's own, or the one `rodl`
    // defines (SOAP names no interface, so each library has a path of its
    // own). GET answers the WSDL, addressed as the client reached us; on the
    // path of a library of its own, GET with "?rodl" answers its definition.
    void addSoapDispatcher(const QString &path = QStringLiteral("SOAP"),
                           const QString &name = QStringLiteral("SOAPMessage"), const QByteArray &rodl = {});
    void addDispatcher(Dispatcher d);

    // Runs on the thread that handled a request once its answer is made: the
    // layer above gives back what the thread held for it (its database
    // connections). Read at each activation.
    void setRequestDone(std::function<void()> done);
    // Where failures that reach no client go (giving back what a request
    // held). Read at each activation.
    void setErrorLog(std::function<void(const QString &)> log);

    void setPort(int port) { http_.setPort(port); }
    int port() const { return http_.port(); }
    bool Active() const { return http_.active(); }
    void setActive(bool on);

private:
    struct Library;
    HttpServer http_;
    QByteArray rodl_;
    std::shared_ptr<const Library> library_;
    std::vector<Dispatcher> dispatchers_;
    std::function<void()> requestDone_;
    std::function<void(const QString &)> errorLog_;
    std::shared_ptr<const NeverBlockingOperations> neverBlocking_;
};

} // namespace remoting
