// What a query costs the server beside a call that touches no database: the
// server's CPU time per call of a one-row SelectData against a Sum's, both
// over /Bin on keep-alive connections, with 1 client and with 8 at once. The
// real service (login check on, agents that proved themselves and logged in)
// runs in a process of its own, so its CPU clock counts the server alone;
// each client sends its next call as soon as the last one is answered. Each
// round runs Sum and then SelectData with the same clients; the ratio is
// taken within the round. Target: SelectData at most 4 times Sum (median of
// the rounds), for 1 client and for 8.
// Sum is answered on the endpoint's I/O thread, SelectData on a worker. For
// the share of the hand-over to a worker and back, each round also runs a
// call that goes to a worker and does next to nothing in the database
// (Updata of "select 1": a statement prepared and run once), reported beside
// SelectData, without a target. And the floor this machine sets for any
// hand-over: a bare libmicrohttpd echo (a process of its own, one loop per
// CPU) that answers on its loop, against the same echo suspending each
// request, handing it to a worker thread that resumes it and wakes the loop;
// the same Sum bodies, clients and counts. SelectData / Sum is printed beside
// that floor.
//   bench_query_cost [calls per client per run = 2000] [rounds = 5]
#include "bench/remoting/BenchRealService.h"

#include <QDir>

#include <ctime>
#include <fstream>

using namespace benchhttp;
using namespace benchsvc;

namespace {

// The CPU time the process has used so far, in µs.
double cpuMicros(int pid) {
    clockid_t clock;
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Context switches of all the process's threads so far.
long switches(int pid) {
    long n = 0;
    QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream f(QStringLiteral("/proc/%1/task/%2/status").arg(pid).arg(t).toStdString());
        std::string line;
        while (std::getline(f, line))
            if (line.find("ctxt_switches:") != std::string::npos)
                n += std::atol(line.substr(line.find(':') + 1).c_str());
    }
    return n;
}

struct Cost {
    double cpuPerCall = 0; // µs of the server's CPU
    double callsPerSecond = 0;
    long failed = 0;
    double switchesPerCall = 0;
};

} // namespace

int main(int argc, char **argv) {
    const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    constexpr int kAgents = 8;
    constexpr double kTarget = 4;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The service and the echoes first, before this process starts a thread.
    ServerChild service(Options{kAgents, 10000, 1000});
    EchoChild echo({}, false), handingEcho({}, true);
    if (cpuMicros(service.pid()) < 0) {
        std::fprintf(stderr, "the service's CPU clock cannot be read\n");
        return 2;
    }

    std::vector<QUuid> ids(kAgents);
    for (QUuid &id : ids) id = QUuid::createUuid();
    auto sum = [&](int i) {
        return post("/Bin", binRequest(ids[std::size_t(i)], QStringLiteral("Sum"), [i](remoting::BinMessage &m) {
                        m.WriteInteger(QStringLiteral("A"), i);
                        m.WriteInteger(QStringLiteral("B"), 22);
                    }));
    };
    auto selectData = [&](int i) {
        return post("/Bin", binRequest(ids[std::size_t(i)], QStringLiteral("SelectData"),
                                       [i](remoting::BinMessage &m) { writeOneRowSelect(m, i); }));
    };
    auto updata = [&](int i) {
        return post("/Bin", binRequest(ids[std::size_t(i)], QStringLiteral("Updata"), [](remoting::BinMessage &m) {
                        m.WriteAnsiString(QStringLiteral("Updatasql"), "select 1");
                    }));
    };
    std::vector<std::string> sums, selects, updatas;
    for (int i = 0; i < kAgents; ++i) {
        sums.push_back(sum(i));
        selects.push_back(selectData(i));
        updatas.push_back(updata(i));
    }
    // A failed SelectData answers a nil packet: a one-row packet is longer.
    constexpr std::size_t kPacketAtLeast = 100;
    auto answered = [](int, int, const Answer &a) { return a.status == 200 && !readBinAnswer(a.start).exception; };
    auto packet = [&](int i, int k, const Answer &a) { return answered(i, k, a) && a.length >= kPacketAtLeast; };
    // Updata answers true (a Boolean, the last byte) when the statement ran.
    auto ran = [&](int i, int k, const Answer &a) {
        return answered(i, k, a) && a.start.size() == a.length && !a.start.empty() && a.start.back() == 1;
    };

    // One connection for the single client, eight for the eight.
    HttpLoad single(service.port(), 1, sums[0], 1);
    HttpLoad agents(service.port(), kAgents, sums[0]);
    HttpLoad echoSingle(echo.port(), 1, sums[0], 1), echoAgents(echo.port(), kAgents, sums[0]);
    HttpLoad handingSingle(handingEcho.port(), 1, sums[0], 1), handingAgents(handingEcho.port(), kAgents, sums[0]);
    {
        const LoadResult proved =
            agents.run([&](int i, int) { return userlogin(ids[std::size_t(i)], i); }, 1, answered);
        const LoadResult logins = agents.run([&](int i, int) { return login(ids[std::size_t(i)], i); }, 1, answered);
        if (proved.failed || logins.failed) {
            std::fprintf(stderr, "%ld Userlogin and %ld Login calls failed\n", proved.failed, logins.failed);
            return 2;
        }
    }
    // Connection i speaks for agent i.
    auto measure = [&](HttpLoad &load, int pid, const std::vector<std::string> &bodies, const HttpLoad::Check &check) {
        const double cpu0 = cpuMicros(pid);
        const long switches0 = switches(pid);
        const LoadResult r = load.run([&](int i, int) { return bodies[std::size_t(i)]; }, calls, check);
        const double cpu = cpuMicros(pid) - cpu0;
        const double n = double(r.latencyMs.size());
        return Cost{n > 0 ? cpu / n : 0, r.seconds > 0 ? n / r.seconds : 0, r.failed,
                    n > 0 ? double(switches(pid) - switches0) / n : 0};
    };
    auto run = [&](const std::vector<std::string> &bodies, int clients, const HttpLoad::Check &check) {
        return measure(clients == 1 ? single : agents, service.pid(), bodies, check);
    };
    auto echoed = [](int, int, const Answer &a) { return a.status == 200; };
    for (const int clients : {1, kAgents}) { // warm-up: threads, connections and their caches
        (void)run(sums, clients, answered);
        (void)run(selects, clients, packet);
        (void)run(updatas, clients, ran);
    }

    std::printf("server CPU per call, Sum and one-row SelectData over /Bin, %d calls per connection and run\n", calls);
    std::printf("%-6s %-8s %12s %10s %14s %10s %7s %14s %7s %11s %11s %7s %15s %6s  %s\n", "round", "clients",
                "Sum us/call", "Sum/s", "Select us/call", "Select/s", "ratio", "Updata us/call", "Select/",
                "echo us/call", "handed us", "floor", "switches S/Q/E/H", "failed", "machine");
    Rounds one{"SelectData / Sum, server CPU, 1 client", {}}, eight{"SelectData / Sum, server CPU, 8 clients", {}};
    Rounds workerOne{"SelectData / Updata('select 1'), 1 client", {}},
        workerEight{"SelectData / Updata('select 1'), 8 clients", {}};
    Rounds floorOne{"bare echo handing over / answering, 1 client", {}},
        floorEight{"bare echo handing over / answering, 8 clients", {}};
    long failed = 0;
    for (int round = 1; round <= rounds; ++round)
        for (const int clients : {1, kAgents}) {
            const Cost s = run(sums, clients, answered);
            const Cost q = run(selects, clients, packet);
            const Cost u = run(updatas, clients, ran);
            const Cost e = measure(clients == 1 ? echoSingle : echoAgents, echo.pid(), sums, echoed);
            const Cost h = measure(clients == 1 ? handingSingle : handingAgents, handingEcho.pid(), sums, echoed);
            const double ratio = s.cpuPerCall > 0 ? q.cpuPerCall / s.cpuPerCall : 0;
            const double overWorker = u.cpuPerCall > 0 ? q.cpuPerCall / u.cpuPerCall : 0;
            const double floor = e.cpuPerCall > 0 ? h.cpuPerCall / e.cpuPerCall : 0;
            (clients == 1 ? one : eight).ratios.push_back(ratio);
            (clients == 1 ? workerOne : workerEight).ratios.push_back(overWorker);
            (clients == 1 ? floorOne : floorEight).ratios.push_back(floor);
            failed += s.failed + q.failed + u.failed + e.failed + h.failed;
            const std::string sw = QStringLiteral("%1/%2/%3/%4")
                                       .arg(s.switchesPerCall, 0, 'f', 1)
                                       .arg(q.switchesPerCall, 0, 'f', 1)
                                       .arg(e.switchesPerCall, 0, 'f', 1)
                                       .arg(h.switchesPerCall, 0, 'f', 1)
                                       .toStdString();
            std::printf("%-6d %-8d %12.1f %10.0f %14.1f %10.0f %7.2f %14.1f %7.2f %11.1f %11.1f %7.2f %15s %6ld  %s\n",
                        round, clients, s.cpuPerCall, s.callsPerSecond, q.cpuPerCall, q.callsPerSecond, ratio,
                        u.cpuPerCall, overWorker, e.cpuPerCall, h.cpuPerCall, floor, sw.c_str(),
                        s.failed + q.failed + u.failed, loadAverage().c_str());
        }
    std::printf("\nratios (median decides)\n");
    const bool met = one.report(kTarget, false) & eight.report(kTarget, false);
    for (const Rounds *r : {&workerOne, &workerEight, &floorOne, &floorEight})
        std::printf("%-44s min %.2f  median %.2f  max %.2f   (reported only)\n", r->name.c_str(), r->min(), r->median(),
                    r->max());
    if (failed) std::printf("%ld calls failed\n", failed);
    return met && failed == 0 ? 0 : 1;
}
