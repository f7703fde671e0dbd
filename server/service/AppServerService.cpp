#include "server/service/AppServerService.h"

#include "platform/remoting/Server.h"
#include "server/service/AppServerLibrary_Intf.h"

namespace norvex {

void AddAppServerSoapDispatcher(remoting::TROServer &server, const QString &path) {
    server.addSoapDispatcher(path, QStringLiteral("AppServerSOAPMessage"), AppServerLibraryRodl());
}

} // namespace norvex
