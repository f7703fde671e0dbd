// What waiting connections cost the others: wrk (4 threads, 64 keep-alive
// connections) posting Sum and GetEventsData over /Bin for 64 proved agents,
// first with no other connection open, then with `idle` kept-alive
// connections open and waiting (each answered once, then silent), held by
// this process. Beside the bare libmicrohttpd echo on epoll (BenchHttp.h)
// carrying the same bodies, with none and with the same number waiting. The
// service and the echo run in processes of their own; the CPU per request is
// the server process's.
// Targets (median of the rounds): with the connections waiting, each
// operation at least 0.8 of its own rate with none, and at least 0.7 of the
// echo holding the same number.
//   bench_http_idle [seconds per run = 3] [rounds = 3] [idle = 10000] [connections = 64]
#include "BenchRealService.h"
#include "BenchWrk.h"

using namespace benchhttp;
using namespace benchsvc;
using benchwrk::Load;

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int idle = argc > 3 ? std::max(0, std::atoi(argv[3])) : 10000;
    const int connections = argc > 4 ? std::max(1, std::atoi(argv[4])) : 64;
    constexpr int kAgents = 64;
    constexpr double kOwnTarget = 0.8, kEchoTarget = 0.7;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long fds = raiseDescriptorLimit();

    // The children first, before this process starts a thread: the two
    // servers, and the two holders of the waiting connections, one for each.
    ServerChild service(Options{kAgents, 10, idle + 1000});
    EchoChild echo;
    const std::string hello =
        post("/Bin", binRequest(QUuid::createUuid(), QStringLiteral("Sum"), [](remoting::BinMessage &m) {
                 m.WriteInteger(QStringLiteral("A"), 1);
                 m.WriteInteger(QStringLiteral("B"), 2);
             }));
    HolderChild serviceHolder(hello), echoHolder(hello);
    QCoreApplication app(argc, argv);
    std::printf("%d waiting connections, wrk -t4 -c%d, %d s per run, %d rounds; I/O loops per server: %d; "
                "open files: bench %ld, service %s\n",
                idle, connections, seconds, rounds, int(cores()), fds, service.openFilesLimit().c_str());

    const std::vector<QUuid> ids = service.agentSessions(0, kAgents);
    struct Operation {
        const char *name;
        std::function<void(remoting::BinMessage &, int)> values;
    };
    const Operation operations[] = {
        {"Sum",
         [](remoting::BinMessage &m, int i) {
             m.WriteInteger(QStringLiteral("A"), i);
             m.WriteInteger(QStringLiteral("B"), 22);
         }},
        {"GetEventsData",
         [](remoting::BinMessage &m, int) { m.WriteUnicodeString(QStringLiteral("ClientID"), QString()); }},
    };
    QTemporaryDir dir;
    struct Run {
        std::string name;
        QString script;
        Rounds own, versusEcho, echoOwn;
    };
    std::vector<Run> runs;
    for (const Operation &op : operations) {
        std::vector<std::string> bodies;
        for (int i = 0; i < kAgents; ++i)
            bodies.push_back(binRequest(ids[std::size_t(i)], QString::fromLatin1(op.name),
                                        [&](remoting::BinMessage &m) { op.values(m, i); }));
        Run r;
        r.name = std::string(op.name) + " over /Bin";
        r.script = benchwrk::writeScript(dir, QString::fromLatin1(op.name), bodies, "application/octet-stream");
        r.own.name = r.name + ", waiting / none";
        r.versusEcho.name = r.name + ", waiting / echo waiting";
        r.echoOwn.name = "  (echo, waiting / none)";
        runs.push_back(std::move(r));
    }
    const QString serviceUrl = QStringLiteral("http://127.0.0.1:%1/Bin").arg(service.port());
    const QString echoUrl = QStringLiteral("http://127.0.0.1:%1/Bin").arg(echo.port());
    auto serviceCpu = [&] { return benchwrk::cpuMicrosOf(service.pid()); };
    auto echoCpu = [&] { return benchwrk::cpuMicrosOf(echo.pid()); };

    std::printf("%-6s %-24s %-9s %11s %9s %5s  %s\n", "round", "", "waiting", "req/s", "CPU/req", "bad", "machine");
    auto show = [&](int round, const std::string &what, const char *side, int waiting, const Load &l) {
        std::printf("%-6d %-24s %-9s %11.0f %7.1fus %5ld  %s  (%s)\n", round, what.c_str(),
                    std::to_string(waiting).c_str(), l.rps, l.cpuPerRequest, l.bad, loadAverage().c_str(), side);
    };
    // Each operation on the service and right after on the echo, so that the
    // two sides of a ratio share the machine's moment.
    auto both = [&](int round, int waiting, std::vector<Load> &onService, std::vector<Load> &onEcho) {
        for (Run &r : runs) {
            onService.push_back(benchwrk::wrk(serviceUrl, r.script, seconds, connections, serviceCpu));
            show(round, r.name, "service", waiting, onService.back());
            onEcho.push_back(benchwrk::wrk(echoUrl, r.script, seconds, connections, echoCpu));
            show(round, r.name, "echo", waiting, onEcho.back());
        }
    };
    bool met = true;
    for (int round = 1; round <= rounds; ++round) {
        std::vector<Load> serviceNone, serviceIdle, echoNone, echoIdle;
        both(round, 0, serviceNone, echoNone);
        serviceHolder.open(service.port(), idle);
        echoHolder.open(echo.port(), idle);
        serviceHolder.done();
        echoHolder.done();
        both(round, idle, serviceIdle, echoIdle);
        serviceHolder.close();
        echoHolder.close();
        serviceHolder.done();
        echoHolder.done();
        for (std::size_t i = 0; i < runs.size(); ++i) {
            Run &r = runs[i];
            auto ratio = [](const Load &a, const Load &b) { return b.rps > 0 ? a.rps / b.rps : 0; };
            r.own.ratios.push_back(ratio(serviceIdle[i], serviceNone[i]));
            r.versusEcho.ratios.push_back(ratio(serviceIdle[i], echoIdle[i]));
            r.echoOwn.ratios.push_back(ratio(echoIdle[i], echoNone[i]));
            std::printf("%-6d %-24s waiting/none %.2f, waiting/echo waiting %.2f, echo waiting/none %.2f\n", round,
                        r.name.c_str(), r.own.ratios.back(), r.versusEcho.ratios.back(), r.echoOwn.ratios.back());
            if (serviceNone[i].bad || serviceIdle[i].bad) met = false;
        }
    }
    std::printf("\nratios (median decides); %s\n", loadAverage().c_str());
    for (const Run &r : runs) {
        met = r.own.report(kOwnTarget, true) && met;
        met = r.versusEcho.report(kEchoTarget, true) && met;
        std::printf("%-44s min %.2f  median %.2f  max %.2f   (reported only)\n", r.echoOwn.name.c_str(),
                    r.echoOwn.min(), r.echoOwn.median(), r.echoOwn.max());
    }
    return met ? 0 : 1;
}
