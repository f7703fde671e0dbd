#include "server/service/AppServerService.h"

#include "platform/remoting/Rodl.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/SoapMessage.h"
#include "server/service/Rodatasnapuint.h"

#include <QRegularExpression>

#include <httplib.h>

#include <memory>

namespace norvex {

void AddAppServerSoapDispatcher(remoting::TROServer &server, const QString &path) {
    const QByteArray rodl = AppServerLibraryRodl();
    auto model = std::make_shared<remoting::LibraryModel>(remoting::LibraryModel::parse(rodl));
    remoting::HttpServer &http = server.Http();

    remoting::HttpServer::Dispatcher d;
    d.name = QStringLiteral("AppServerSOAPMessage");
    d.path = path;
    d.post = [model](const httplib::Request &req, httplib::Response &res) {
        const remoting::Reply r = remoting::HandleSoapRequest(QByteArray::fromStdString(req.body), model.get());
        res.status = r.status;
        res.set_content(r.body.constData(), size_t(r.body.size()), r.contentType.toStdString());
    };
    d.get = [model, rodl, path, &http](const httplib::Request &req, httplib::Response &res) {
        if (req.has_param("rodl")) {
            res.set_content(rodl.constData(), size_t(rodl.size()), "text/xml; charset=utf-8");
            return;
        }
        // Addressed as the client reached us, unless the Host header looks odd.
        QString host = QString::fromStdString(req.get_header_value("Host"));
        static const QRegularExpression odd(QStringLiteral("[^A-Za-z0-9.:\\[\\]_-]"));
        if (host.isEmpty() || host.contains(odd)) host = QStringLiteral("localhost:%1").arg(http.port());
        const QByteArray wsdl = remoting::GenerateWsdl(*model, QStringLiteral("http://%1/%2").arg(host, path));
        res.set_content(wsdl.constData(), size_t(wsdl.size()), "text/xml; charset=utf-8");
    };
    http.addDispatcher(std::move(d));
}

} // namespace norvex
