#pragma once
// The remoting server: the HTTP endpoint with the binary and SOAP dispatchers,
// the service definition on GET, and the class factories behind them.
#include "platform/remoting/HttpServer.h"
#include "platform/remoting/Message.h"

#include <QByteArray>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

namespace remoting {

class LibraryModel;

// One HTTP exchange handled by a message format: request bytes in, response
// bytes and status out. Used by the endpoint, the fuzzers and the benchmarks.
struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType;
    QByteArray head;   // endpoint only: sent before body (empty for the public helpers)
};
Reply HandleBinRequest(const QByteArray &body);
Reply HandleSoapRequest(const QByteArray &body, const LibraryModel *model);

class TROServer {
public:
    TROServer();
    ~TROServer();

    HttpServer &Http() { return http_; }
    // The RODL document: answered on GET of the binary path, and the source of the WSDL.
    void setServiceDefinition(const QByteArray &rodl);
    const QByteArray &serviceDefinition() const { return rodl_; }

    void addBinDispatcher(const QString &path = QStringLiteral("Bin"), const QString &name = QStringLiteral("BINMessage"));
    void addSoapDispatcher(const QString &path = QStringLiteral("SOAP"),
                           const QString &name = QStringLiteral("SOAPMessage"));

    // Operations answered from memory, never blocking or waiting (by default
    // Sum and GetServerTime): they are answered on the engine's I/O thread
    // instead of a worker. Set before the server is activated.
    void setQuickOperations(const QStringList &names);
    bool isQuick(const QString &operation) const;

    void setPort(int port) { http_.setPort(port); }
    int port() const { return http_.port(); }
    bool Active() const { return http_.active(); }
    void setActive(bool on) { http_.setActive(on); }

private:
    HttpServer http_;
    QByteArray rodl_;
    std::shared_ptr<LibraryModel> model_;
    QSet<QString> quick_;
};

} // namespace remoting
