#include "platform/remoting/BodyBudget.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace remoting {

namespace {

constexpr std::size_t kOwnPagesFrom = 64 * 1024;

// The pages of large bodies that are done, kept for the next body of their
// size: a fresh page costs a fault when it is first written (on some machines
// as much as the bytes' whole way in), a kept one nothing. What is kept is
// bounded by the budget, which sets that much aside for it; beyond it, pages
// go back to the system the moment their body goes.
class KeptPages {
public:
    static KeptPages &instance() {
        static KeptPages pages;
        return pages;
    }
    void *take(std::size_t bytes) {
        const int c = classOf(bytes);
        Kept k{};
        {
            std::lock_guard l(mutex_);
            if (!byClass_[c].empty()) {
                k = byClass_[c].back();
                byClass_[c].pop_back();
                kept_ -= k.extent;
            }
        }
        if (k.p) {
            // What its last body wrote beyond what this one may is let go.
            const std::size_t from = pages(bytes), to = pages(k.extent);
            if (to > from) ::madvise(static_cast<char *>(k.p) + from, to - from, MADV_DONTNEED);
            return k.p;
        }
        void *p = ::mmap(nullptr, std::size_t(1) << c, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
    void give(void *p, std::size_t bytes) {
        const int c = classOf(bytes);
        {
            std::lock_guard l(mutex_);
            if (kept_ + bytes <= limit_) {
                byClass_[c].push_back({p, bytes});
                kept_ += bytes;
                return;
            }
        }
        ::munmap(p, std::size_t(1) << c);
    }
    // At most bytes kept from now on (written at most, so resident at most).
    void setLimit(std::size_t bytes) {
        std::vector<std::pair<void *, std::size_t>> gone;
        {
            std::lock_guard l(mutex_);
            limit_ = bytes;
            for (int c = kClasses - 1; c >= 0 && kept_ > limit_; --c)
                while (!byClass_[c].empty() && kept_ > limit_) {
                    kept_ -= byClass_[c].back().extent;
                    gone.emplace_back(byClass_[c].back().p, std::size_t(1) << c);
                    byClass_[c].pop_back();
                }
        }
        for (const auto &[p, size] : gone) ::munmap(p, size);
    }

private:
    static constexpr int kClasses = 48;
    struct Kept {
        void *p = nullptr;
        std::size_t extent = 0; // what its last body could write
    };
    // Buffers come in sizes of powers of two, from 64 KiB.
    static int classOf(std::size_t bytes) {
        int c = 16;
        while ((std::size_t(1) << c) < bytes) ++c;
        return c;
    }
    static std::size_t pages(std::size_t bytes) {
        static const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) / page * page;
    }
    std::mutex mutex_;
    std::vector<Kept> byClass_[kClasses];
    std::size_t kept_ = 0, limit_ = 0;
};

} // namespace

namespace http {

void *allocateBody(std::size_t bytes) {
    if (bytes >= kOwnPagesFrom) return KeptPages::instance().take(bytes);
    if (void *p = std::malloc(bytes)) return p;
    throw std::bad_alloc();
}

void freeBody(void *p, std::size_t bytes) {
    if (!p) return;
    if (bytes >= kOwnPagesFrom)
        KeptPages::instance().give(p, bytes);
    else
        std::free(p);
}

} // namespace http

namespace {
std::size_t orDefault(std::size_t value, std::size_t fallback) { return value ? value : fallback; }
} // namespace

BodyBudget::BodyBudget(const HttpServer::Limits &limits)
    : kept_(limits.bodyBudget / 16), total_(limits.bodyBudget - kept_),
      reserve_(std::min(orDefault(limits.bodyReserve, limits.bodyBudget / 8), total_)),
      reserveShare_(std::max(kSmallBody, reserve_ / 16)), largeRoom_(total_ - reserve_),
      perAddress_(std::min(orDefault(limits.bodyBudgetPerAddress, limits.bodyBudget / 16), largeRoom_)),
      maxBody_(limits.maxBody) {
    KeptPages::instance().setLimit(kept_);
}

BodyBudget::~BodyBudget() { KeptPages::instance().setLimit(0); }

std::size_t BodyBudget::heldByLarge() const {
    std::lock_guard l(mutex_);
    return large_;
}

std::size_t BodyBudget::heldFrom(const std::string &address) const {
    std::lock_guard l(mutex_);
    std::size_t held = 0;
    if (auto it = largeByAddress_.find(address); it != largeByAddress_.end()) held += it->second;
    if (auto it = reserveByAddress_.find(address); it != reserveByAddress_.end()) held += it->second;
    return held;
}

bool BodyBudget::takeFromTotal(std::size_t bytes) {
    std::size_t cur = inFlight_.load();
    do {
        if (cur + bytes > total_) return false;
    } while (!inFlight_.compare_exchange_weak(cur, cur + bytes));
    return true;
}

bool BodyBudget::fits(const Hold &h, std::size_t bytes) {
    // Only asked, not taken: nothing of h changes.
    return admit(const_cast<Hold &>(h), bytes, h.held + bytes, false);
}

bool BodyBudget::charge(Hold &h, std::size_t bytes) { return admit(h, bytes, h.held + bytes, true); }

bool BodyBudget::admit(Hold &h, std::size_t bytes, std::size_t size, bool commit) {
    const bool large = h.large || h.declared > kSmallBody || size > kSmallBody;
    return large ? admitLarge(h, bytes, commit) : admitSmall(h, bytes, commit);
}

// Small bodies (the bulk of requests) touch only the atomic total while the
// room outside the reserve lasts; inside it, their address's part is counted.
bool BodyBudget::admitSmall(Hold &h, std::size_t bytes, bool commit) {
    std::size_t cur = inFlight_.load();
    while (cur + bytes <= largeRoom_) {
        if (!commit) return true;
        if (inFlight_.compare_exchange_weak(cur, cur + bytes)) {
            h.held += bytes;
            return true;
        }
    }
    std::lock_guard l(mutex_);
    auto it = reserveByAddress_.find(h.address);
    const std::size_t inReserve = it == reserveByAddress_.end() ? 0 : it->second;
    if (inReserve + bytes > reserveShare_) return false;
    if (!commit) return inFlight_.load() + bytes <= total_;
    if (!takeFromTotal(bytes)) return false;
    reserveByAddress_[h.address] = inReserve + bytes;
    h.reserveCharged += bytes;
    h.held += bytes;
    return true;
}

// A large body holds all it has among the large ones, in its address's share:
// a body that was small until now brings what it holds along.
bool BodyBudget::admitLarge(Hold &h, std::size_t bytes, bool commit) {
    const std::size_t add = h.large ? bytes : h.held + bytes;
    std::lock_guard l(mutex_);
    if (large_ + add > largeRoom_) return false;
    auto it = largeByAddress_.find(h.address);
    const std::size_t mine = (it == largeByAddress_.end() ? 0 : it->second) + add;
    // Beyond its share an address goes only while there is plenty of room,
    // and never past one largest body.
    if (mine > perAddress_ && (mine > maxBody_ || large_ + add > largeRoom_ / 2)) return false;
    if (!commit) return inFlight_.load() + bytes <= total_;
    if (!takeFromTotal(bytes)) return false;
    large_ += add;
    largeByAddress_[h.address] = mine;
    if (!h.large) {
        h.large = true;
        if (h.reserveCharged) {
            auto r = reserveByAddress_.find(h.address);
            if (r != reserveByAddress_.end() && (r->second -= std::min(r->second, h.reserveCharged)) == 0)
                reserveByAddress_.erase(r);
            h.reserveCharged = 0;
        }
    }
    h.held += bytes;
    return true;
}

void BodyBudget::giveBack(Hold &h, std::size_t bytes) {
    bytes = std::min(bytes, h.held);
    if (!bytes) return;
    inFlight_ -= bytes;
    h.held -= bytes;
    if (!h.large && !h.reserveCharged) return;
    std::lock_guard l(mutex_);
    if (h.large) {
        large_ -= std::min(large_, bytes);
        auto it = largeByAddress_.find(h.address);
        if (it != largeByAddress_.end() && (it->second -= std::min(it->second, bytes)) == 0) largeByAddress_.erase(it);
        return;
    }
    const std::size_t fromReserve = std::min(bytes, h.reserveCharged);
    h.reserveCharged -= fromReserve;
    auto it = reserveByAddress_.find(h.address);
    if (it != reserveByAddress_.end() && (it->second -= std::min(it->second, fromReserve)) == 0)
        reserveByAddress_.erase(it);
}

void BodyBudget::release(Hold &h) {
    giveBack(h, h.held);
    h.large = false;
    h.reserveCharged = 0;
}

// Makes room in the body for need bytes. What the body may hold grows by
// doubling, up to the declared length (or the largest body), and each step is
// charged before bytes are written into it, so the budget counts the memory the
// bodies really use. A body of declared length takes its buffer's address space
// at once when its first bytes arrive (the system backs it with memory only as
// bytes are written): the buffer never moves, and no byte is copied twice.
// A chunked body, of unknown length, moves into a buffer twice the size; both
// buffers are charged until the old one is gone, as both take memory.
bool BodyBudget::grow(Hold &h, http::Body &body, std::size_t need) {
    if (need <= h.held) return true;
    constexpr std::size_t kFirstRoom = 16 * 1024;
    const std::size_t most = std::max(need, h.declared ? h.declared : maxBody_);
    const std::size_t room = std::min(most, std::max({need, 2 * h.held, kFirstRoom}));
    if (h.declared >= need) {
        if (!charge(h, room - h.held)) return false;
        if (body.capacity() < h.declared) body.reserve(h.declared);
        return true;
    }
    const std::size_t old = h.held;
    // Small or large by the room it moves into, not by the two buffers at once.
    if (!admit(h, room, room, true)) return false;
    {
        // A fresh buffer of exactly that room: growing the string in place may
        // round its capacity up past what was charged.
        http::Body grown;
        grown.reserve(room);
        grown.append(body);
        body.swap(grown);
    }
    giveBack(h, old);
    return true;
}

BodyBudget::Pace::Pace(const HttpServer::Limits &limits)
    : window_(std::chrono::seconds(std::max(1, limits.bodyRateWindowSeconds))),
      requestTime_(std::chrono::seconds(std::max(1, limits.requestSeconds))), leastRate_(limits.minBodyRate) {}

bool BodyBudget::Pace::tooSlow(Mark &m, bool receiving, std::uint64_t bytes, Clock::rep since,
                               Clock::time_point now) const {
    const Clock::rep at = now.time_since_epoch().count();
    if (!receiving) {
        m.marked = false;
        return false;
    }
    if (!m.marked) {
        m.marked = true;
        m.time = at;
        m.bytes = bytes;
        return false;
    }
    if (m.time > (now - window_).time_since_epoch().count()) return false;
    const double seconds = std::chrono::duration<double>(Clock::duration(at - m.time)).count();
    const double got = double(bytes - m.bytes);
    m.time = at;
    m.bytes = bytes;
    const double rate = got / seconds;
    if (got < double(leastRate_) * seconds) return true;
    const std::uint64_t from = m.from.load(), declared = m.declared.load();
    const double received = double(bytes > from ? bytes - from : 0);
    if (declared) {
        const double left =
            std::chrono::duration<double>(Clock::duration(since) + requestTime_ - now.time_since_epoch()).count();
        return left > 0 && double(declared) - received > 2 * rate * left;
    }
    return received > rate * std::chrono::duration<double>(requestTime_).count();
}

} // namespace remoting
