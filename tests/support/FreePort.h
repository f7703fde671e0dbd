#pragma once
// Ports for servers started by tests and benchmarks. Header-only, so that
// programs without a QApplication can use it too.
//
// A port is only looked at here; whoever binds it later may find it taken by
// another process in between. The endpoint refuses a taken port at once, so
// every user binds and, on that refusal, tries again with another port:
// activateOnFreePort() below for a server in the process; the console tests'
// fixtures for the program started in the test or as a child.
#include "platform/Exception.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

namespace testsupport {

// A TCP port nobody listens on right now. Drawn at random below the kernel's
// ephemeral range: there, the many client connections of tests running side by
// side and the kernel's own picks for other tests made the same port come up
// twice, and a test then talked to another test's server.
inline int freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int port = 20000 + int(QRandomGenerator::global()->bounded(12000));
        QTcpServer s;
        if (s.listen(QHostAddress::LocalHost, quint16(port))) return port;
    }
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Activates `server` on a free port and returns it; tries again when another
// process took the port in between.
template <class Server>
int activateOnFreePort(Server &server) {
    for (int attempt = 1;; ++attempt) {
        const int port = freePort();
        server.setPort(port);
        try {
            server.setActive(true);
            return port;
        } catch (const kesta::Exception &) {
            if (attempt == 20) throw;
        }
    }
}

} // namespace testsupport
