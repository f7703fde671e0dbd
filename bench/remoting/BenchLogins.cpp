// Ten thousand agents log in before any of them polls, then all poll. The real
// service runs in a process of its own (its memory is its own figure), the
// login check on as the server's default (RequireUserlogin=1): each agent
// proves itself with Userlogin and then calls Login on its own keep-alive
// connection, so every Login's OnLogin goes to every session registered so
// far. Only then does every agent collect with GetEventsData, `window` polls
// in flight at once (as agents polling on their timers would be spread).
// Targets: the service's peak resident memory at most 300 MB, every poll
// answered within 1 s (the slowest is printed), every poll holding exactly
// the logins after its own. Baseline for scale: the bare echo with the same
// connections and the same number of requests, in the same run.
//   bench_remoting_logins [agents = 10000] [window = 64]
#include "BenchRealService.h"
#include "BenchWrk.h"

using namespace benchhttp;
using namespace benchsvc;

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int window = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
    constexpr double kPeakTargetMiB = 300, kLatencyTargetMs = 1000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long fds = raiseDescriptorLimit();

    // The children first, before this process starts a thread.
    ServerChild service(Options{n, 10, n + 1000});
    EchoChild echo;
    std::printf("%d agents; open files: bench %ld, service %s; %s\n", n, fds, service.openFilesLimit().c_str(),
                loadAverage().c_str());
    const long idleKiB = service.rssKiB();

    std::vector<QUuid> ids(static_cast<std::size_t>(n));
    for (QUuid &id : ids) id = QUuid::createUuid();
    const std::string hello = post("/Bin", binRequest(ids[0], QStringLiteral("Sum"), [](remoting::BinMessage &m) {
                                       m.WriteInteger(QStringLiteral("A"), 1);
                                       m.WriteInteger(QStringLiteral("B"), 2);
                                   }));
    bool met = true;
    {
        HttpLoad agents(service.port(), n, hello);
        // Userlogin, then Login, agent by agent over its own connection: agent i
        // logs in as the i-th, whoever polls comes later.
        auto ok = [](int, int, const Answer &a) { return a.status == 200 && !readBinAnswer(a.start).exception; };
        auto t0 = Clock::now();
        const LoadResult proved =
            agents.run([&](int i, int) { return userlogin(ids[std::size_t(i)], i); }, 1, ok, window);
        const double proveS = std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        const LoadResult logins = agents.run([&](int i, int) { return login(ids[std::size_t(i)], i); }, 1, ok, window);
        const double loginS = std::chrono::duration<double>(Clock::now() - t0).count();
        if (proved.failed || logins.failed) {
            std::fprintf(stderr, "%ld Userlogin and %ld Login calls failed\n", proved.failed, logins.failed);
            return 2;
        }
        const auto [count, bytes] = service.log();
        const long afterLoginKiB = service.rssKiB();
        std::printf("Userlogin %.2f s, Login %.2f s (slowest Login %.1f ms); the log holds %d events in %.1f MiB; "
                    "service resident %.1f MiB (idle %.1f MiB)\n",
                    proveS, loginS, logins.maxMs(), count, double(bytes) / 1048576.0, afterLoginKiB / 1024.0,
                    idleKiB / 1024.0);

        // Every agent's poll: the OnLogin of everyone who logged in after it
        // registered, its own among them (the sender is not excluded). Logins
        // take turns under the service's lock, so the k-th of n finds n - k + 1:
        // over all agents, each count from 1 to n exactly once.
        std::vector<int> counts(std::size_t(n), -1);
        const double cpu0 = benchwrk::cpuMicrosOf(service.pid());
        t0 = Clock::now();
        const LoadResult polls = agents.run([&](int i, int) { return getEventsData(ids[std::size_t(i)]); }, 1,
                                            [&](int i, int, const Answer &a) {
                                                const BinAnswer b = readBinAnswer(a.start);
                                                counts[std::size_t(i)] = b.firstInteger;
                                                return a.status == 200 && !b.exception;
                                            },
                                            window);
        std::sort(counts.begin(), counts.end());
        long wrong = polls.failed;
        for (int k = 0; k < n; ++k) wrong += counts[std::size_t(k)] != k + 1;
        const double pollS = std::chrono::duration<double>(Clock::now() - t0).count();
        const double pollCpuS = (benchwrk::cpuMicrosOf(service.pid()) - cpu0) / 1e6;
        const double peakMiB = service.peakKiB() / 1024.0;
        std::printf("polls: %.2f s for %d (the service's CPU %.2f s), %.1f MiB of events collected; latency median "
                    "%.1f ms, p99 %.1f ms, max %.1f ms (target <= %.0f ms); %ld polls failed or did not hold exactly "
                    "their logins\n",
                    pollS, n, pollCpuS, polls.bytesIn / 1048576.0, percentile(polls.latencyMs, 0.5),
                    percentile(polls.latencyMs, 0.99), polls.maxMs(), kLatencyTargetMs, wrong);
        std::printf("service peak resident %.1f MiB (target <= %.0f MiB), now %.1f MiB; %s\n", peakMiB, kPeakTargetMiB,
                    service.rssKiB() / 1024.0, loadAverage().c_str());
        const bool memoryMet = peakMiB <= kPeakTargetMiB, latencyMet = polls.maxMs() <= kLatencyTargetMs;
        std::printf("peak memory: %s; slowest poll: %s\n", memoryMet ? "met" : "MISSED", latencyMet ? "met" : "MISSED");
        met = memoryMet && latencyMet && wrong == 0;
    }
    {
        // For scale: the same connections and requests to the bare echo.
        HttpLoad clients(echo.port(), n, hello);
        const LoadResult e = clients.run([&](int i, int) { return getEventsData(ids[std::size_t(i)]); }, 1, {}, window);
        std::printf("baseline, the bare echo: %d requests %.2f s, latency median %.2f ms, max %.1f ms\n", n, e.seconds,
                    percentile(e.latencyMs, 0.5), e.maxMs());
    }
    return met ? 0 : 1;
}
