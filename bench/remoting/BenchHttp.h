#pragma once
// What the endpoint benchmarks share: the bare libmicrohttpd echo they are
// measured against, a client that drives thousands of keep-alive connections
// from a few threads (non-blocking sockets on epoll), the figures of rounds,
// and the resident memory of a process.
#include "platform/os/Cpus.h"
#include "platform/text/AsciiCase.h"
#include "tests/support/FreePort.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace benchhttp {

using Clock = std::chrono::steady_clock;

// The CPUs this process may run on: the endpoint runs one I/O loop per each.
inline unsigned cores() { return unsigned(os::usableCpus()); }

// The CPUs the calling thread may run on, by number.
inline std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// Keeps the calling thread, and the threads and processes it starts from now
// on, on these CPUs (none: as it is).
inline bool pinTo(const std::vector<int> &cpus) {
    if (cpus.empty()) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

inline std::string cpuList(const std::vector<int> &cpus) {
    std::string out;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(cpus[i]);
        if (j > i) out += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return out.empty() ? "all" : out;
}

// The server on some CPUs, its clients on the others, so that what the
// clients spend is not taken from the server: the first `serverCpus` of those
// this process may use go to the server, the rest to the clients. With too
// few CPUs for both (fewer than two left), neither is pinned and both share.
struct CpuSplit {
    std::vector<int> server, client;

    static CpuSplit of(int serverCpus) {
        const std::vector<int> all = allowedCpus();
        CpuSplit s;
        if (int(all.size()) < serverCpus + 2) return s;
        s.server.assign(all.begin(), all.begin() + serverCpus);
        s.client.assign(all.begin() + serverCpus, all.end());
        return s;
    }
    bool pinned() const { return !server.empty(); }
    std::string describe() const {
        return pinned() ? "server on CPUs " + cpuList(server) + ", clients on CPUs " + cpuList(client)
                        : "not pinned (too few CPUs): server and clients share them";
    }
};

// How busy some CPUs were, whoever ran on them (the machine is shared): the
// busy share of their time between two looks, from /proc/stat.
class CpusBusy {
public:
    explicit CpusBusy(std::vector<int> cpus) : cpus_(std::move(cpus)) { look(busy0_, total0_); }
    double share() const {
        double busy = 0, total = 0;
        look(busy, total);
        return total > total0_ ? (busy - busy0_) / (total - total0_) : 0;
    }

private:
    void look(double &busy, double &total) const {
        std::ifstream f("/proc/stat");
        std::string line;
        busy = total = 0;
        while (std::getline(f, line)) {
            if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
            const int cpu = std::atoi(line.c_str() + 3);
            if (!cpus_.empty() && std::find(cpus_.begin(), cpus_.end(), cpu) == cpus_.end()) continue;
            const char *p = line.c_str() + line.find(' ');
            double field[8] = {};
            for (double &v : field) v = std::strtod(p, const_cast<char **>(&p));
            for (double v : field) total += v;
            busy += field[0] + field[1] + field[2] + field[5] + field[6] + field[7]; // less idle and iowait
        }
    }
    std::vector<int> cpus_;
    double busy0_ = 0, total0_ = 0;
};

// How long a thread has waited for a CPU while it could run (the kernel's run
// delay), in seconds: on a shared machine, what others took from it.
inline double cpuWaitOf(const std::string &schedstat) {
    std::ifstream f(schedstat);
    double run = 0, wait = 0;
    return f >> run >> wait ? wait / 1e9 : 0;
}
// Of every thread of a process; threads that have ended no longer count.
inline double cpuWaitSeconds(int pid) {
    double sum = 0;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        sum += cpuWaitOf(task.path().string() + "/schedstat");
    return sum;
}
inline double threadCpuWaitSeconds() { return cpuWaitOf("/proc/thread-self/schedstat"); }

// As many descriptors as the hard limit allows: thousands of connections.
inline long raiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        return long(rl.rlim_cur);
    }
    return -1;
}

// The machine's load, printed beside every figure: the machine is shared.
inline std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return "load " + a + " " + b + " " + c;
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM); pid 0: this process.
inline long statusKiB(const char *field, int pid = 0) {
    std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// ---- the bare echo -------------------------------------------------------------------

// libmicrohttpd as it comes, on epoll with one I/O thread per usable CPU (as
// many as the endpoint's I/O loops), its own memory limit per connection, no
// suspend and resume. Only the caps on connections are raised, so thousands
// may connect at once. Each thread runs a daemon of its own in the library's
// external-epoll mode (wait on its epoll descriptor, then MHD_run), the
// daemons sharing the port through SO_REUSEPORT: the library's own epoll
// thread holds a full batch of 128 ready connections unserved (see
// tests/remoting/EpollWakeupTest.cpp), which stalled the baseline itself when
// thousands of connections asked at once.
// It takes a free port: one taken by another process after the look fails the
// start, and another is tried.
class EchoServer {
public:
    // handOver: each request whose body is in is suspended, handed to a
    // worker thread (two per CPU, as the endpoint has) that resumes it and
    // wakes its loop, as the endpoint does with what may block: the floor of
    // a hand-over to a worker and back on this machine.
    explicit EchoServer(bool handOver = false) : handOver_(handOver) {
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        port_ = testsupport::onFreePort([this](int port) {
            for (unsigned i = 0; i < cores(); ++i) {
                auto slot = std::make_unique<Slot>();
                slot->echo = this;
                slot->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                MHD_Daemon *d = MHD_start_daemon(
                    MHD_USE_EPOLL | MHD_USE_TURBO | (handOver_ ? MHD_ALLOW_SUSPEND_RESUME : 0), uint16_t(port), nullptr,
                    nullptr, &EchoServer::access, slot.get(), MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
                    MHD_OPTION_CONNECTION_LIMIT, 30000u, MHD_OPTION_LISTEN_BACKLOG_SIZE, unsigned(SOMAXCONN),
                    MHD_OPTION_NOTIFY_COMPLETED, &EchoServer::completed, nullptr, MHD_OPTION_END);
                if (!d) {
                    ::close(slot->wake);
                    break;
                }
                slot->daemon = d;
                slots_.push_back(std::move(slot));
            }
            if (slots_.size() == cores()) return false;
            for (auto &s : slots_) {
                MHD_stop_daemon(s->daemon);
                ::close(s->wake);
            }
            slots_.clear();
            return true;
        });
        if (slots_.empty()) {
            std::fprintf(stderr, "the echo could not start\n");
            std::exit(2);
        }
        for (auto &s : slots_) threads_.emplace_back([this, s = s.get()] { run(*s); });
        if (handOver_)
            for (unsigned i = 0; i < 2 * cores(); ++i) workers_.emplace_back([this] { work(); });
    }
    ~EchoServer() {
        {
            std::lock_guard l(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto &t : workers_) t.join();
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        for (auto &t : threads_) t.join();
        for (auto &s : slots_) {
            MHD_stop_daemon(s->daemon);
            ::close(s->wake);
        }
        ::close(stop_);
    }
    EchoServer(const EchoServer &) = delete;
    EchoServer &operator=(const EchoServer &) = delete;

    int port() const { return port_; }

private:
    struct Slot {
        EchoServer *echo = nullptr;
        MHD_Daemon *daemon = nullptr;
        int wake = -1;
    };
    struct Req {
        std::string body;
        bool handed = false;
    };

    static MHD_Result access(void *cls, MHD_Connection *c, const char *, const char *, const char *, const char *upload,
                             size_t *uploadSize, void **ctx) {
        auto *slot = static_cast<Slot *>(cls);
        auto *r = static_cast<Req *>(*ctx);
        if (!r) {
            *ctx = new Req;
            return MHD_YES;
        }
        if (*uploadSize) {
            r->body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        if (slot->echo->handOver_ && !r->handed) {
            r->handed = true;
            MHD_suspend_connection(c);
            {
                std::lock_guard l(slot->echo->m_);
                slot->echo->queue_.push_back({c, slot});
            }
            slot->echo->cv_.notify_one();
            return MHD_YES;
        }
        MHD_Response *resp = MHD_create_response_from_buffer(r->body.size(), r->body.data(), MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(resp, "Content-Type", "application/octet-stream");
        const MHD_Result ok = MHD_queue_response(c, 200, resp);
        MHD_destroy_response(resp);
        return ok;
    }
    static void completed(void *, MHD_Connection *, void **ctx, MHD_RequestTerminationCode) {
        delete static_cast<Req *>(*ctx);
        *ctx = nullptr;
    }
    void run(Slot &s) {
        pollfd wait[3] = {{MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd, POLLIN, 0},
                          {stop_, POLLIN, 0},
                          {s.wake, POLLIN, 0}};
        for (;;) {
            MHD_UNSIGNED_LONG_LONG left = 0;
            const int ms =
                MHD_get_timeout(s.daemon, &left) == MHD_YES ? int(std::min<MHD_UNSIGNED_LONG_LONG>(left, 1000)) : 1000;
            ::poll(wait, 3, ms);
            if (wait[1].revents) return;
            if (wait[2].revents) {
                std::uint64_t n;
                (void)!::read(s.wake, &n, sizeof n);
            }
            MHD_run(s.daemon);
        }
    }
    // The worker does nothing with the request: its cost is the hand-over.
    void work() {
        for (;;) {
            std::pair<MHD_Connection *, Slot *> next;
            {
                std::unique_lock l(m_);
                cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                next = queue_.front();
                queue_.erase(queue_.begin());
            }
            MHD_resume_connection(next.first);
            const std::uint64_t one = 1;
            (void)!::write(next.second->wake, &one, sizeof one);
        }
    }

    bool handOver_ = false;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> workers_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<MHD_Connection *, Slot *>> queue_;
    bool stopping_ = false;
    int stop_ = -1;
    int port_ = 0;
};

inline std::string post(const std::string &path, const std::string &body,
                        const char *type = "application/octet-stream") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- many connections from a few threads ---------------------------------------------

// One answer as the client saw it: the status, the first bytes of the body
// (bodies are counted, not kept) and its whole length.
struct Answer {
    int status = 0;
    std::string start; // at most kKeep bytes
    std::size_t length = 0;
    static constexpr std::size_t kKeep = 512;
};

struct LoadResult {
    std::vector<double> latencyMs; // per request: from its first byte sent to its answer's last
    long failed = 0;               // refused by check, or the connection failed
    double seconds = 0;            // the whole run
    double bytesIn = 0;            // bodies received

    double maxMs() const { return latencyMs.empty() ? 0 : *std::max_element(latencyMs.begin(), latencyMs.end()); }
};

// Keep-alive connections to one port, spread over a few threads, each thread
// one epoll loop. run() sends, on every connection, its requests one after
// another (the next once the answer to the previous is in), with at most
// `window` requests in flight at once (0: no bound).
class HttpLoad {
public:
    using Make = std::function<std::string(int connection, int k)>;
    using Check = std::function<bool(int connection, int k, const Answer &)>;

    // Opens the connections in batches, each batch's connections answered
    // once (warmup, untimed) before the next batch connects: thousands of
    // connects at once would pass the listen queue, and the kernel then
    // leaves some of them to retransmissions that take minutes.
    HttpLoad(int port, int connections, const std::string &warmup, int threads = 4)
        : port_(port), threads_(std::max(1, std::min(threads, connections))) {
        constexpr int kBatch = 500;
        for (int from = 0; from < connections; from += kBatch) {
            const int upTo = std::min(connections, from + kBatch);
            conns_.resize(std::size_t(upTo));
            std::vector<std::thread> ts;
            for (int t = 0; t < threads_; ++t)
                ts.emplace_back([&, t] {
                    for (int i = from + t; i < upTo; i += threads_) conns_[std::size_t(i)].fd = connectTo(port);
                });
            for (auto &t : ts) t.join();
            for (int i = from; i < upTo; ++i)
                if (conns_[std::size_t(i)].fd < 0) {
                    std::fprintf(stderr, "could not open %d connections to port %d\n", connections, port);
                    std::exit(2);
                }
            first_ = from;
            const LoadResult w = run([&](int, int) { return warmup; }, 1);
            if (w.failed) {
                std::fprintf(stderr, "%ld of the connections to port %d failed their first request\n", w.failed, port);
                std::exit(2);
            }
        }
        first_ = 0;
    }
    ~HttpLoad() {
        for (Conn &c : conns_)
            if (c.fd >= 0) ::close(c.fd);
    }
    HttpLoad(const HttpLoad &) = delete;
    HttpLoad &operator=(const HttpLoad &) = delete;

    int size() const { return int(conns_.size()); }

    // The connections, open and kept alive, for another client to drive;
    // this one closes none of them then.
    std::vector<int> takeConnections() {
        std::vector<int> fds;
        for (Conn &c : conns_) fds.push_back(std::exchange(c.fd, -1));
        return fds;
    }

    // The connections end with a reset when closed, not in TIME_WAIT: a run
    // that opens and closes thousands of them again and again keeps its ports.
    void abortOnClose() {
        const linger now{1, 0};
        for (Conn &c : conns_) ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }

    LoadResult run(const Make &make, int perConnection, const Check &check = {}, int window = 0) {
        LoadResult all;
        std::vector<LoadResult> parts(static_cast<std::size_t>(threads_));
        const auto t0 = Clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < threads_; ++t)
            ts.emplace_back([&, t] {
                const int share = window > 0 ? std::max(1, window / threads_) : 0;
                loop(t, make, perConnection, check, share, parts[std::size_t(t)]);
            });
        for (auto &t : ts) t.join();
        all.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        for (LoadResult &p : parts) {
            all.latencyMs.insert(all.latencyMs.end(), p.latencyMs.begin(), p.latencyMs.end());
            all.failed += p.failed;
            all.bytesIn += p.bytesIn;
        }
        return all;
    }

private:
    struct Conn {
        int fd = -1;
        int k = 0;       // requests sent so far
        std::string out; // the request being sent
        std::size_t sent = 0;
        std::string head; // the answer's head while it comes in
        bool inBody = false;
        std::size_t bodyLeft = 0;
        Answer answer;
        Clock::time_point began;
        bool busy = false;
    };

    static int connectTo(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int attempt = 0; ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0; ++attempt) {
            if (attempt > 50 || (errno != EAGAIN && errno != ECONNREFUSED && errno != EINTR)) {
                ::close(fd);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the listen queue is full: wait our turn
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    void loop(int t, const Make &make, int perConnection, const Check &check, int share, LoadResult &res) {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<int> mine, waiting;
        for (int i = first_ + t; i < int(conns_.size()); i += threads_) {
            mine.push_back(i);
            Conn &c = conns_[std::size_t(i)];
            c.k = 0;
            c.busy = false;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
            ev.data.u32 = uint32_t(i);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        }
        // Connections with requests left, started as the window allows.
        for (auto it = mine.rbegin(); it != mine.rend(); ++it)
            if (perConnection > 0) waiting.push_back(*it);
        int inFlight = 0, open = int(mine.size()) * (perConnection > 0);
        std::vector<char> buf(256 * 1024);
        auto start = [&](int i) {
            Conn &c = conns_[std::size_t(i)];
            c.out = make(i, c.k);
            c.sent = 0;
            c.head.clear();
            c.inBody = false;
            c.answer = Answer();
            c.busy = true;
            c.began = Clock::now();
            ++inFlight;
            trySend(c);
        };
        auto fill = [&] {
            while (!waiting.empty() && (share == 0 || inFlight < share)) {
                const int i = waiting.back();
                waiting.pop_back();
                start(i);
            }
        };
        auto fail = [&](Conn &c) {
            ++res.failed;
            if (c.busy) --inFlight;
            c.busy = false;
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            --open;
        };
        fill();
        std::vector<epoll_event> events(1024);
        auto progress = Clock::now();
        while (open > 0) {
            const int n = ::epoll_wait(ep, events.data(), int(events.size()), 1000);
            if (n > 0) {
                progress = Clock::now();
            } else if (Clock::now() - progress > kStalled) {
                // Hang guard: the server left requests unanswered this long.
                // They count as failed and the run ends.
                long stalled = 0;
                for (const int i : mine)
                    if (conns_[std::size_t(i)].busy) {
                        fail(conns_[std::size_t(i)]);
                        ++stalled;
                    }
                std::fprintf(stderr, "%ld requests to port %d unanswered for %lld s\n", stalled, port_,
                             (long long)std::chrono::duration_cast<std::chrono::seconds>(kStalled).count());
                break;
            }
            for (int e = 0; e < n; ++e) {
                const int i = int(events[std::size_t(e)].data.u32);
                Conn &c = conns_[std::size_t(i)];
                if (!c.busy) continue;
                if (events[std::size_t(e)].events & EPOLLOUT) trySend(c);
                if (!(events[std::size_t(e)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
                bool broken = false, done = false;
                for (;;) {
                    const ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                        broken = true;
                        break;
                    }
                    if (got < 0) {
                        if (errno == EINTR) continue;
                        break;
                    }
                    if (!take(c, buf.data(), std::size_t(got), res)) {
                        broken = true;
                        break;
                    }
                    if (c.inBody && c.bodyLeft == 0) {
                        done = true;
                        break;
                    }
                }
                if (done) {
                    res.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.began).count());
                    if (check && !check(i, c.k, c.answer)) ++res.failed;
                    c.busy = false;
                    --inFlight;
                    if (++c.k < perConnection)
                        waiting.push_back(i);
                    else
                        --open;
                    fill();
                } else if (broken) {
                    fail(c);
                    fill();
                }
            }
        }
        ::close(ep);
    }

    static void trySend(Conn &c) {
        while (c.sent < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n <= 0) return; // the socket is full (or broken: the read side will tell)
            c.sent += std::size_t(n);
        }
    }

    // Takes received bytes into the answer; false when the answer is malformed.
    static bool take(Conn &c, const char *p, std::size_t n, LoadResult &res) {
        if (!c.inBody) {
            c.head.append(p, n);
            const std::size_t end = c.head.find("\r\n\r\n");
            if (end == std::string::npos) return c.head.size() < 64 * 1024;
            c.answer.status = std::atoi(c.head.c_str() + 9);
            const std::size_t cl = text::findAscii(std::string_view(c.head).substr(0, end), "\r\ncontent-length:");
            if (cl == std::string::npos) return false;
            c.bodyLeft = std::strtoull(c.head.c_str() + cl + 17, nullptr, 10);
            c.answer.length = c.bodyLeft;
            c.inBody = true;
            const std::string rest = c.head.substr(end + 4);
            c.head.clear();
            return rest.empty() || take(c, rest.data(), rest.size(), res);
        }
        if (n > c.bodyLeft) return false; // nothing may follow an answer we did not ask for
        if (c.answer.start.size() < Answer::kKeep)
            c.answer.start.append(p, std::min(n, Answer::kKeep - c.answer.start.size()));
        c.bodyLeft -= n;
        res.bytesIn += double(n);
        return true;
    }

    static constexpr auto kStalled = std::chrono::seconds(60);
    int port_;
    int threads_;
    int first_ = 0; // run() uses the connections from here on
    std::vector<Conn> conns_;
};

// ---- figures -----------------------------------------------------------------------

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// The ratio of each round, and its minimum, median and maximum. A target is
// judged on the median: one round slowed by the machine's other work does not
// decide, nor does one lucky round.
struct Rounds {
    std::string name;
    std::vector<double> ratios;

    double min() const { return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()); }
    double max() const { return ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()); }
    double median() const { return percentile(ratios, 0.5); }
    // atLeast: the ratio must reach target; otherwise stay at or below it.
    bool report(double target, bool atLeast) const {
        const bool met = atLeast ? median() >= target : median() <= target;
        std::printf("%-44s min %.2f  median %.2f  max %.2f   target %s %.2f: %s\n", name.c_str(), min(), median(),
                    max(), atLeast ? ">=" : "<=", target, met ? "met" : "MISSED");
        return met;
    }
};

} // namespace benchhttp
