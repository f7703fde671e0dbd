#include "server/service/AppServerService.h"

#include "platform/remoting/Rodl.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/SoapMessage.h"
#include "server/service/AppServerLibrary_Intf.h"

#include <QRegularExpression>

#include <memory>

namespace norvex {

void AddAppServerSoapDispatcher(remoting::TROServer &server, const QString &path) {
    const QByteArray rodl = AppServerLibraryRodl();
    auto model = std::make_shared<remoting::LibraryModel>(remoting::LibraryModel::parse(rodl));

    remoting::TROServer::Dispatcher d;
    d.name = QStringLiteral("AppServerSOAPMessage");
    d.path = path;
    d.post = [model](const remoting::http::Request &req, remoting::http::Response &res) {
        remoting::Reply r = remoting::HandleSoapRequest(
            QByteArray::fromRawData(req.body.data(), qsizetype(req.body.size())), *model, req.origin);
        res.status = r.status;
        res.setBytes(std::move(r.body), r.contentType.toStdString());
    };
    d.get = [model, rodl, path, &server](const remoting::http::Request &req, remoting::http::Response &res) {
        if (req.hasParam("rodl")) {
            res.setBytes(rodl, remoting::http::kTextXml);
            return;
        }
        // Addressed as the client reached us, unless the Host header looks odd.
        QString host = QString::fromStdString(req.header("Host"));
        static const QRegularExpression odd(QStringLiteral("[^A-Za-z0-9.:\\[\\]_-]"));
        if (host.isEmpty() || host.contains(odd)) host = QStringLiteral("localhost:%1").arg(server.port());
        res.setBytes(remoting::GenerateWsdl(*model, QStringLiteral("http://%1/%2").arg(host, path)),
                     remoting::http::kTextXml);
    };
    server.addDispatcher(std::move(d));
}

} // namespace norvex
