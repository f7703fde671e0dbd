#pragma once
// What request bodies may hold while they arrive: the bytes of all bodies at
// once (the budget), the part of it one client address may hold, and the
// least rate a body must keep. The endpoint's engine asks it as bytes come in
// and as its watch looks at the connections; it knows nothing of the engine.
#include "platform/remoting/HttpServer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace remoting {

class BodyBudget {
public:
    using Clock = std::chrono::steady_clock;

    // A body of at most this many bytes in all is held to the budget only,
    // not to its address's share.
    static constexpr std::size_t kSmallBody = 64 * 1024;

    // The budget and the share of the endpoint's limits.
    explicit BodyBudget(const HttpServer::Limits &limits);

    // What one body holds.
    struct Hold {
        std::string address;             // the client's
        std::size_t held = 0;            // bytes of the budget: its buffer's room
        std::size_t addressCharged = 0;  // of those, held in its address's share (large bodies only)
    };

    // Whether bytes more for h fit beside what is held now.
    bool fits(const Hold &h, std::size_t bytes) const;
    // Takes bytes more for h; false (nothing taken) when they do not fit.
    bool charge(Hold &h, std::size_t bytes);
    // Makes room in body for need bytes, charged before anything is written
    // into it; expected is the declared length (0: chunked or none). False
    // when the room does not fit.
    bool grow(Hold &h, std::string &body, std::size_t need, std::size_t expected);
    // Gives back all h holds.
    void release(Hold &h);

    // Bytes held in all, and by the bodies of one address.
    std::size_t inFlight() const { return inFlight_.load(); }
    std::size_t heldFrom(const std::string &address) const;

    // The least rate, judged per connection over windows of a few seconds.
    class Pace {
    public:
        explicit Pace(const HttpServer::Limits &limits);
        // One connection's last look at its body's progress.
        struct Mark {
            bool marked = false;
            Clock::rep time = 0;
            std::uint64_t bytes = 0;
        };
        // Whether the body on its way in (receiving; bytes received on the
        // connection in all) came slower than the least rate over the last window.
        bool tooSlow(Mark &m, bool receiving, std::uint64_t bytes, Clock::time_point now) const;

    private:
        Clock::duration window_;
        std::uint64_t leastPerWindow_;
    };

private:
    std::size_t total_;
    std::size_t perAddress_;
    std::size_t maxBody_;
    // Bytes held in all (atomic), and per client address by the large bodies
    // (under mutex_).
    mutable std::mutex mutex_;
    std::atomic<std::size_t> inFlight_{0};
    std::unordered_map<std::string, std::size_t> heldByAddress_;
};

} // namespace remoting
