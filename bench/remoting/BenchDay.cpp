// A call centre's day on the real service: N agents, each keeping one
// connection open all day. At the shift start every agent proves itself
// (Userlogin) and logs in (Login), 64 at a time, and collects the logins of
// those after it. Then, each on its own timer with a random phase:
//   - GetEventsData every second (the agent's poll),
//   - a message a minute (SendMessage to one other agent, by its address),
//   - a query every 10 s (SelectData of one row of calltask),
//   - a file part every 5 minutes (DownloadFilePart, 256 KiB, the parts of a
//     1 MiB file in turn).
// `compress` divides every period (2: the day runs twice as fast): say so
// with the figures. The day lasts `seconds` of wall time.
//
// The figures are the service's, not its clients': the service (and the
// echo) run on CPUs of their own (the first 4 this process may use), the
// agents on the others, driven by the lean client (LeanClient.h: a few epoll
// loops, requests encoded once and patched, answers read in place). Its own
// CPU is printed beside the service's, and so is how busy the service's
// CPUs were, whoever ran on them: the machine is shared.
//
// Prints the service's CPU per agent-second of the day (agent-seconds of the
// day's own time, so compressed days count what they stand for), the cores it
// kept busy, p50/p99/max of each operation over the day (from the request's
// first byte sent to its answer's last), the machine's load, and the
// service's resident memory and threads. Baseline in the same run: the bare
// libmicrohttpd echo (BenchHttp.h) on the same CPUs, holding the same N
// connections and answering the same requests on the same timers from the
// same client. Exits non-zero when a request fails, a message is not
// delivered exactly once, or the polls' p99 passes their period.
//   bench_callcentre_day [agents = 1000] [seconds = 60] [compress = 1] [service CPUs = 4]
#include "BenchRealService.h"
#include "BenchWrk.h"
#include "LeanClient.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <queue>
#include <random>

using namespace benchhttp;
using namespace benchsvc;

namespace {

enum Kind { kPoll, kMessage, kQuery, kFile, kKinds };
const char *const kKindNames[kKinds] = {"GetEventsData", "SendMessage", "SelectData", "DownloadFilePart"};
const double kPeriodSeconds[kKinds] = {1, 60, 10, 300};
constexpr int kPartBytes = 256 * 1024, kShareKiB = 1024, kParts = kShareKiB * 1024 / kPartBytes;
constexpr int kCalltaskRows = 10000;

struct DayResult {
    std::vector<double> latencyMs[kKinds];
    long sent[kKinds] = {};
    long failed = 0;
    long eventsCollected = 0; // the counts the polls answered with, the last poll's included
    long lastPollsFailed = 0;
    double seconds = 0;
    double clientWait = 0; // s the client's threads waited for a CPU

    void add(const DayResult &p) {
        for (int k = 0; k < kKinds; ++k) {
            latencyMs[k].insert(latencyMs[k].end(), p.latencyMs[k].begin(), p.latencyMs[k].end());
            sent[k] += p.sent[k];
        }
        failed += p.failed;
        eventsCollected += p.eventsCollected;
        lastPollsFailed += p.lastPollsFailed;
        clientWait += p.clientWait;
    }
};

// The day's requests, encoded once (for the first agent, with sentinels where
// values change) and patched per agent and per send.
class Requests {
public:
    Requests(const std::vector<QUuid> &ids, const std::vector<QUuid> &addresses) : ids_(ids) {
        const QString sentinelAddress = QStringLiteral("{SSSSSSSS-SSSS-SSSS-SSSS-SSSSSSSSSSSS}");
        templates_[kPoll] = lean::Prebuilt(getEventsData(ids[0]));
        templates_[kMessage] = lean::Prebuilt(sendMessage(ids[0], sentinelAddress));
        templates_[kQuery] = lean::Prebuilt(selectData(ids[0], kRowSentinel));
        templates_[kFile] = lean::Prebuilt(downloadFilePart(ids[0], lean::kIntSentinel));
        const std::string client = ids[0].toRfc4122().toStdString();
        for (int k = 0; k < kKinds; ++k) client_[k] = templates_[k].place(client);
        destination_ = templates_[kMessage].place(utf16(sentinelAddress));
        row_ = templates_[kQuery].place(kRowSentinel);
        part_ = templates_[kFile].place(lean::intSentinel()) + 1;
        for (const QUuid &a : addresses) destinations_.push_back(utf16(a.toString(QUuid::WithBraces)));

        // The patching must give what the encoder gives.
        for (const int agent : {0, 1, int(ids.size()) - 1}) {
            Agent a = forAgent(agent);
            const long seq = 3;
            const std::string direct[kKinds] = {
                getEventsData(ids[std::size_t(agent)]),
                sendMessage(ids[std::size_t(agent)],
                            addresses[std::size_t(destination(agent, seq))].toString(QUuid::WithBraces)),
                selectData(ids[std::size_t(agent)], rowText(agent, seq)),
                downloadFilePart(ids[std::size_t(agent)], partOf(seq))};
            for (int k = 0; k < kKinds; ++k)
                if (next(a, Kind(k), agent, seq) != direct[k]) {
                    std::fprintf(stderr, "a patched %s differs from the encoder's\n", kKindNames[k]);
                    std::exit(2);
                }
        }
    }

    // One agent's requests, its client identifier in place.
    struct Agent {
        lean::Prebuilt r[kKinds];
    };
    Agent forAgent(int agent) const {
        Agent a;
        const std::string client = ids_[std::size_t(agent)].toRfc4122().toStdString();
        for (int k = 0; k < kKinds; ++k) {
            a.r[k] = templates_[k];
            a.r[k].patch(client_[k], client);
        }
        return a;
    }

    // The agent's next request of a kind (its seq-th), patched in place.
    std::string_view next(Agent &a, Kind k, int agent, long seq) const {
        switch (k) {
        case kMessage:
            a.r[k].patch(destination_, destinations_[std::size_t(destination(agent, seq))]);
            break;
        case kQuery:
            a.r[k].patch(row_, rowText(agent, seq));
            break;
        case kFile:
            a.r[k].patchInt32(part_, partOf(seq));
            break;
        default:
            break;
        }
        return a.r[k].bytes();
    }

private:
    static constexpr const char *kRowSentinel = "id = ~~~~~~";

    int destination(int agent, long seq) const {
        const int n = int(ids_.size());
        int to = int((agent + 1 + seq * 7919) % n); // another agent each time
        if (to == agent) to = (agent + 1) % n;
        return to;
    }
    static std::string rowText(int agent, long seq) {
        char text[16];
        std::snprintf(text, sizeof text, "id = %6d", 1 + int((agent * 131 + seq * 977) % kCalltaskRows));
        return text;
    }
    static int partOf(long seq) { return int(1 + seq % kParts); }
    static std::string utf16(const QString &s) {
        std::string out;
        for (const QChar c : s) {
            out += char(c.unicode() & 0xff);
            out += char(c.unicode() >> 8);
        }
        return out;
    }

    static std::string sendMessage(const QUuid &id, const QString &to) {
        return post("/Bin", binRequest(id, QStringLiteral("SendMessage"), [&](remoting::BinMessage &m) {
                        m.WriteUnicodeString(QStringLiteral("aMessageText"),
                                             QString::fromUtf8("客户要求下午回电，请跟进"));
                        m.WriteUnicodeString(QStringLiteral("aDestination"), to);
                    }));
    }
    static std::string selectData(const QUuid &id, const std::string &where) {
        return post("/Bin", binRequest(id, QStringLiteral("SelectData"), [&](remoting::BinMessage &m) {
                        m.WriteInteger(QStringLiteral("PageSize"), 1);
                        m.WriteInteger(QStringLiteral("PageCurren"), 1);
                        m.WriteAnsiString(QStringLiteral("FdName"), "id");
                        m.WriteAnsiString(QStringLiteral("SelectStr"), "id, callname, callnumber");
                        m.WriteAnsiString(QStringLiteral("FromStr"), "calltask");
                        m.WriteAnsiString(QStringLiteral("WhereStr"), QByteArray::fromStdString(where));
                        m.WriteAnsiString(QStringLiteral("OrderbyStr"), "id");
                    }));
    }
    static std::string downloadFilePart(const QUuid &id, int part) {
        return post("/Bin", binRequest(id, QStringLiteral("DownloadFilePart"), [&](remoting::BinMessage &m) {
                        m.WriteAnsiString(QStringLiteral("Filename"), kShareFile);
                        m.WriteInteger(QStringLiteral("PartNo"), part);
                        m.WriteInteger(QStringLiteral("PartSize"), kPartBytes);
                    }));
    }

    const std::vector<QUuid> &ids_;
    lean::Prebuilt templates_[kKinds];
    std::size_t client_[kKinds] = {}, destination_ = 0, row_ = 0, part_ = 0;
    std::vector<std::string> destinations_;
};

// Whether an answer is what the operation should get; counts what a poll
// collected. The echo answers every request with its own body.
using Check = std::function<bool(Kind, const lean::Reply &, DayResult &)>;

// The agents on their timers, each over its own open connection, from a few
// threads (one lean loop each, agent t, t + threads, ...). After the day each
// agent polls once more (lastPoll), so that what was still waiting is
// collected.
class Day {
public:
    Day(std::vector<int> fds, const Requests &requests, double compress, int threads)
        : fds_(std::move(fds)), requests_(requests), compress_(compress), threads_(std::max(1, threads)) {}
    ~Day() {
        const linger now{1, 0}; // a reset, not TIME_WAIT: the ports are needed again
        for (int fd : fds_) {
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            ::close(fd);
        }
    }

    DayResult run(double seconds, const Check &check, bool lastPoll) {
        std::vector<DayResult> parts(static_cast<std::size_t>(threads_));
        std::vector<std::thread> ts;
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        for (int t = 0; t < threads_; ++t)
            ts.emplace_back([&, t] {
                const double wait0 = threadCpuWaitSeconds();
                loop(t, start, end, check, lastPoll, parts[std::size_t(t)]);
                parts[std::size_t(t)].clientWait = threadCpuWaitSeconds() - wait0;
            });
        for (auto &t : ts) t.join();
        DayResult all;
        all.seconds = seconds;
        for (const DayResult &p : parts) all.add(p);
        return all;
    }

private:
    struct Agent {
        int index = 0; // among all agents
        Requests::Agent requests;
        std::deque<Kind> due; // operations whose time has come, in order
        Kind kind = kPoll;    // the one under way
        long seq[kKinds] = {};
    };
    struct Timer {
        Clock::time_point at;
        int agent; // the loop's
        Kind kind;
        bool operator>(const Timer &o) const { return at > o.at; }
    };

    void loop(int t, Clock::time_point start, Clock::time_point end, const Check &check, bool lastPoll,
              DayResult &res) {
        std::vector<int> fds;
        std::vector<Agent> agents;
        for (int i = t; i < int(fds_.size()); i += threads_) {
            fds.push_back(fds_[std::size_t(i)]);
            agents.push_back(Agent{i, requests_.forAgent(i), {}, kPoll, {}});
        }
        res.latencyMs[kPoll].reserve(
            std::size_t(double(agents.size()) * std::chrono::duration<double>(end - start).count() * compress_ + 1024));
        lean::Loop loop(fds);
        std::mt19937 rng(unsigned(t) * 7919u + 1u);
        std::uniform_real_distribution<double> phase(0, 1);
        auto period = [&](Kind k) {
            return std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(kPeriodSeconds[k] / compress_));
        };
        std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
        for (int a = 0; a < int(agents.size()); ++a)
            for (int k = 0; k < kKinds; ++k)
                timers.push(
                    {start + std::chrono::duration_cast<Clock::duration>(period(Kind(k)) * phase(rng)), a, Kind(k)});

        auto next = [&](int a) {
            Agent &g = agents[std::size_t(a)];
            if (!loop.idle(a) || g.due.empty()) return;
            g.kind = g.due.front();
            g.due.pop_front();
            ++res.sent[g.kind];
            loop.send(a, requests_.next(g.requests, g.kind, g.index, g.seq[g.kind]++));
        };
        auto answered = [&](int a, const lean::Reply &r, double ms) {
            Agent &g = agents[std::size_t(a)];
            res.latencyMs[g.kind].push_back(ms);
            if (!check(g.kind, r, res)) ++res.failed;
            next(a);
        };
        auto broken = [&](int a) {
            ++res.failed;
            agents[std::size_t(a)].due.clear();
        };
        // The day: timers fire until its end.
        loop.run(
            [&](Clock::time_point now) {
                while (!timers.empty() && timers.top().at <= now) {
                    Timer tm = timers.top();
                    timers.pop();
                    agents[std::size_t(tm.agent)].due.push_back(tm.kind);
                    tm.at += period(tm.kind);
                    timers.push(tm);
                    next(tm.agent);
                }
                return std::min(end, timers.top().at);
            },
            answered, broken, [&] { return Clock::now() >= end; });
        // No new operations: those under way and those already due finish.
        const auto guard = Clock::now() + std::chrono::seconds(60);
        auto settled = [&] {
            if (loop.busy() == 0) return true;
            if (Clock::now() < guard) return false;
            std::fprintf(stderr, "%d requests unanswered 60 s after the day's end\n", loop.busy());
            res.failed += loop.busy();
            return true;
        };
        loop.run([&](Clock::time_point now) { return now + std::chrono::milliseconds(100); }, answered, broken,
                 settled);
        if (!lastPoll || loop.busy() != 0) return;
        for (int a = 0; a < int(agents.size()); ++a)
            if (loop.idle(a)) loop.send(a, requests_.next(agents[std::size_t(a)].requests, kPoll, 0, 0));
        loop.run([&](Clock::time_point now) { return now + std::chrono::milliseconds(100); },
                 [&](int, const lean::Reply &r, double) {
                     if (!check(kPoll, r, res)) ++res.lastPollsFailed;
                 },
                 [&](int) { ++res.lastPollsFailed; }, settled);
    }

    std::vector<int> fds_;
    const Requests &requests_;
    double compress_;
    int threads_;
};

long threadsOf(int pid) { return statusKiB("Threads", pid); }

long openFilesOf(int pid) {
    long n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// The service's resident memory (its own and the file pages it maps), threads
// and open files, every tenth of the day while it runs.
class Sampler {
public:
    Sampler(int pid, double seconds)
        : thread_([this, pid, seconds] {
              const auto step = std::chrono::duration<double>(seconds / 10);
              std::unique_lock l(m_);
              for (int i = 1; i <= 10 && !cv_.wait_for(l, step, [this] { return stop_; }); ++i)
                  std::printf(
                      "  at %3d%%: resident %.1f MiB (anonymous %.1f, file pages %.1f), %ld threads, %ld open files\n",
                      i * 10, statusKiB("VmRSS", pid) / 1024.0, statusKiB("RssAnon", pid) / 1024.0,
                      statusKiB("RssFile", pid) / 1024.0, threadsOf(pid), openFilesOf(pid));
          }) {}
    ~Sampler() {
        {
            std::lock_guard l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::max(2, std::atoi(argv[1])) : 1000;
    const double seconds = argc > 2 ? std::max(5.0, std::atof(argv[2])) : 60;
    const double compress = argc > 3 ? std::max(0.01, std::atof(argv[3])) : 1;
    const int serviceCpus = argc > 4 ? std::max(1, std::atoi(argv[4])) : 4;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long fds = raiseDescriptorLimit();
    // Each side holds every agent's connection in one process; the service
    // keeps 512 descriptors of its limit for its own files.
    if (fds > 0 && n > fds - 600) {
        std::fprintf(stderr,
                     "%d agents need as many connections in one process: the open-file limit here is %ld (the hard "
                     "limit, which only a process allowed to raise it could lift), enough for %ld\n",
                     n, fds, fds - 600);
        return 2;
    }

    // The children first, before this process starts a thread; then this
    // process moves to the CPUs left to the clients.
    const CpuSplit split = CpuSplit::of(serviceCpus);
    ServerChild service(Options{n, kCalltaskRows, n + 1000, kShareKiB, split.server});
    EchoChild echo(split.server);
    pinTo(split.client);
    const int clientThreads = split.pinned() ? std::clamp(int(split.client.size()), 1, 4) : 4;
    QCoreApplication app(argc, argv);
    std::printf("%d agents, a day of %.0f s of wall time at compression %.2f (a poll every %.3f s, a message every "
                "%.1f s, a query every %.2f s, a file part every %.1f s per agent); %s; I/O loops per server %zu, "
                "client loops %d; open files: bench %ld, service %s; %s\n",
                n, seconds, compress, kPeriodSeconds[kPoll] / compress, kPeriodSeconds[kMessage] / compress,
                kPeriodSeconds[kQuery] / compress, kPeriodSeconds[kFile] / compress, split.describe().c_str(),
                split.pinned() ? split.server.size() : std::size_t(cores()), clientThreads, fds,
                service.openFilesLimit().c_str(), loadAverage().c_str());

    std::vector<QUuid> ids(static_cast<std::size_t>(n));
    for (QUuid &id : ids) id = QUuid::createUuid();
    const std::string hello = post("/Bin", binRequest(ids[0], QStringLiteral("Sum"), [](remoting::BinMessage &m) {
                                       m.WriteInteger(QStringLiteral("A"), 1);
                                       m.WriteInteger(QStringLiteral("B"), 2);
                                   }));
    auto ok = [](int, int, const Answer &a) { return a.status == 200 && !readBinAnswer(a.start).exception; };
    std::vector<std::string> polls;
    for (const QUuid &id : ids) polls.push_back(getEventsData(id));

    auto serviceCheck = [](Kind k, const lean::Reply &r, DayResult &res) {
        const BinAnswer b = readBinAnswer(r.start);
        if (r.status != 200 || b.exception) return false;
        if (k == kPoll) res.eventsCollected += std::max(0, b.firstInteger);
        return k != kFile || r.length >= std::size_t(kPartBytes);
    };
    auto echoCheck = [](Kind, const lean::Reply &r, DayResult &) { return r.status == 200; };

    struct Cpu {
        double server = 0, client = 0, serverCpusBusy = 0, clientCpusBusy = 0, serverWait = 0;
    };
    auto report = [&](const char *who, const DayResult &r, const Cpu &cpu) {
        const double agentSeconds = double(n) * r.seconds * compress;
        long requests = 0;
        for (int k = 0; k < kKinds; ++k) requests += r.sent[k];
        std::printf("%s: %.1f s, %.0f requests/s; its CPU %.1f s = %.2f cores busy, %.1f us per agent-second of the "
                    "day, %.1f us per request; the client's CPU %.2f cores; CPUs busy (all processes): server's "
                    "%.0f%%, client's %.0f%%; waited for a CPU while runnable: server %.2f cores, client %.2f cores; "
                    "%ld failed; %s\n",
                    who, r.seconds, double(requests) / r.seconds, cpu.server / 1e6, cpu.server / 1e6 / r.seconds,
                    cpu.server / agentSeconds, requests ? cpu.server / double(requests) : 0,
                    cpu.client / 1e6 / r.seconds, 100 * cpu.serverCpusBusy, 100 * cpu.clientCpusBusy,
                    cpu.serverWait / r.seconds, r.clientWait / r.seconds, r.failed, loadAverage().c_str());
        for (int k = 0; k < kKinds; ++k)
            std::printf("  %-17s %8ld sent  p50 %8.2f ms  p99 %8.2f ms  max %8.1f ms\n", kKindNames[k], r.sent[k],
                        percentile(r.latencyMs[k], 0.5), percentile(r.latencyMs[k], 0.99),
                        r.latencyMs[k].empty() ? 0 : *std::max_element(r.latencyMs[k].begin(), r.latencyMs[k].end()));
        return cpu.server / agentSeconds;
    };
    auto day = [&](std::vector<int> conns, const Requests &requests, int pid, const Check &check, bool lastPoll,
                   Cpu &cpu) {
        Day d(std::move(conns), requests, compress, clientThreads);
        const CpusBusy serverCpus(split.server), clientCpus(split.client);
        const double cpu0 = benchwrk::cpuMicrosOf(pid), own0 = benchwrk::ownCpuMicros(), wait0 = cpuWaitSeconds(pid);
        std::unique_ptr<Sampler> sampler;
        if (lastPoll) sampler = std::make_unique<Sampler>(pid, seconds);
        DayResult r = d.run(seconds, check, lastPoll);
        sampler.reset();
        cpu = Cpu{benchwrk::cpuMicrosOf(pid) - cpu0, benchwrk::ownCpuMicros() - own0, serverCpus.share(),
                  clientCpus.share(), cpuWaitSeconds(pid) - wait0};
        return r;
    };

    bool met = true;
    double servicePerAgentSecond = 0, echoPerAgentSecond = 0;
    std::vector<QUuid> addresses;
    {
        // The shift starts: every agent proves itself and logs in, then
        // collects the logins after its own.
        HttpLoad shift(service.port(), n, hello);
        auto t0 = Clock::now();
        const LoadResult proved = shift.run([&](int i, int) { return userlogin(ids[std::size_t(i)], i); }, 1, ok, 64);
        const LoadResult logins = shift.run([&](int i, int) { return login(ids[std::size_t(i)], i); }, 1, ok, 64);
        const LoadResult first = shift.run([&](int i, int) { return polls[std::size_t(i)]; }, 1, ok, 64);
        std::printf("shift start: %d agents logged in and collected in %.1f s (slowest Userlogin %.1f ms, Login %.1f "
                    "ms, first poll %.1f ms); %ld failed; %s\n",
                    n, std::chrono::duration<double>(Clock::now() - t0).count(), proved.maxMs(), logins.maxMs(),
                    first.maxMs(), proved.failed + logins.failed + first.failed, loadAverage().c_str());
        if (proved.failed || logins.failed || first.failed) return 2;
        addresses = service.addressesOf(ids);
        for (const QUuid &a : addresses)
            if (a.isNull()) {
                std::fprintf(stderr, "an agent's session has gone\n");
                return 2;
            }
        const Requests requests(ids, addresses);

        Cpu cpu;
        const DayResult r = day(shift.takeConnections(), requests, service.pid(), serviceCheck, true, cpu);
        servicePerAgentSecond = report("service", r, cpu);
        // Every message sent must have reached its one recipient, by the end
        // of the last poll each agent made after the day.
        const long delivered = r.eventsCollected;
        const long messages = r.sent[kMessage];
        std::printf("  messages sent %ld, delivered %ld (last polls failed: %ld); service resident %.1f MiB (peak "
                    "%.1f), %ld threads\n",
                    messages, delivered, r.lastPollsFailed, service.rssKiB() / 1024.0, service.peakKiB() / 1024.0,
                    threadsOf(service.pid()));
        const double pollP99 = percentile(r.latencyMs[kPoll], 0.99),
                     pollPeriodMs = 1000 * kPeriodSeconds[kPoll] / compress;
        if (r.failed || r.lastPollsFailed || delivered != messages || pollP99 > pollPeriodMs) met = false;
        std::printf("  polls p99 %.1f ms (target <= %.0f ms, the poll period): %s; every message delivered once: %s; "
                    "failed requests: %ld\n",
                    pollP99, pollPeriodMs, pollP99 <= pollPeriodMs ? "met" : "MISSED",
                    delivered == messages ? "yes" : "NO", r.failed);

        // The baseline: the same connections, requests, timers and client
        // against the bare echo.
        HttpLoad echoConnections(echo.port(), n, hello);
        const DayResult e = day(echoConnections.takeConnections(), requests, echo.pid(), echoCheck, false, cpu);
        echoPerAgentSecond = report("bare echo", e, cpu);
        if (e.failed) met = false;
    }
    std::printf("service / echo, CPU per agent-second: %.2f; %s\n",
                echoPerAgentSecond > 0 ? servicePerAgentSecond / echoPerAgentSecond : 0, loadAverage().c_str());
    return met ? 0 : 1;
}
