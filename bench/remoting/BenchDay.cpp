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
// Prints the service's CPU per agent-second of the day (agent-seconds of the
// day's own time, so compressed days count what they stand for), the cores it
// kept busy, p50/p99/max of each operation over the day, the machine's load,
// and the service's resident memory and threads. Baseline in the same run:
// the bare libmicrohttpd echo (BenchHttp.h) holding the same N connections
// and answering the same requests on the same timers; its CPU per
// agent-second beside the service's. Exits non-zero when a request fails, a
// message is not delivered exactly once, or the polls' p99 passes their
// period.
//   bench_callcentre_day [agents = 1000] [seconds = 60] [compress = 1]
#include "BenchRealService.h"
#include "BenchWrk.h"
#include "platform/text/AsciiCase.h"

#include <condition_variable>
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

struct DayResult {
    std::vector<double> latencyMs[kKinds];
    long sent[kKinds] = {};
    long failed = 0;
    long eventsCollected = 0;   // the counts the polls answered with
    double seconds = 0;
};

// Agents on their timers, each over its own open connection, from a few
// threads (one epoll loop each). make() gives the request of one operation;
// check() judges its answer (and may count what it carried).
class Day {
public:
    using Make = std::function<std::string(Kind, int agent, long seq)>;
    using Check = std::function<bool(Kind, int agent, const std::string &head, const std::string &bodyStart,
                                     std::size_t bodyLength, DayResult &)>;

    Day(std::vector<int> fds, double compress, int threads = 4)
        : fds_(std::move(fds)), compress_(compress), threads_(std::max(1, threads)) {}
    ~Day() {
        const linger now{1, 0};   // a reset, not TIME_WAIT: the ports are needed again
        for (int fd : fds_) {
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            ::close(fd);
        }
    }

    DayResult run(double seconds, const Make &make, const Check &check) {
        std::vector<DayResult> parts(static_cast<std::size_t>(threads_));
        std::vector<std::thread> ts;
        const auto start = Clock::now();
        for (int t = 0; t < threads_; ++t)
            ts.emplace_back([&, t] { loop(t, start, start + std::chrono::duration_cast<Clock::duration>(
                                                             std::chrono::duration<double>(seconds)),
                                         make, check, parts[std::size_t(t)]); });
        for (auto &t : ts) t.join();
        DayResult all;
        all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (DayResult &p : parts) {
            for (int k = 0; k < kKinds; ++k) {
                all.latencyMs[k].insert(all.latencyMs[k].end(), p.latencyMs[k].begin(), p.latencyMs[k].end());
                all.sent[k] += p.sent[k];
            }
            all.failed += p.failed;
            all.eventsCollected += p.eventsCollected;
        }
        return all;
    }

private:
    struct Agent {
        std::deque<Kind> due;   // operations whose time has come, in order
        bool busy = false;
        Kind kind = kPoll;
        long seq[kKinds] = {};
        std::string out;
        std::size_t sent = 0;
        std::string head, bodyStart;
        bool inBody = false;
        std::size_t bodyLeft = 0, bodyLength = 0;
        Clock::time_point began;
    };
    struct Timer {
        Clock::time_point at;
        int agent;
        Kind kind;
        bool operator>(const Timer &o) const { return at > o.at; }
    };

    void loop(int t, Clock::time_point start, Clock::time_point end, const Make &make, const Check &check,
              DayResult &res) {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        std::mt19937 rng(unsigned(t) * 7919u + 1u);
        std::vector<Agent> agents(fds_.size());
        std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
        auto period = [&](Kind k) {
            return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kPeriodSeconds[k] / compress_));
        };
        for (int i = t; i < int(fds_.size()); i += threads_) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
            ev.data.u32 = uint32_t(i);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fds_[std::size_t(i)], &ev);
            for (int k = 0; k < kKinds; ++k) {
                std::uniform_real_distribution<double> phase(0, 1);
                timers.push({start + std::chrono::duration_cast<Clock::duration>(period(Kind(k)) * phase(rng)), i,
                             Kind(k)});
            }
        }
        auto send = [&](int i) {
            Agent &a = agents[std::size_t(i)];
            while (a.sent < a.out.size()) {
                const ssize_t n = ::send(fds_[std::size_t(i)], a.out.data() + a.sent, a.out.size() - a.sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                a.sent += std::size_t(n);
            }
        };
        auto next = [&](int i) {
            Agent &a = agents[std::size_t(i)];
            if (a.busy || a.due.empty()) return;
            a.kind = a.due.front();
            a.due.pop_front();
            a.out = make(a.kind, i, a.seq[a.kind]++);
            a.sent = 0;
            a.head.clear();
            a.bodyStart.clear();
            a.inBody = false;
            a.busy = true;
            a.began = Clock::now();
            ++res.sent[a.kind];
            send(i);
        };
        std::vector<char> buf(512 * 1024);
        std::vector<epoll_event> events(1024);
        int open = 0;
        for (int i = t; i < int(fds_.size()); i += threads_) ++open;
        bool ending = false;
        while (open > 0) {
            const auto now = Clock::now();
            if (!ending && now >= end) ending = true;   // no new operations: the ones under way finish
            while (!ending && !timers.empty() && timers.top().at <= now) {
                Timer tm = timers.top();
                timers.pop();
                agents[std::size_t(tm.agent)].due.push_back(tm.kind);
                tm.at += period(tm.kind);
                timers.push(tm);
                next(tm.agent);
            }
            if (ending) {
                int busy = 0;
                for (int i = t; i < int(fds_.size()); i += threads_) busy += agents[std::size_t(i)].busy;
                if (busy == 0) break;
            }
            int wait = 1000;
            if (!ending && !timers.empty())
                wait = int(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(timers.top().at - Clock::now()).count()));
            const int n = ::epoll_wait(ep, events.data(), int(events.size()), std::min(wait, 1000));
            for (int e = 0; e < n; ++e) {
                const int i = int(events[std::size_t(e)].data.u32);
                Agent &a = agents[std::size_t(i)];
                if (!a.busy) continue;
                if (events[std::size_t(e)].events & EPOLLOUT) send(i);
                bool done = false, broken = false;
                for (;;) {
                    const ssize_t got = ::recv(fds_[std::size_t(i)], buf.data(), buf.size(), 0);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                        broken = true;
                        break;
                    }
                    if (got < 0) break;
                    if (!take(a, buf.data(), std::size_t(got))) {
                        broken = true;
                        break;
                    }
                    if (a.inBody && a.bodyLeft == 0) {
                        done = true;
                        break;
                    }
                }
                if (done) {
                    res.latencyMs[a.kind].push_back(std::chrono::duration<double, std::milli>(Clock::now() - a.began).count());
                    if (!check(a.kind, i, a.head, a.bodyStart, a.bodyLength, res)) ++res.failed;
                    a.busy = false;
                    next(i);
                } else if (broken) {
                    ++res.failed;
                    a.busy = false;
                    a.due.clear();
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fds_[std::size_t(i)], nullptr);
                    --open;
                }
            }
        }
        ::close(ep);
    }

    static bool take(Agent &a, const char *p, std::size_t n) {
        if (!a.inBody) {
            a.head.append(p, n);
            const std::size_t end = a.head.find("\r\n\r\n");
            if (end == std::string::npos) return a.head.size() < 64 * 1024;
            const std::size_t cl = text::findAscii(std::string_view(a.head).substr(0, end), "\r\ncontent-length:");
            if (cl == std::string::npos) return false;
            a.bodyLeft = a.bodyLength = std::strtoull(a.head.c_str() + cl + 17, nullptr, 10);
            a.inBody = true;
            const std::string rest = a.head.substr(end + 4);
            a.head.resize(end);
            return rest.empty() || take(a, rest.data(), rest.size());
        }
        if (n > a.bodyLeft) return false;
        if (a.bodyStart.size() < 512) a.bodyStart.append(p, std::min(n, 512 - a.bodyStart.size()));
        a.bodyLeft -= n;
        return true;
    }

    std::vector<int> fds_;
    double compress_;
    int threads_;
};

// Opens n connections to port, each answered once.
std::vector<int> connections(int port, int n, const std::string &hello) {
    HttpLoad load(port, n, hello);
    return load.takeConnections();
}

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
    Sampler(int pid, double seconds) : thread_([this, pid, seconds] {
        const auto step = std::chrono::duration<double>(seconds / 10);
        std::unique_lock l(m_);
        for (int i = 1; i <= 10 && !cv_.wait_for(l, step, [this] { return stop_; }); ++i)
            std::printf("  at %3d%%: resident %.1f MiB (anonymous %.1f, file pages %.1f), %ld threads, %ld open files\n",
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long fds = raiseDescriptorLimit();

    // The children first, before this process starts a thread.
    ServerChild service(Options{n, 10000, n + 1000, kShareKiB});
    EchoChild echo;
    QCoreApplication app(argc, argv);
    std::printf("%d agents, a day of %.0f s of wall time at compression %.2f (a poll every %.3f s, a message every "
                "%.1f s, a query every %.2f s, a file part every %.1f s per agent); I/O loops per server %u; open files: "
                "bench %ld, service %s; %s\n",
                n, seconds, compress, kPeriodSeconds[kPoll] / compress, kPeriodSeconds[kMessage] / compress,
                kPeriodSeconds[kQuery] / compress, kPeriodSeconds[kFile] / compress, cores(), fds,
                service.openFilesLimit().c_str(), loadAverage().c_str());

    std::vector<QUuid> ids(static_cast<std::size_t>(n));
    for (QUuid &id : ids) id = QUuid::createUuid();
    const std::string hello = post("/Bin", binRequest(ids[0], QStringLiteral("Sum"), [](remoting::BinMessage &m) {
                                       m.WriteInteger(QStringLiteral("A"), 1);
                                       m.WriteInteger(QStringLiteral("B"), 2);
                                   }));
    auto ok = [](int, int, const Answer &a) { return a.status == 200 && !readBinAnswer(a.start).exception; };

    // The requests of the day, the same to the service and to the echo.
    std::vector<std::string> polls;
    for (const QUuid &id : ids) polls.push_back(getEventsData(id));
    std::vector<QUuid> addresses;
    const QString text = QString::fromUtf8("客户要求下午回电，请跟进");
    auto make = [&](Kind k, int agent, long seq) -> std::string {
        const QUuid &id = ids[std::size_t(agent)];
        switch (k) {
        case kPoll:
            return polls[std::size_t(agent)];
        case kMessage: {
            int to = int((agent + 1 + seq * 7919) % n);   // another agent each time
            if (to == agent) to = (agent + 1) % n;
            return post("/Bin", binRequest(id, QStringLiteral("SendMessage"), [&](remoting::BinMessage &m) {
                            m.WriteUnicodeString(QStringLiteral("aMessageText"), text);
                            m.WriteUnicodeString(QStringLiteral("aDestination"),
                                                 addresses[std::size_t(to)].toString(QUuid::WithBraces));
                        }));
        }
        case kQuery: {
            const int row = 1 + int((agent * 131 + seq * 977) % 10000);
            return post("/Bin", binRequest(id, QStringLiteral("SelectData"), [&](remoting::BinMessage &m) {
                            m.WriteInteger(QStringLiteral("PageSize"), 1);
                            m.WriteInteger(QStringLiteral("PageCurren"), 1);
                            m.WriteAnsiString(QStringLiteral("FdName"), "id");
                            m.WriteAnsiString(QStringLiteral("SelectStr"), "id, callname, callnumber");
                            m.WriteAnsiString(QStringLiteral("FromStr"), "calltask");
                            m.WriteAnsiString(QStringLiteral("WhereStr"), "id = " + QByteArray::number(row));
                            m.WriteAnsiString(QStringLiteral("OrderbyStr"), "id");
                        }));
        }
        default:
            return post("/Bin", binRequest(id, QStringLiteral("DownloadFilePart"), [&](remoting::BinMessage &m) {
                            m.WriteAnsiString(QStringLiteral("Filename"), kShareFile);
                            m.WriteInteger(QStringLiteral("PartNo"), int(1 + seq % kParts));
                            m.WriteInteger(QStringLiteral("PartSize"), kPartBytes);
                        }));
        }
    };
    auto status = [](const std::string &head) { return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0; };
    auto serviceCheck = [&](Kind k, int, const std::string &head, const std::string &body, std::size_t length,
                            DayResult &r) {
        const BinAnswer b = readBinAnswer(body);
        if (status(head) != 200 || b.exception) return false;
        if (k == kPoll) r.eventsCollected += std::max(0, b.firstInteger);
        return k != kFile || length >= std::size_t(kPartBytes);
    };
    auto echoCheck = [&](Kind, int, const std::string &head, const std::string &, std::size_t, DayResult &) {
        return status(head) == 200;
    };

    auto report = [&](const char *who, const DayResult &r, double cpuMicros) {
        const double agentSeconds = double(n) * r.seconds * compress;
        long requests = 0;
        for (int k = 0; k < kKinds; ++k) requests += r.sent[k];
        std::printf("%s: %.1f s, %.0f requests/s; CPU %.1f s = %.2f cores busy, %.1f us per agent-second of the day, "
                    "%.1f us per request; %ld failed; %s\n",
                    who, r.seconds, double(requests) / r.seconds, cpuMicros / 1e6, cpuMicros / 1e6 / r.seconds,
                    cpuMicros / agentSeconds, requests ? cpuMicros / double(requests) : 0, r.failed,
                    loadAverage().c_str());
        for (int k = 0; k < kKinds; ++k)
            std::printf("  %-17s %8ld sent  p50 %8.2f ms  p99 %8.2f ms  max %8.1f ms\n", kKindNames[k], r.sent[k],
                        percentile(r.latencyMs[k], 0.5), percentile(r.latencyMs[k], 0.99),
                        r.latencyMs[k].empty() ? 0 : *std::max_element(r.latencyMs[k].begin(), r.latencyMs[k].end()));
        return cpuMicros / agentSeconds;
    };

    bool met = true;
    double servicePerAgentSecond = 0, echoPerAgentSecond = 0;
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

        DayResult r;
        double cpu = 0, own = 0;
        {
            Day day(shift.takeConnections(), compress);
            const double cpu0 = benchwrk::cpuMicrosOf(service.pid()), own0 = benchwrk::ownCpuMicros();
            Sampler sampler(service.pid(), seconds);
            r = day.run(seconds, make, serviceCheck);
            cpu = benchwrk::cpuMicrosOf(service.pid()) - cpu0;
            own = benchwrk::ownCpuMicros() - own0;
        }
        servicePerAgentSecond = report("service", r, cpu);
        // What is still waiting: one more poll each, then every message sent
        // must have reached its one recipient.
        HttpLoad last(service.port(), n, hello);
        long after = 0;
        const LoadResult drained = last.run([&](int i, int) { return polls[std::size_t(i)]; }, 1,
                                            [&](int, int, const Answer &a) {
                                                const BinAnswer b = readBinAnswer(a.start);
                                                after += std::max(0, b.firstInteger);
                                                return a.status == 200 && !b.exception;
                                            },
                                            64);
        const long delivered = r.eventsCollected + after;
        const long messages = r.sent[kMessage];
        std::printf("  messages sent %ld, delivered %ld; service resident %.1f MiB (peak %.1f), %ld threads; the "
                    "clients' own CPU %.2f cores\n",
                    messages, delivered, service.rssKiB() / 1024.0, service.peakKiB() / 1024.0, threadsOf(service.pid()),
                    own / 1e6 / r.seconds);
        const double pollP99 = percentile(r.latencyMs[kPoll], 0.99), pollPeriodMs = 1000 * kPeriodSeconds[kPoll] / compress;
        if (r.failed || drained.failed || delivered != messages || pollP99 > pollPeriodMs) met = false;
        std::printf("  polls p99 %.1f ms (target <= %.0f ms, the poll period): %s; every message delivered once: %s\n",
                    pollP99, pollPeriodMs, pollP99 <= pollPeriodMs ? "met" : "MISSED", delivered == messages ? "yes" : "NO");
    }
    {
        // The baseline: the same connections, requests and timers against
        // the bare echo.
        Day day(connections(echo.port(), n, hello), compress);
        const double cpu0 = benchwrk::cpuMicrosOf(echo.pid());
        const DayResult r = day.run(seconds, make, echoCheck);
        echoPerAgentSecond = report("bare echo", r, benchwrk::cpuMicrosOf(echo.pid()) - cpu0);
    }
    std::printf("service / echo, CPU per agent-second: %.2f; %s\n",
                echoPerAgentSecond > 0 ? servicePerAgentSecond / echoPerAgentSecond : 0, loadAverage().c_str());
    return met ? 0 : 1;
}
