#pragma once
// The application-server service "pelixIAppServer" on the endpoint. Binary
// messages reach it on the binary path like every service (the class factory
// is found by the interface name the request carries). SOAP messages carry the
// library's namespace, so its SOAP dispatcher has a path of its own; GET there
// answers its WSDL, and GET with "?rodl" its service definition.
#include <QString>

namespace remoting {
class TROServer;
}

namespace norvex {

inline const QString kAppServerSoapPath = QStringLiteral("AppServerSOAP");

void AddAppServerSoapDispatcher(remoting::TROServer &server, const QString &path = kAppServerSoapPath);

} // namespace norvex
