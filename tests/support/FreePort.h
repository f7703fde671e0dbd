#pragma once
// Ports for servers started by tests. Header-only, so that tests without a
// QApplication can use it too.
#include "platform/Exception.h"

#include <QHostAddress>
#include <QTcpServer>

namespace testsupport {

// A TCP port nobody listens on right now.
inline int freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Activates `server` on a free port and returns it; tries again when another
// test took the port in between.
template <class Server>
int activateOnFreePort(Server &server) {
    for (int attempt = 0;; ++attempt) {
        const int port = freePort();
        server.setPort(port);
        try {
            server.setActive(true);
            return port;
        } catch (const kesta::Exception &) {
            if (attempt > 5) throw;
        }
    }
}

} // namespace testsupport
