#pragma once
// The service host and its endpoint on a free port, for the timed programs.
#include "platform/db/ConnectionPool.h"
#include "platform/os/Allocator.h"
#include "platform/remoting/Access.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Client.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/Session.h"
#include "server/host/ServiceHost.h"
#include "server/service/HTTPChatLibrary_Intf.h"
#include "server/service/HTTPChatService_Impl.h"
#include "tests/support/FreePort.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

// The service host with its endpoint on a free port, no database: the
// file operations and the events are measured, not the login gate in front
// of them. Its log goes to a home folder of its own.
struct Endpoint {
    QTemporaryDir home;
    norvex::ServiceHost host;
    remoting::SessionManager &sessions = host.sessions();
    remoting::TROServer &server = host.server();
    int port = 0;

    // tune: what the server program does at start-up (os::tuneAllocatorForTransfers).
    explicit Endpoint(const QString &uploadDir = {}, const QString &recordings = {}, bool tune = true) {
        if (tune) os::tuneAllocatorForTransfers();
        qputenv("HOME", home.path().toLocal8Bit());
        host.setUpdatedir(uploadDir);
        host.setRecfileDir(recordings);
        remoting::setLoginRequired(false);
        host.makeEventLog();
        port = testsupport::activateOnFreePort(server);
    }
    remoting::EventRepository &events() { return *host.EventRepository(); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/BIN").arg(port); }
};

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident memory of this process in KiB.
inline long rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

} // namespace bench
