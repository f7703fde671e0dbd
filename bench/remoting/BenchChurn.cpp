// The service's resident memory as clients come and go; the real service in a
// process of its own, the login check on.
//   1. Keep-alive connections (10,000) open, each answered once, then all
//      close: the memory must come back to within 20% of what the idle
//      service held before (the engine gives free memory back to the system
//      2 s after its last request; the bench watches for that, up to a hang
//      guard of 30 s). Ratio after/idle per round.
//   2. 100 clients churn: each, over and over, a new session that proves its
//      agent (Userlogin), logs in, collects its events and logs out. After a
//      warm-up the memory must stay within 10% of what it held then, sampled
//      every 10 s for `minutes`.
//   bench_remoting_churn [minutes = 10] [connections = 10000] [rounds = 3]
#include "BenchRealService.h"

#include <thread>

using namespace benchhttp;
using namespace benchsvc;

namespace {

constexpr double kReturnTarget = 1.2, kChurnTarget = 1.1;

// The service's memory once it has been left alone: sampled every 250 ms until
// a whole 3 s go by without it moving by more than 1% (the engine trims 2 s
// after the last request), or until the guard.
long settledKiB(const ServerChild &service) {
    const auto guard = Clock::now() + std::chrono::seconds(30);
    long low = service.rssKiB(), high = low;
    auto since = Clock::now();
    while (Clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const long now = service.rssKiB();
        if (double(std::max(high, now)) > double(std::min(low, now)) * 1.01) {
            low = high = now;
            since = Clock::now();
        } else if (Clock::now() - since >= std::chrono::seconds(3)) {
            return now;
        }
    }
    return service.rssKiB();
}

// Waits until the service's memory is at most `bound` (true) or the guard
// passes (false); `seconds` says how long it took.
bool fallsTo(const ServerChild &service, long bound, double &seconds) {
    const auto t0 = Clock::now(), guard = t0 + std::chrono::seconds(30);
    while (service.rssKiB() > bound && Clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return service.rssKiB() <= bound;
}

} // namespace

int main(int argc, char **argv) {
    const double minutes = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 10;
    const int connections = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    constexpr int kClients = 100;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long fds = raiseDescriptorLimit();

    ServerChild service(Options{kClients, 10, connections + 1000});
    std::printf("open files: bench %ld, service %s; %s\n", fds, service.openFilesLimit().c_str(),
                loadAverage().c_str());
    const QUuid one = QUuid::createUuid();
    const std::string hello = post("/Bin", binRequest(one, QStringLiteral("Sum"), [](remoting::BinMessage &m) {
                                       m.WriteInteger(QStringLiteral("A"), 1);
                                       m.WriteInteger(QStringLiteral("B"), 2);
                                   }));
    bool met = true;

    // ---- 1. many connections close -------------------------------------------------
    {
        HttpLoad warm(service.port(), kClients, hello);
        warm.run([&](int, int) { return hello; }, 10);
    }
    std::printf("\n%d keep-alive connections, each answered once, then closed; %d rounds\n", connections, rounds);
    std::printf("%-6s %10s %10s %10s %8s %9s   %s\n", "round", "idle MiB", "open MiB", "after MiB", "ratio", "fell in",
                "machine");
    Rounds back{"after the connections closed / idle", {}};
    for (int round = 1; round <= rounds; ++round) {
        const long idle = settledKiB(service);
        long open;
        {
            HttpLoad many(service.port(), connections, hello);
            open = service.rssKiB();
        }
        double took = 0;
        const bool fell = fallsTo(service, long(double(idle) * kReturnTarget), took);
        const long after = service.rssKiB();
        back.ratios.push_back(double(after) / double(idle));
        std::printf("%-6d %10.1f %10.1f %10.1f %8.2f %8.1fs%s   %s\n", round, idle / 1024.0, open / 1024.0,
                    after / 1024.0, back.ratios.back(), took, fell ? "" : " (guard)", loadAverage().c_str());
    }
    met = back.report(kReturnTarget, false) && met;

    // ---- 2. login/logout churn ----------------------------------------------------------
    const double total = minutes * 60, warmup = std::min(60.0, total / 3);
    std::printf("\n%d clients: Userlogin, Login, GetEventsData, Logout on a new session each time; "
                "warm-up %.0f s, then %.1f min\n",
                kClients, warmup, minutes);
    std::vector<QUuid> current(kClients);
    std::vector<int> agentOf(kClients);
    for (int i = 0; i < kClients; ++i) agentOf[std::size_t(i)] = i;
    HttpLoad clients(service.port(), kClients, hello);
    auto step = [&](int i, int k) {
        QUuid &id = current[std::size_t(i)];
        switch (k % 4) {
        case 0:
            id = QUuid::createUuid();
            return userlogin(id, agentOf[std::size_t(i)]);
        case 1:
            return login(id, agentOf[std::size_t(i)]);
        case 2:
            return getEventsData(id);
        default:
            return logout(id);
        }
    };
    auto ok = [](int, int, const Answer &a) { return a.status == 200 && !readBinAnswer(a.start).exception; };
    long failed = 0, cycles = 0, reference = 0, highest = 0;
    const auto t0 = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    double nextSample = warmup;
    std::printf("%-8s %10s %8s %9s   %s\n", "seconds", "MiB", "ratio", "cycles", "machine");
    while (elapsed() < warmup + total) {
        const LoadResult r = clients.run(step, 4 * 20, ok); // 20 cycles a client
        failed += r.failed;
        cycles += 20L * kClients;
        if (elapsed() < nextSample) continue;
        const long now = service.rssKiB();
        if (reference == 0) reference = now;
        highest = std::max(highest, now);
        std::printf("%-8.0f %10.1f %8.2f %9ld   %s\n", elapsed(), now / 1024.0, double(now) / double(reference), cycles,
                    loadAverage().c_str());
        nextSample += 10;
    }
    const double grew = reference ? double(highest) / double(reference) : 0;
    const long rested = settledKiB(service);
    std::printf("churn: %ld cycles, %ld failed requests; after the warm-up %.1f MiB, highest %.1f MiB: %.2f "
                "(target <= %.2f): %s; left alone afterwards %.1f MiB\n",
                cycles, failed, reference / 1024.0, highest / 1024.0, grew, kChurnTarget,
                grew <= kChurnTarget ? "met" : "MISSED", rested / 1024.0);
    met = met && grew <= kChurnTarget && failed == 0;
    return met ? 0 : 1;
}
