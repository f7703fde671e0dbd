// What clients' statements cost the agents who only poll: 64 agents collect
// their events (GetEventsData, answered on the endpoint's I/O threads), each
// on its own kept-alive connection, sending the next poll as soon as the last
// is answered, beside K other agents (K = 4, 32, 64 by default) who each send
// statements back to back, the next as soon as one is answered: statements of
// about 0.2 ms, 0.5 ms, 2 ms and 1 s (by default) of the database's work,
// counts over pairs of rows of a 100,000-row calltask, calibrated on the
// quiet service at the start (their measured times are printed). The statements go through
// GetCityinfo and through SelectData (the statement's condition as the
// page's condition: its count is the statement, the page itself stops at the
// first row); the baseline leg in the same round sends the same statements
// through Updata, which runs a client's statement the way the others do, on a
// worker, and answers a Boolean. The legs of a round run in turn, in an order
// that rotates from round to round.
//
// For each K and statement size: the pollers' p99 and their rate beside
// GetCityinfo and beside SelectData, each against the Updata leg of the same
// round; the ratio of each round, min/median/max, the machine's load.
// Targets (median of the rounds): p99 <= 1.2 times the Updata leg's, rate >=
// 0.85 of it. Exits 1 on a miss, 2 when a poll fails.
//
// The real service runs in a process of its own on CPUs of its own (the first
// 4 this process may use), the clients (the lean client, LeanClient.h) on
// the others; how busy the service's CPUs were, whoever ran on them, is
// printed with each leg: the machine is shared.
//   bench_query_fairness [rounds = 7] [seconds per leg = 2] [statements at once = 4,32,64]
//                        [statement sizes in ms = 0.2,0.5,2,1000]
#include "bench/remoting/BenchRealService.h"
#include "bench/remoting/BenchWrk.h"
#include "bench/remoting/LeanClient.h"

#include <atomic>
#include <cmath>
#include <sstream>

using namespace benchhttp;
using namespace benchsvc;

namespace {

constexpr int kPollers = 64;
constexpr int kRows = 100000;               // of calltask
constexpr std::size_t kPacketAtLeast = 100; // a failed query answers a nil packet: one row's packet is longer

enum Path { kUpdata, kGetCityinfo, kSelectData, kPaths };
const char *const kPathNames[kPaths] = {"Updata", "GetCityinfo", "SelectData"};

// A statement of `pairs` pairs of rows of the database's work: a count over
// pairs of calltask's rows (a.id <= m, b.id <= j, m * j = pairs) whose texts
// joined hold "77". As its parts too, for SelectData.
struct Statement {
    long pairs = 1;
    long m = 1, j = 1;

    explicit Statement(long p = 1) : pairs(std::max(1L, p)) {
        j = (pairs + kRows - 1) / kRows;
        m = std::min<long>(kRows, (pairs + j - 1) / j);
        pairs = m * j;
    }
    std::string from() const { return "calltask a, calltask b"; }
    std::string where() const {
        return "a.id <= " + std::to_string(m) + " and b.id <= " + std::to_string(j) +
               " and a.callname || b.callnumber like '%77%'";
    }
    std::string sql() const { return "select count(*) from " + from() + " where " + where(); }
};

std::string request(const QUuid &id, Path path, const Statement &s) {
    const QByteArray sql = QByteArray::fromStdString(s.sql());
    switch (path) {
    case kUpdata:
        return post("/Bin", binRequest(id, QStringLiteral("Updata"), [&](remoting::BinMessage &m) {
                        m.WriteAnsiString(QStringLiteral("Updatasql"), sql);
                    }));
    case kGetCityinfo:
        return post("/Bin", binRequest(id, QStringLiteral("GetCityinfo"), [&](remoting::BinMessage &m) {
                        m.WriteAnsiString(QStringLiteral("sqlstr"), sql);
                    }));
    default:
        return post("/Bin", binRequest(id, QStringLiteral("SelectData"), [&](remoting::BinMessage &m) {
                        m.WriteInteger(QStringLiteral("PageSize"), 1);
                        m.WriteInteger(QStringLiteral("PageCurren"), 1);
                        m.WriteAnsiString(QStringLiteral("FdName"), "a.id");
                        m.WriteAnsiString(QStringLiteral("SelectStr"), "a.id");
                        m.WriteAnsiString(QStringLiteral("FromStr"), QByteArray::fromStdString(s.from()));
                        m.WriteAnsiString(QStringLiteral("WhereStr"), QByteArray::fromStdString(s.where()));
                        m.WriteAnsiString(QStringLiteral("OrderbyStr"), "a.id");
                    }));
    }
}

// Whether a statement ran to its end: Updata answers true, the others a
// packet; false when the fence stopped it. An exception is neither.
enum class Ran { kYes, kStopped, kRefused };
Ran ran(Path path, const lean::Reply &r) {
    if (r.status != 200 || readBinAnswer(r.start).exception) return Ran::kRefused;
    if (path == kUpdata)
        return r.start.size() == r.length && !r.start.empty() && r.start.back() == 1 ? Ran::kYes : Ran::kStopped;
    return r.length >= kPacketAtLeast ? Ran::kYes : Ran::kStopped;
}

// Whether a Userlogin answered true (its Result, a Boolean, comes first).
bool provedAgain(std::string_view b) {
    if (b.size() < 24) return false;
    std::size_t pos = 24;
    for (int i = 0; i < 3 && pos < b.size(); ++i) pos += 1 + quint8(b[pos]);
    return pos + 2 <= b.size() && quint8(b[pos]) == remoting::BinMessage::tBoolean && b[pos + 1] == 1;
}

// Why a statement was refused: the status and the exception's message, or
// the plain text the HTTP layer answered with.
std::string refusal(const lean::Reply &r) {
    std::string text = "HTTP " + std::to_string(r.status) + ": ";
    const std::string_view b = r.start;
    if (b.size() < 24 || b.compare(0, 4, "NVXB") != 0) return text + std::string(b.substr(0, 120));
    std::size_t pos = 24;
    for (int i = 0; i < 3 && pos < b.size(); ++i) pos += 1 + quint8(b[pos]);
    for (int value = 0; value < 2 && pos + 5 <= b.size() && b[pos] == 1; ++value) { // class, then message (UTF-16)
        const quint32 bytes = qFromLittleEndian<quint32>(b.data() + pos + 1);
        pos += 5;
        for (quint32 i = 0; i + 1 < bytes && pos + i + 1 < b.size(); i += 2)
            text += b[pos + i + 1] == 0 ? b[pos + i] : '?';
        text += value == 0 ? ": " : "";
        pos += bytes;
    }
    return text;
}

// One request on one connection, waited for: its round trip in ms (< 0 when
// the connection broke), its answer judged by `judge`.
double call(int fd, std::string_view bytes, const std::function<void(const lean::Reply &)> &judge) {
    lean::Loop loop({fd});
    double took = -1;
    bool done = false;
    loop.send(0, bytes);
    loop.run([](Clock::time_point now) { return now + std::chrono::milliseconds(100); },
             [&](int, const lean::Reply &r, double ms) {
                 judge(r);
                 took = ms;
                 done = true;
             },
             [&](int) { done = true; }, [&] { return done; });
    return took;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

struct Leg {
    double pollP99 = 0, pollP50 = 0, pollRate = 0;
    long pollFailed = 0;
    long done = 0, stopped = 0, refused = 0, broken = 0;
    double statementMs = 0; // mean round trip of those that ran
    double serviceCores = 0, serverCpusBusy = 0, clientCores = 0, serviceWait = 0;
    std::string firstRefusal;
};

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const double legSeconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 2;
    std::vector<int> ks;
    {
        std::stringstream list(argc > 3 ? argv[3] : "4,32,64");
        for (std::string k; std::getline(list, k, ',');)
            if (std::atoi(k.c_str()) > 0) ks.push_back(std::atoi(k.c_str()));
        if (ks.empty()) ks = {4, 32, 64};
    }
    const int maxK = *std::max_element(ks.begin(), ks.end());
    constexpr double kP99Target = 1.2, kRateTarget = 0.85;
    std::vector<double> targetsMs;
    {
        std::stringstream list(argc > 4 ? argv[4] : "0.2,0.5,2,1000");
        for (std::string ms; std::getline(list, ms, ',');)
            if (std::atof(ms.c_str()) > 0) targetsMs.push_back(std::atof(ms.c_str()));
        if (targetsMs.empty()) targetsMs = {0.2, 0.5, 2, 1000};
    }
    const int kSizes = int(targetsMs.size());
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    raiseDescriptorLimit();

    // The service first, before this process starts a thread; then this
    // process moves to the CPUs left to the clients.
    const CpuSplit split = CpuSplit::of(4);
    ServerChild service(Options{kPollers + maxK, kRows, 1000, 0, split.server});
    pinTo(split.client);
    const int clientThreads = split.pinned() ? std::clamp(int(split.client.size()), 1, 4) : 4;
    QCoreApplication app(argc, argv);

    // Agents 0..63 poll; 64.. send statements. All prove themselves; the
    // pollers log in (and collect the logins after theirs).
    const int agents = kPollers + maxK;
    std::vector<QUuid> ids(static_cast<std::size_t>(agents));
    for (QUuid &id : ids) id = QUuid::createUuid();
    const std::string hello = post("/Bin", binRequest(ids[0], QStringLiteral("Sum"), [](remoting::BinMessage &m) {
                                       m.WriteInteger(QStringLiteral("A"), 1);
                                       m.WriteInteger(QStringLiteral("B"), 2);
                                   }));
    std::vector<std::string> polls;
    for (int i = 0; i < kPollers; ++i) polls.push_back(getEventsData(ids[std::size_t(i)]));
    std::vector<int> fds;
    {
        HttpLoad conns(service.port(), agents, hello);
        auto ok = [](int, int, const Answer &a) { return a.status == 200 && !readBinAnswer(a.start).exception; };
        const LoadResult proved = conns.run([&](int i, int) { return userlogin(ids[std::size_t(i)], i); }, 1, ok, 64);
        const LoadResult logins =
            conns.run([&](int i, int) { return i < kPollers ? login(ids[std::size_t(i)], i) : hello; }, 1, ok, 64);
        const LoadResult first =
            conns.run([&](int i, int) { return i < kPollers ? polls[std::size_t(i)] : hello; }, 1, ok, 64);
        if (proved.failed || logins.failed || first.failed) {
            std::fprintf(stderr, "the agents could not log in\n");
            return 2;
        }
        fds = conns.takeConnections();
    }
    const int calibrator = fds[std::size_t(kPollers)];
    auto statementCall = [&](Path path, const Statement &s, Ran &how) {
        const std::string bytes = request(ids[std::size_t(kPollers)], path, s);
        return call(calibrator, bytes, [&](const lean::Reply &r) { how = ran(path, r); });
    };

    std::printf("bench_query_fairness: %d pollers (GetEventsData, each as soon as answered) beside K = ", kPollers);
    for (int k : ks) std::printf("%d ", k);
    std::printf("agents sending statements back to back; %d rounds, legs of %.1f s; %s; client loops %d; %s\n", rounds,
                legSeconds, split.describe().c_str(), clientThreads, loadAverage().c_str());

    // The round trip of a statement that does nothing, taken off the others'
    // to give the statement's own time.
    auto roundTrip = [&](Path path, const Statement &s, int times, long &bad) {
        std::vector<double> ms;
        for (int i = 0; i < times; ++i) {
            Ran how = Ran::kRefused;
            ms.push_back(statementCall(path, s, how));
            if (how != Ran::kYes) ++bad;
        }
        return median(ms);
    };
    long bad = 0;
    const double emptyMs = roundTrip(kUpdata, Statement(1), 51, bad);
    std::vector<Statement> sizes;
    std::printf("calibration on the quiet service (the statement's own time: the round trip less that of a statement "
                "of one pair, %.3f ms):\n",
                emptyMs);
    std::printf("  %-9s %10s %6s %12s %14s %13s\n", "target", "pairs", "j", "Updata ms", "GetCityinfo ms",
                "SelectData ms");
    for (const double target : targetsMs) {
        Statement s(long(target * 3000));
        const int times = target >= 100 ? 3 : 21;
        double own = 0;
        for (int step = 0; step < 6; ++step) {
            own = roundTrip(kUpdata, s, times, bad) - emptyMs;
            if (std::abs(own - target) <= 0.1 * target) break;
            s = Statement(long(double(s.pairs) * std::clamp(target / std::max(own, 0.01), 0.1, 10.0)));
        }
        own = roundTrip(kUpdata, s, times, bad) - emptyMs;
        const double city = roundTrip(kGetCityinfo, s, times, bad) - emptyMs;
        const double select = roundTrip(kSelectData, s, times, bad) - emptyMs;
        std::printf("  %7.1f ms %10ld %6ld %12.3f %14.3f %13.3f\n", target, s.pairs, s.j, own, city, select);
        sizes.push_back(s);
    }
    if (bad) {
        std::fprintf(stderr, "%ld statements of the calibration did not run to their end\n", bad);
        return 2;
    }

    std::printf("\nper leg: the pollers' rate and latency over the leg; the statements that ran to their end, were "
                "stopped by the fence or refused, and the mean round trip of those that ran; the service's CPU in "
                "cores, the time its threads waited for a CPU while runnable (in cores; its own workers and I/O "
                "threads wait for each other too), how busy its CPUs were (all processes), the client's CPU in "
                "cores\n");

    // Sessions end a minute after their last request: before each leg every
    // agent speaks once, the pollers with a poll, the others proving
    // themselves again.
    std::vector<std::string> keepAlive;
    for (int i = 0; i < agents; ++i)
        keepAlive.push_back(i < kPollers ? polls[std::size_t(i)] : userlogin(ids[std::size_t(i)], i));
    auto refresh = [&] {
        lean::Loop loop(fds);
        int left = agents;
        long bad = 0;
        for (int i = 0; i < agents; ++i) loop.send(i, keepAlive[std::size_t(i)]);
        loop.run([](Clock::time_point now) { return now + std::chrono::milliseconds(100); },
                 [&](int i, const lean::Reply &r, double) {
                     --left;
                     if (r.status != 200 || readBinAnswer(r.start).exception) ++bad;
                     if (i >= kPollers && !provedAgain(r.start)) ++bad;
                 },
                 [&](int) {
                     --left;
                     ++bad;
                 },
                 [&] { return left == 0; });
        if (bad) {
            std::fprintf(stderr, "%ld agents could not keep their sessions\n", bad);
            std::exit(2);
        }
    };

    // Each connection's request of a leg, made once.
    std::vector<std::string> legRequests(std::size_t(kPollers + maxK));
    for (int i = 0; i < kPollers; ++i) legRequests[std::size_t(i)] = polls[std::size_t(i)];

    auto leg = [&](int k, const Statement &s, Path path) {
        for (int i = 0; i < k; ++i)
            legRequests[std::size_t(kPollers + i)] = request(ids[std::size_t(kPollers + i)], path, s);
        refresh();
        const int conns = kPollers + k;
        // The statements get going first (for a long one, past the time that
        // makes it long); then the pollers are measured for the leg's time.
        const auto start = Clock::now();
        const auto warm = start + std::chrono::milliseconds(s.pairs > 1000000 ? 1500 : 500);
        const auto end = warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(legSeconds));
        std::vector<Leg> parts(static_cast<std::size_t>(clientThreads));
        std::vector<std::vector<double>> pollMs(static_cast<std::size_t>(clientThreads));
        std::vector<double> statementTotal(static_cast<std::size_t>(clientThreads));
        const double cpu0 = benchwrk::cpuMicrosOf(service.pid()), own0 = benchwrk::ownCpuMicros(),
                     wait0 = cpuWaitSeconds(service.pid());
        std::unique_ptr<CpusBusy> busy;
        std::vector<std::thread> ts;
        std::atomic<int> measuring{0};
        for (int t = 0; t < clientThreads; ++t)
            ts.emplace_back([&, t] {
                std::vector<int> mine, mineFds;
                for (int i = t; i < conns; i += clientThreads) {
                    mine.push_back(i);
                    mineFds.push_back(fds[std::size_t(i)]);
                }
                Leg &res = parts[std::size_t(t)];
                std::vector<double> &ms = pollMs[std::size_t(t)];
                lean::Loop loop(mineFds);
                bool pollersOn = false;
                auto sendNext = [&](int a) { loop.send(a, legRequests[std::size_t(mine[std::size_t(a)])]); };
                for (int a = 0; a < int(mine.size()); ++a)
                    if (mine[std::size_t(a)] >= kPollers) sendNext(a);
                const auto guard = end + std::chrono::seconds(120);
                loop.run(
                    [&](Clock::time_point now) {
                        if (!pollersOn && now >= warm) {
                            pollersOn = true;
                            if (measuring.fetch_add(1) == 0) busy = std::make_unique<CpusBusy>(split.server);
                            for (int a = 0; a < int(mine.size()); ++a)
                                if (mine[std::size_t(a)] < kPollers) sendNext(a);
                        }
                        return pollersOn ? now + std::chrono::milliseconds(100) : warm;
                    },
                    [&](int a, const lean::Reply &r, double took) {
                        const auto now = Clock::now();
                        if (mine[std::size_t(a)] < kPollers) {
                            if (r.status != 200 || readBinAnswer(r.start).exception) ++res.pollFailed;
                            if (now <= end) ms.push_back(took);
                        } else {
                            switch (ran(path, r)) {
                            case Ran::kYes:
                                ++res.done;
                                statementTotal[std::size_t(t)] += took;
                                break;
                            case Ran::kStopped:
                                ++res.stopped;
                                break;
                            default:
                                if (res.refused++ == 0) res.firstRefusal = refusal(r);
                            }
                        }
                        if (now < end) sendNext(a);
                    },
                    [&](int a) {
                        if (mine[std::size_t(a)] < kPollers)
                            ++res.pollFailed;
                        else
                            ++res.broken;
                    },
                    [&] { return (Clock::now() >= end && loop.busy() == 0) || Clock::now() >= guard; });
                if (loop.busy()) {
                    std::fprintf(stderr, "%d requests unanswered 120 s after a leg\n", loop.busy());
                    res.broken += loop.busy();
                }
            });
        for (auto &t : ts) t.join();
        Leg all;
        std::vector<double> ms;
        double statementSum = 0;
        for (int t = 0; t < clientThreads; ++t) {
            const Leg &p = parts[std::size_t(t)];
            ms.insert(ms.end(), pollMs[std::size_t(t)].begin(), pollMs[std::size_t(t)].end());
            all.pollFailed += p.pollFailed;
            all.done += p.done;
            all.stopped += p.stopped;
            all.refused += p.refused;
            all.broken += p.broken;
            if (all.firstRefusal.empty()) all.firstRefusal = p.firstRefusal;
            statementSum += statementTotal[std::size_t(t)];
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        all.serviceCores = (benchwrk::cpuMicrosOf(service.pid()) - cpu0) / 1e6 / took;
        all.clientCores = (benchwrk::ownCpuMicros() - own0) / 1e6 / took;
        all.serviceWait = (cpuWaitSeconds(service.pid()) - wait0) / took;
        all.serverCpusBusy = busy ? busy->share() : 0;
        all.pollP99 = percentile(ms, 0.99);
        all.pollP50 = percentile(ms, 0.5);
        all.pollRate = double(ms.size()) / legSeconds;
        all.statementMs = all.done ? statementSum / double(all.done) : 0;
        return all;
    };

    struct Figures {
        Rounds p99, rate;
    };
    std::vector<Figures> figures; // per K, size and path (GetCityinfo, SelectData)
    long pollFailures = 0, broken = 0;
    for (const int k : ks)
        for (int z = 0; z < kSizes; ++z) {
            Figures f[2];
            for (int p = 0; p < 2; ++p) {
                char name[96];
                std::snprintf(name, sizeof name, "K=%d %g ms %s: polls' p99", k, targetsMs[std::size_t(z)],
                              kPathNames[p + 1]);
                f[p].p99.name = name;
                std::snprintf(name, sizeof name, "K=%d %g ms %s: polls' rate", k, targetsMs[std::size_t(z)],
                              kPathNames[p + 1]);
                f[p].rate.name = name;
            }
            std::printf("\nK = %d statements of %g ms at once (%ld pairs)\n", k, targetsMs[std::size_t(z)],
                        sizes[std::size_t(z)].pairs);
            std::printf("  %-5s %-11s %9s %8s %8s %7s %7s %7s %10s %6s %6s %6s %6s %-20s %s\n", "round", "path",
                        "polls/s", "p50 ms", "p99 ms", "done", "stopped", "refused", "stmt ms", "cores", "waited",
                        "busy", "client", "ratios", "machine");
            for (int round = 0; round < rounds; ++round) {
                Leg legs[kPaths];
                for (int i = 0; i < kPaths; ++i) {
                    const Path path = Path((i + round) % kPaths);
                    legs[path] = leg(k, sizes[std::size_t(z)], path);
                    pollFailures += legs[path].pollFailed;
                    broken += legs[path].broken + legs[path].refused;
                }
                for (int path = 0; path < kPaths; ++path) {
                    const Leg &l = legs[path];
                    char ratios[48] = "(baseline)";
                    if (path != kUpdata) {
                        const double p99 = legs[kUpdata].pollP99 > 0 ? l.pollP99 / legs[kUpdata].pollP99 : 0;
                        const double rate = legs[kUpdata].pollRate > 0 ? l.pollRate / legs[kUpdata].pollRate : 0;
                        f[path - 1].p99.ratios.push_back(p99);
                        f[path - 1].rate.ratios.push_back(rate);
                        std::snprintf(ratios, sizeof ratios, "p99 %.2f rate %.2f", p99, rate);
                    }
                    std::printf("  %-5d %-11s %9.0f %8.2f %8.2f %7ld %7ld %7ld %10.2f %6.2f %6.2f %5.0f%% %6.2f %-20s "
                                "%s\n",
                                round + 1, kPathNames[path], l.pollRate, l.pollP50, l.pollP99, l.done, l.stopped,
                                l.refused, l.statementMs, l.serviceCores, l.serviceWait, 100 * l.serverCpusBusy,
                                l.clientCores, ratios, loadAverage().c_str());
                    if (!l.firstRefusal.empty())
                        std::printf("        refused, the first: %s\n", l.firstRefusal.c_str());
                }
            }
            figures.push_back(f[0]);
            figures.push_back(f[1]);
        }

    std::printf("\nratios against the Updata leg of the same round (median decides); %s\n", loadAverage().c_str());
    bool met = true;
    for (const Figures &f : figures) {
        met = f.p99.report(kP99Target, false) && met;
        met = f.rate.report(kRateTarget, true) && met;
    }
    if (broken) std::printf("statements refused or connections broken: %ld\n", broken);
    if (pollFailures) {
        std::printf("polls failed: %ld\n", pollFailures);
        return 2;
    }
    return met ? 0 : 1;
}
