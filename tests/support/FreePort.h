#pragma once
// Ports for servers started by tests and benchmarks. Header-only and without
// GoogleTest, so that the benchmarks' programs can use it too.
//
// A port is only looked at here; whoever binds it later may find it taken by
// another process in between. The endpoint refuses a taken port at once, so
// every user binds and, on that refusal, tries again with another port:
// onFreePort() below does the trying for all of them.
#include "platform/Exception.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

#include <exception>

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

// Runs start(port) on a free port, and again on another while start answers
// true: the port was taken by another process meanwhile (a child server's
// log says so, the endpoint refused it, a daemon did not come up). Gives up
// after `attempts` ports. Returns the port of the last start; whether that
// start came up is the caller's to see.
template <class Start>
int onFreePort(Start &&start, int attempts = 20) {
    int port = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        port = freePort();
        if (!start(port)) break;
    }
    return port;
}

// Activates `server` on a free port and returns it; raises the endpoint's
// last refusal when no port could be had.
template <class Server>
int activateOnFreePort(Server &server) {
    std::exception_ptr refused;
    const int port = onFreePort([&](int p) {
        server.setPort(p);
        try {
            server.setActive(true);
            refused = nullptr;
            return false;
        } catch (const kesta::Exception &) {
            refused = std::current_exception();
            return true;
        }
    });
    if (refused) std::rethrow_exception(refused);
    return port;
}

} // namespace testsupport
