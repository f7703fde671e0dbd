// One message to every session, all collecting over HTTP: one SendMessage to
// everybody, then each of N sessions' GetEventsData at once, each on its own
// keep-alive connection, until every one has its message; beside the same
// number of parallel requests to a bare libmicrohttpd echo (default settings)
// with bodies of the same size, in the same round. The service runs in a
// process of its own (the real service, login check on), the echo in another,
// the N clients here on a few threads.
//   bench_remoting_events [rounds = 5] [sessions = 1000,10000]
// Target: the events' time at most 1.5 times the echo's (median of rounds).
#include "BenchRealService.h"

#include <QStringList>

using namespace benchhttp;
using namespace benchsvc;

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<int> sizes;
    for (const QString &s : QString::fromLatin1(argc > 2 ? argv[2] : "1000,10000").split(QLatin1Char(',')))
        sizes.push_back(std::max(1, s.toInt()));
    raiseDescriptorLimit();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    bool met = true;
    for (const int n : sizes) {
        // The children first, before this process starts a thread.
        ServerChild service(Options{n + 1, 10, n + 1000});
        EchoChild echo;
        const std::vector<QUuid> ids = service.agentSessions(0, n);
        const QUuid sender = service.agentSessions(n, 1).front();
        std::vector<std::string> polls;
        for (const QUuid &id : ids) polls.push_back(getEventsData(id));
        const std::string message = post(
            "/Bin", binRequest(sender, QStringLiteral("SendMessage"), [](remoting::BinMessage &m) {
                m.WriteUnicodeString(QStringLiteral("aMessageText"), QString::fromUtf8("各位好，今天的任务已经分配"));
                m.WriteUnicodeString(QStringLiteral("aDestination"), QString());
            }));
        // Each connection's first request, before the clock runs.
        const std::string hello = post("/Bin", binRequest(sender, QStringLiteral("Sum"), [](remoting::BinMessage &m) {
                                           m.WriteInteger(QStringLiteral("A"), 1);
                                           m.WriteInteger(QStringLiteral("B"), 2);
                                       }));
        std::printf("\n%d sessions, %d rounds\n%-6s %12s %12s %8s   %s\n", n, rounds, "round", "echo ms", "events ms",
                    "ratio", "machine");
        Rounds r{"one message to " + std::to_string(n) + " sessions / echo", {}};
        for (int round = 0; round < rounds; ++round) {
            double echoMs, eventsMs;
            {
                HttpLoad clients(echo.port(), n, polls[0]);
                const LoadResult e = clients.run([&](int i, int) { return polls[std::size_t(i)]; }, 1);
                echoMs = e.seconds * 1000;
                if (e.failed) std::fprintf(stderr, "echo: %ld failed\n", e.failed);
            }
            {
                HttpLoad clients(service.port(), n, hello);
                HttpLoad from(service.port(), 1, hello, 1);
                const auto t0 = Clock::now();
                const LoadResult s = from.run([&](int, int) { return message; }, 1);
                const LoadResult c = clients.run([&](int i, int) { return polls[std::size_t(i)]; }, 1,
                                                 [](int, int, const Answer &a) {
                                                     const BinAnswer b = readBinAnswer(a.start);
                                                     return a.status == 200 && !b.exception && b.firstInteger == 1;
                                                 });
                eventsMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (s.failed || c.failed) {
                    std::fprintf(stderr, "events: %ld of %d collections did not hold exactly the message\n", c.failed,
                                 n);
                    met = false;
                }
            }
            r.ratios.push_back(eventsMs / echoMs);
            std::printf("%-6d %12.1f %12.1f %8.2f   %s\n", round + 1, echoMs, eventsMs, eventsMs / echoMs,
                        loadAverage().c_str());
        }
        met = r.report(1.5, false) && met;
        const auto [count, bytes] = service.log();
        std::printf("the log holds %d events in %lld bytes for %d sessions; service resident %.1f MiB\n", count,
                    (long long)bytes, n + 1, service.rssKiB() / 1024.0);
    }
    return met ? 0 : 1;
}
