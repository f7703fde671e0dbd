#include "platform/remoting/BodyBudget.h"

#include <algorithm>

namespace remoting {

BodyBudget::BodyBudget(const HttpServer::Limits &limits)
    : total_(limits.bodyBudget),
      perAddress_(std::min(limits.bodyBudgetPerAddress ? limits.bodyBudgetPerAddress : limits.bodyBudget / 4,
                           limits.bodyBudget)),
      maxBody_(limits.maxBody) {}

std::size_t BodyBudget::heldFrom(const std::string &address) const {
    std::lock_guard l(mutex_);
    auto it = heldByAddress_.find(address);
    return it == heldByAddress_.end() ? 0 : it->second;
}

// Whether bytes more for h fit beside what is held now: in the budget, and,
// once the body is larger than kSmallBody, in its address's share. Small
// bodies (the bulk of requests) touch only the atomic total; the share's
// table, under mutex_, is for the large ones, which hold it from the moment
// they pass kSmallBody with all they hold.
bool BodyBudget::fits(const Hold &h, std::size_t bytes) const {
    if (inFlight_.load() + bytes > total_) return false;
    const std::size_t total = h.held + bytes;
    if (total <= kSmallBody) return true;
    std::lock_guard l(mutex_);
    auto it = heldByAddress_.find(h.address);
    const std::size_t held = it == heldByAddress_.end() ? 0 : it->second;
    return held + (total - h.addressCharged) <= perAddress_;
}

bool BodyBudget::charge(Hold &h, std::size_t bytes) {
    auto takeFromTotal = [&] {
        std::size_t cur = inFlight_.load();
        do {
            if (cur + bytes > total_) return false;
        } while (!inFlight_.compare_exchange_weak(cur, cur + bytes));
        return true;
    };
    const std::size_t total = h.held + bytes;
    if (total <= kSmallBody) {
        if (!takeFromTotal()) return false;
    } else {
        std::lock_guard l(mutex_);
        std::size_t &held = heldByAddress_[h.address];
        if (held + (total - h.addressCharged) > perAddress_ || !takeFromTotal()) {
            if (held == 0) heldByAddress_.erase(h.address);
            return false;
        }
        held += total - h.addressCharged;
        h.addressCharged = total;
    }
    h.held = total;
    return true;
}

// Makes room in the body for need bytes. What the body may hold grows by
// doubling, up to the declared length (or the largest body), and each step is
// charged before bytes are written into it, so the budget counts the memory the
// bodies really use. A body of declared length takes its buffer's address space
// at once when its first bytes arrive (the system backs it with memory only as
// bytes are written): the buffer never moves, and no byte is copied twice.
// A chunked body, of unknown length, is moved into a buffer twice the size.
bool BodyBudget::grow(Hold &h, std::string &body, std::size_t need, std::size_t expected) {
    if (need <= h.held) return true;
    constexpr std::size_t kFirstRoom = 16 * 1024;
    const std::size_t most = std::max(need, expected ? expected : maxBody_);
    const std::size_t room = std::min(most, std::max({need, 2 * h.held, kFirstRoom}));
    if (!charge(h, room - h.held)) return false;
    if (expected >= need) {
        if (body.capacity() < expected) body.reserve(expected);
        return true;
    }
    // A fresh buffer of exactly that room: growing the string in place may
    // round its capacity up to twice the old one, past what was charged.
    std::string grown;
    grown.reserve(room);
    grown.append(body);
    body.swap(grown);
    return true;
}

void BodyBudget::release(Hold &h) {
    if (!h.held) return;
    inFlight_ -= h.held;
    h.held = 0;
    if (!h.addressCharged) return;
    std::lock_guard l(mutex_);
    auto it = heldByAddress_.find(h.address);
    if (it != heldByAddress_.end() && (it->second -= std::min(it->second, h.addressCharged)) == 0)
        heldByAddress_.erase(it);
    h.addressCharged = 0;
}

BodyBudget::Pace::Pace(const HttpServer::Limits &limits)
    : window_(std::chrono::seconds(std::max(1, limits.bodyRateWindowSeconds))),
      leastPerWindow_(std::uint64_t(limits.minBodyRate) * std::uint64_t(std::max(1, limits.bodyRateWindowSeconds))) {}

bool BodyBudget::Pace::tooSlow(Mark &m, bool receiving, std::uint64_t bytes, Clock::time_point now) const {
    if (!receiving) {
        m.marked = false;
        return false;
    }
    if (!m.marked) {
        m.marked = true;
        m.time = now.time_since_epoch().count();
        m.bytes = bytes;
        return false;
    }
    if (m.time > (now - window_).time_since_epoch().count()) return false;
    const bool slow = bytes - m.bytes < leastPerWindow_;
    m.time = now.time_since_epoch().count();
    m.bytes = bytes;
    return slow;
}

} // namespace remoting
