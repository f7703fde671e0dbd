#pragma once
// A console stand-in and the real endpoint on a free port, for the timed programs.
#include "platform/remoting/Access.h"
#include "platform/db/ConnectionPool.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Client.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/Session.h"
#include "server/service/HTTPChatLibrary_Intf.h"
#include "server/service/HTTPChatService_Impl.h"
#include "server/service/ServerConsole.h"
#include "tests/support/FreePort.h"


#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

class Console : public norvex::ServerConsole {
public:
    void WriteLog(const QString &) override {}
    void sendmsg(const QString &, const QString &) override {}
    void SendMobilemsg(const QString &, const QString &, const QString &) override {}
    QString updatedir() const override { return upload; }
    QString recfileDir() const override { return recordings; }
    db::ConnectionSettings consoleConnectionSettings() const override { return {}; }
    remoting::EventRepository *EventRepository() const override { return repository; }
    remoting::SessionManager *SessionManager() const override { return sessions; }
    QString upload, recordings;
    remoting::EventRepository *repository = nullptr;
    remoting::SessionManager *sessions = nullptr;
};

struct Endpoint {
    remoting::SessionManager sessions;
    remoting::EventRepository events{&sessions};
    Console console;
    remoting::TROServer server;
    int port = 0;

    // tune: what the server program does at start-up (TuneAllocatorForTransfers).
    explicit Endpoint(const QString &uploadDir = {}, const QString &recordings = {}, bool tune = true) {
        if (tune) norvex::TuneAllocatorForTransfers();
        console.upload = uploadDir;
        console.recordings = recordings;
        console.repository = &events;
        console.sessions = &sessions;
        norvex::setServerConsole(&console);
        // The operations are measured here, not the login gate in front of them.
        remoting::setLoginRequired(false);
        norvex::RegisterHTTPChatServiceFactory();
        server.setServiceDefinition(HTTPChatLibraryRodl());
        server.addBinDispatcher();
        server.setRequestDone(&db::ConnectionPool::releaseThread);
        port = testsupport::activateOnFreePort(server);
    }
    ~Endpoint() {
        server.setActive(false);
        norvex::setServerConsole(nullptr);
    }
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
