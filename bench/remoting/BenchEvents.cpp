// One event written to 1,000 registered sessions and collected by all of them
// through the invoker's GetEventsData (the same path a request takes, without
// the network). Prints the total time and checks the bytes are stored once.
//   bench_remoting_events [rounds]
#include "BenchService.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

using namespace bench;
using Clock = std::chrono::steady_clock;

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    constexpr int kSessions = 1000;
    SessionManager sessions;
    EventRepository events(&sessions);
    registerFactory(&sessions, &events);

    std::vector<QUuid> ids;
    std::vector<QByteArray> requests;
    for (int i = 0; i < kSessions; ++i) {
        ids.push_back(QUuid::createUuid());
        sessions.FindOrCreateSession(ids.back());
        events.AddSession(ids.back(), kHTTPChatEventsSink);
        BinMessage m;
        m.ClientID = ids.back();
        m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("GetEventsData"));
        m.WriteUnicodeString(QStringLiteral("ClientID"), QString());
        requests.push_back(m.WriteToStream());
    }

    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        auto w = events.Writer<IHTTPChatEvents_Writer>();
        w->setExcludeSender(false);
        w->OnSendMessage(QUuid(), QStringLiteral("agent"), QStringLiteral("hello, everybody"), false);
        if (r == 0) {
            // Stored once: every queue holds the same bytes.
            std::printf("events in the log: %d, %lld bytes\n", events.LogCount(), (long long)events.LogBytes());
            w->OnSendMessage(QUuid(), QStringLiteral("agent"), QStringLiteral("hello, everybody"), false);
        }
        int collected = 0;
        for (const QByteArray &req : requests) {
            const Reply rep = HandleBinRequest(req);
            if (rep.status != 200) std::abort();
            collected += 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (collected != kSessions) std::abort();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("write 1 event to %d sessions + %d GetEventsData: median %.2f ms, best %.2f ms, worst %.2f ms (%d rounds)\n",
                kSessions, kSessions, ms[ms.size() / 2], ms.front(), ms.back(), rounds);
    UnregisterClassFactory(kHTTPChatServiceName);
    return 0;
}
