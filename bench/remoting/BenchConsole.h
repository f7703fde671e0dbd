#pragma once
// The console as the benchmarks that run the real service need it: log lines
// to stderr, the database settings, and the event repository and session
// manager when the bench has them.
#include "platform/db/Connection.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Session.h"
#include "server/service/ServerConsole.h"

#include <cstdio>

namespace bench {

class BenchConsole : public norvex::ServerConsole {
public:
    void WriteLog(const QString &text) override { std::fprintf(stderr, "log: %s\n", qPrintable(text)); }
    void sendmsg(const QString &, const QString &) override {}
    void SendMobilemsg(const QString &, const QString &, const QString &) override {}
    QString updatedir() const override { return upload; }
    QString recfileDir() const override { return {}; }
    db::ConnectionSettings consoleConnectionSettings() const override { return settings; }
    remoting::EventRepository *EventRepository() const override { return repository; }
    remoting::SessionManager *SessionManager() const override { return sessions; }
    db::ConnectionSettings settings;
    QString upload;   // the folder DownloadFilePart serves; none when empty
    remoting::EventRepository *repository = nullptr;
    remoting::SessionManager *sessions = nullptr;
};

} // namespace bench
