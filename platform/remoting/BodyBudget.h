#pragma once
// What request bodies may hold while they arrive, and how fast they must come.
// The endpoint's engine asks it as bytes come in and as its watch looks at the
// connections; it knows nothing of the engine.
//
// The budget is charged with the room the bodies' buffers take, step by step
// before bytes are written into them; a sixteenth of it keeps the pages of
// finished large bodies for the next ones. A reserve at the end of the rest is
// for small bodies only (polls, logins, queries), so large ones from whoever
// can never take their room; inside the reserve, one address's small bodies
// hold a sixteenth of it at most. Large bodies hold what is left, and those
// of one client address their share of it: beyond the share only while the
// large bodies in all hold less than half of what they may, and never more
// than one largest body. A handful of addresses therefore leaves room for
// everybody else.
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

    // A body of at most this many bytes in all (declared, or chunked so far)
    // is small: it may use the reserve, and is not held to its address's share.
    static constexpr std::size_t kSmallBody = HttpServer::kSmallBody;

    // The budget, the reserve and the share of the endpoint's limits. A
    // sixteenth of the budget holds the pages of finished large bodies for
    // the next ones (http::Body); the bodies in flight have the rest.
    explicit BodyBudget(const HttpServer::Limits &limits);
    ~BodyBudget();
    BodyBudget(const BodyBudget &) = delete;
    BodyBudget &operator=(const BodyBudget &) = delete;

    // What one body holds.
    struct Hold {
        std::string address;            // the client's
        std::size_t declared = 0;       // its declared length (0: chunked or none)
        std::size_t held = 0;           // bytes of the budget: its buffers' room
        bool large = false;             // held among the large bodies
        std::size_t reserveCharged = 0; // of a small one's, held in the reserve
    };

    // Whether bytes more for h fit beside what is held now.
    bool fits(const Hold &h, std::size_t bytes);
    // Takes bytes more for h; false (nothing taken) when they do not fit.
    bool charge(Hold &h, std::size_t bytes);
    // Makes room in body for need bytes, charged before anything is written
    // into it. False when the room does not fit.
    bool grow(Hold &h, http::Body &body, std::size_t need);
    // Gives back all h holds.
    void release(Hold &h);

    // Bytes held in all; by the large bodies; and by one address (its large
    // bodies, and its small ones inside the reserve).
    std::size_t inFlight() const { return inFlight_.load(); }
    std::size_t heldByLarge() const;
    std::size_t heldFrom(const std::string &address) const;

    // How fast a body must come. Over each window of a few seconds it must
    // come at the least rate, and at a pace that lets it arrive by its
    // deadline: the rest of a declared body at twice that pace, a chunked body
    // as large as it is so far within the whole time a request may take. A
    // body that keeps a steady pace which brings it in on time is never cut.
    class Pace {
    public:
        explicit Pace(const HttpServer::Limits &limits);
        // One connection's body on its way in, as the watch follows it.
        struct Mark {
            // Set by the I/O thread when a body begins (begin()).
            std::atomic<std::uint64_t> from{0};     // the connection's bytes before it
            std::atomic<std::uint64_t> declared{0}; // its declared length; 0: chunked
            // The watch's own.
            bool marked = false;
            Clock::rep time = 0;
            std::uint64_t bytes = 0;
            void begin(std::uint64_t receivedBefore, std::uint64_t declaredLength) {
                from = receivedBefore;
                declared = declaredLength;
            }
        };
        // Whether the body on its way in (receiving; bytes received on the
        // connection in all; its request's time began at since) is too slow.
        bool tooSlow(Mark &m, bool receiving, std::uint64_t bytes, Clock::rep since, Clock::time_point now) const;

    private:
        Clock::duration window_;
        Clock::duration requestTime_;
        std::uint64_t leastRate_;
    };

private:
    // Takes (commit) or tries bytes more for h; mutex_ is held for large bodies
    // and for small ones that reach into the reserve.
    // size: what the body is deemed to be by then (small or large).
    bool admit(Hold &h, std::size_t bytes, std::size_t size, bool commit);
    bool admitSmall(Hold &h, std::size_t bytes, bool commit);
    bool admitLarge(Hold &h, std::size_t bytes, bool commit);
    bool takeFromTotal(std::size_t bytes);
    // Gives back part of what h holds (a buffer it has let go of).
    void giveBack(Hold &h, std::size_t bytes);

    std::size_t kept_;         // set aside for the pages of finished bodies
    std::size_t total_;        // for the bodies in flight
    std::size_t reserve_;      // at the budget's end, for small bodies only
    std::size_t reserveShare_; // of it, one address's small bodies
    std::size_t largeRoom_;    // total_ - reserve_
    std::size_t perAddress_;   // one address's large bodies
    std::size_t maxBody_;
    std::atomic<std::size_t> inFlight_{0};
    // Under mutex_: bytes of the large bodies in all and per address, and of
    // the small bodies inside the reserve per address.
    mutable std::mutex mutex_;
    std::size_t large_ = 0;
    std::unordered_map<std::string, std::size_t> largeByAddress_;
    std::unordered_map<std::string, std::size_t> reserveByAddress_;
};

} // namespace remoting
