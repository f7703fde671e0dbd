#pragma once
// The lean client of the endpoint benchmarks: thousands of kept-alive
// connections driven from a few threads, each an epoll loop of its own, that
// spends as little as it can so that what a run measures is the server.
// Requests are bytes made once by the encoder and patched in place where a
// value changes (Prebuilt); an answer is read in place: the status, the
// length and the first bytes of its body, the rest counted and dropped.
// Nothing is allocated per request.
#include "BenchHttp.h"

#include <cstring>
#include <functional>
#include <string_view>
#include <strings.h>

namespace lean {

using benchhttp::Clock;

// A request made once, with places whose bytes change from one send to the
// next. A place is found by a sentinel value the request was encoded with.
class Prebuilt {
public:
    Prebuilt() = default;
    explicit Prebuilt(std::string bytes) : bytes_(std::move(bytes)) {}

    // The offset of the sentinel's one occurrence; a sentinel missing or
    // found twice ends the run (the request could not be patched safely).
    std::size_t place(std::string_view sentinel) const {
        const std::size_t at = bytes_.find(sentinel);
        if (at == std::string::npos || bytes_.find(sentinel, at + 1) != std::string::npos) {
            std::fprintf(stderr, "a prebuilt request has no single place for its value\n");
            std::exit(2);
        }
        return at;
    }
    void patch(std::size_t at, std::string_view b) { std::memcpy(bytes_.data() + at, b.data(), b.size()); }
    void patchInt32(std::size_t at, std::int32_t v) {
        unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                               static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        std::memcpy(bytes_.data() + at, le, 4);
    }
    std::string_view bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The sentinel of an Integer value as it travels (type byte, then i32 LE).
inline constexpr std::int32_t kIntSentinel = 0x5A5A5A5A;
inline std::string intSentinel() { return std::string("\x03\x5A\x5A\x5A\x5A", 5); }

// An answer as the loop saw it: status, body length and the body's first
// bytes (valid during the callback only).
struct Reply {
    int status = 0;
    std::size_t length = 0;
    std::string_view start;
};

// One epoll loop over some connections (not owned: the caller closes them).
// Each connection carries one request at a time. Callbacks run on the loop's
// thread, so a loop and its callbacks need no lock.
class Loop {
public:
    static constexpr std::size_t kKeep = 512; // the header, the names, a first integer or an exception's text

    using Tick = std::function<Clock::time_point(Clock::time_point now)>; // when to be called again
    using Answered = std::function<void(int i, const Reply &, double ms)>;
    using Broken = std::function<void(int i)>;

    explicit Loop(const std::vector<int> &fds) : ep_(::epoll_create1(EPOLL_CLOEXEC)), conns_(fds.size()) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            conns_[i].fd = fds[i];
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = uint32_t(i);
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, fds[i], &ev);
        }
    }
    ~Loop() { ::close(ep_); }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    int size() const { return int(conns_.size()); }
    bool idle(int i) const { return !conns_[std::size_t(i)].busy && conns_[std::size_t(i)].open; }
    int busy() const { return busy_; }
    int open() const { return open_; }

    // Sends a request on an idle connection; its bytes must stay as they are
    // until it is answered.
    void send(int i, std::string_view request) {
        Conn &c = conns_[std::size_t(i)];
        c.out = request;
        c.sent = 0;
        c.headLen = 0;
        c.inBody = false;
        c.startLen = 0;
        c.busy = true;
        ++busy_;
        c.began = Clock::now();
        trySend(i);
    }

    // Turns until `until` says so: tick, wait for the sockets (no longer
    // than tick asked), take the answers.
    void run(const Tick &tick, const Answered &answered, const Broken &broken, const std::function<bool()> &until) {
        epoll_event events[256];
        while (!until()) {
            const Clock::time_point now = Clock::now();
            const Clock::time_point wake = tick(now);
            if (until()) break;
            // Rounded up: a loop woken before its time would spin.
            long long us = std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
            us = std::clamp<long long>(us, 0, 100000);
            const int n = ::epoll_wait(ep_, events, 256, int((us + 999) / 1000));
            for (int e = 0; e < n; ++e) {
                const int i = int(events[e].data.u32);
                Conn &c = conns_[std::size_t(i)];
                if (!c.open) continue;
                if ((events[e].events & EPOLLOUT) && c.busy) trySend(i);
                if (!(events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
                const int got = receive(i);
                if (got < 0) {
                    close(i);
                    broken(i);
                } else if (got > 0) {
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - c.began).count();
                    c.busy = false;
                    --busy_;
                    answered(i, Reply{c.status, c.bodyLength, std::string_view(c.start, c.startLen)}, ms);
                }
            }
        }
    }

private:
    struct Conn {
        int fd = -1;
        bool open = true, busy = false, wantsOut = false;
        std::string_view out;
        std::size_t sent = 0;
        Clock::time_point began;
        char head[1024];
        std::size_t headLen = 0;
        bool inBody = false;
        int status = 0;
        std::size_t bodyLeft = 0, bodyLength = 0;
        char start[kKeep];
        std::size_t startLen = 0;
    };

    void trySend(int i) {
        Conn &c = conns_[std::size_t(i)];
        while (c.sent < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n <= 0) break; // full (or broken: the read side will tell)
            c.sent += std::size_t(n);
        }
        const bool wants = c.sent < c.out.size();
        if (wants != c.wantsOut) {
            c.wantsOut = wants;
            epoll_event ev{};
            ev.events = EPOLLIN | (wants ? EPOLLOUT : 0u);
            ev.data.u32 = uint32_t(i);
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
        }
    }

    void close(int i) {
        Conn &c = conns_[std::size_t(i)];
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
        c.open = false;
        --open_;
        if (c.busy) --busy_;
        c.busy = false;
    }

    // 1: the answer is complete; 0: more to come; -1: broken, or bytes nobody
    // asked for.
    int receive(int i) {
        Conn &c = conns_[std::size_t(i)];
        for (;;) {
            const ssize_t got = ::recv(c.fd, buf_, sizeof buf_, 0);
            if (got == 0) return -1;
            if (got < 0) return errno == EAGAIN ? 0 : errno == EINTR ? receive(i) : -1;
            if (!c.busy) return -1;
            const char *p = buf_;
            std::size_t n = std::size_t(got);
            if (!c.inBody) {
                const std::size_t from = c.headLen >= 3 ? c.headLen - 3 : 0;
                const std::size_t take = std::min(n, sizeof c.head - c.headLen);
                std::memcpy(c.head + c.headLen, p, take);
                c.headLen += take;
                const std::string_view head(c.head, c.headLen);
                const std::size_t end = head.find("\r\n\r\n", from);
                if (end == std::string_view::npos) {
                    if (c.headLen == sizeof c.head) return -1;
                    continue;
                }
                if (!readHead(c, head.substr(0, end + 2))) return -1;
                const std::size_t used = end + 4 - (c.headLen - take); // of this read's bytes
                p += used;
                n -= used;
            }
            if (n > c.bodyLeft) return -1;
            const std::size_t keep = std::min(n, kKeep - c.startLen);
            std::memcpy(c.start + c.startLen, p, keep);
            c.startLen += keep;
            c.bodyLeft -= n;
            if (c.bodyLeft == 0) return 1;
        }
    }

    static bool readHead(Conn &c, std::string_view head) {
        if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return false;
        c.status = std::atoi(head.data() + 9);
        static constexpr std::string_view kLength = "\r\ncontent-length:";
        for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2))
            if (head.size() - at > kLength.size() &&
                ::strncasecmp(head.data() + at, kLength.data(), kLength.size()) == 0) {
                c.bodyLeft = c.bodyLength = std::strtoull(head.data() + at + kLength.size(), nullptr, 10);
                c.inBody = true;
                return true;
            }
        return false;
    }

    int ep_;
    std::vector<Conn> conns_;
    int busy_ = 0;
    int open_ = int(conns_.size());
    char buf_[64 * 1024];
};

} // namespace lean
