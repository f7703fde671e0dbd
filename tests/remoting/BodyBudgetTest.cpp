// The body budget's rules on their own: who finds room (small bodies in the
// reserve, an address within its share, beyond it only while there is plenty),
// what a body's buffers are charged, and which bodies are too slow, on a clock
// the test moves.
#include "platform/remoting/BodyBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace remoting;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// The default proportions, made small: a 64 MiB budget, 4 of it for the
// pages of finished bodies, 8 reserved for small bodies, 4 per address,
// bodies up to 8.
HttpServer::Limits smallLimits() {
    HttpServer::Limits l;
    l.bodyBudget = 64 * MiB;
    l.maxBody = 8 * MiB;
    return l;
}

BodyBudget::Hold body(const std::string &from, std::size_t declared) {
    BodyBudget::Hold h;
    h.address = from;
    h.declared = declared;
    return h;
}

std::string address(int n) { return "10.0.0." + std::to_string(n); }

} // namespace

TEST(BodyBudget, LargeBodiesLeaveTheReserveToSmallOnesAndEachAddressItsShare) {
    BodyBudget budget(smallLimits());
    // Thirteen addresses with their share each: what large bodies may hold is full.
    std::vector<BodyBudget::Hold> large;
    for (int i = 1; i <= 13; ++i) {
        large.push_back(body(address(i), 4 * MiB));
        ASSERT_TRUE(budget.charge(large.back(), 4 * MiB)) << i;
    }
    EXPECT_EQ(budget.heldByLarge(), 52 * MiB);
    auto another = body(address(14), 1 * MiB);
    EXPECT_FALSE(budget.fits(another, 1 * MiB));
    EXPECT_FALSE(budget.charge(another, 1 * MiB));
    // Small bodies still come in, up to a sixteenth of the reserve per address.
    std::vector<BodyBudget::Hold> small;
    std::size_t taken = 0;
    for (;;) {
        small.push_back(body(address(1), 2 * KiB));
        if (!budget.charge(small.back(), 2 * KiB)) break;
        taken += 2 * KiB;
    }
    small.pop_back();
    EXPECT_EQ(taken, 512 * KiB);
    EXPECT_EQ(budget.heldFrom(address(1)), 4 * MiB + 512 * KiB);
    auto login = body(address(20), 300);
    EXPECT_TRUE(budget.fits(login, 300));
    EXPECT_TRUE(budget.charge(login, 300));
    // Everything comes back with the bodies.
    for (auto *list : {&large, &small})
        for (auto &h : *list) budget.release(h);
    budget.release(login);
    EXPECT_EQ(budget.inFlight(), 0u);
    EXPECT_EQ(budget.heldByLarge(), 0u);
    EXPECT_EQ(budget.heldFrom(address(1)), 0u);
}

TEST(BodyBudget, BeyondItsShareAnAddressGoesOnlyWhileThereIsPlentyOfRoomAndNeverPastOneLargestBody) {
    BodyBudget budget(smallLimits());
    // On a quiet server one largest body goes through, more than the share.
    auto largest = body(address(1), 8 * MiB);
    EXPECT_TRUE(budget.fits(largest, 8 * MiB));
    ASSERT_TRUE(budget.charge(largest, 8 * MiB));
    auto more = body(address(1), 1 * MiB);
    EXPECT_FALSE(budget.fits(more, 1 * MiB)); // past one largest body
    // Once the large bodies hold half of what they may, nobody goes beyond the share.
    std::vector<BodyBudget::Hold> others;
    for (int i = 2; budget.heldByLarge() < 26 * MiB; ++i) {
        others.push_back(body(address(i), 4 * MiB));
        ASSERT_TRUE(budget.charge(others.back(), 4 * MiB)) << i;
    }
    auto late = body(address(9), 8 * MiB);
    EXPECT_FALSE(budget.fits(late, 8 * MiB));
    auto withinShare = body(address(9), 4 * MiB);
    EXPECT_TRUE(budget.fits(withinShare, 4 * MiB));
    budget.release(largest);
    for (auto &h : others) budget.release(h);
    EXPECT_EQ(budget.inFlight(), 0u);
}

TEST(BodyBudget, ABodyIsChargedForTheRoomItsBuffersTake) {
    HttpServer::Limits l = smallLimits();
    l.bodyBudget = 1152 * KiB; // less a sixteenth for finished bodies' pages and the reserve: 1016 KiB
    l.bodyReserve = 64 * KiB;
    l.bodyBudgetPerAddress = 1 * MiB;
    l.maxBody = 1 * MiB;
    BodyBudget budget(l);
    // A declared body: its room grows ahead of its bytes, its buffer never moves.
    auto declared = body(address(1), 600 * KiB);
    http::Body bytes;
    ASSERT_TRUE(budget.grow(declared, bytes, 100 * KiB));
    const char *at = bytes.data();
    bytes.append(100 * KiB, 'd');
    ASSERT_TRUE(budget.grow(declared, bytes, 600 * KiB));
    bytes.append(500 * KiB, 'd');
    EXPECT_EQ(bytes.data(), at);
    EXPECT_EQ(declared.held, 600 * KiB);
    budget.release(declared);
    // A chunked body moves into a buffer twice as large, charged for both
    // while it moves: with 320 KiB held, a move to 640 KiB needs 960 KiB free.
    auto chunked = body(address(1), 0);
    http::Body grown;
    std::size_t size = 0;
    while (size < 300 * KiB) {
        ASSERT_TRUE(budget.grow(chunked, grown, size + 20 * KiB));
        grown.append(20 * KiB, 'c');
        size += 20 * KiB;
    }
    EXPECT_LE(grown.capacity(), chunked.held);
    EXPECT_EQ(budget.inFlight(), chunked.held);
    auto other = body(address(2), 200 * KiB);
    ASSERT_TRUE(budget.charge(other, 200 * KiB));
    const std::size_t before = chunked.held;
    EXPECT_FALSE(budget.grow(chunked, grown, 2 * before)); // the new room fits; both at once do not
    EXPECT_EQ(chunked.held, before);
    budget.release(other);
    ASSERT_TRUE(budget.grow(chunked, grown, before + 1));
    EXPECT_EQ(chunked.held, 2 * before); // the old buffer's part given back
    EXPECT_EQ(budget.inFlight(), 2 * before);
    budget.release(chunked);
    EXPECT_EQ(budget.inFlight(), 0u);
}

TEST(BodyBudget, ABodyTooSlowToBeInByItsDeadlineIsCutLongBeforeItIsDone) {
    HttpServer::Limits l;
    l.minBodyRate = 1024;
    l.bodyRateWindowSeconds = 5;
    l.requestSeconds = 30;
    const BodyBudget::Pace pace(l);
    using Clock = BodyBudget::Clock;
    struct Case {
        const char *what;
        std::uint64_t declared;                   // 0: chunked
        std::vector<std::uint64_t> bytesAtSecond; // bytes received by each second from 0 on
        int cutAt;                                // the second it is cut; -1: never
    };
    std::vector<Case> cases;
    {
        // 58 MiB in the first second, then 2 KiB/s: at that pace the rest takes
        // some 1000 s; it is cut at the first look after it slowed down.
        Case c{"a declared 60 MiB body that slows to 2 KiB/s", 60 * MiB, {}, 10};
        for (int s = 0; s <= 30; ++s) c.bytesAtSecond.push_back(s == 0 ? 0 : 58 * MiB + std::uint64_t(s) * 2 * KiB);
        cases.push_back(c);
    }
    {
        Case c{"a declared 30 MiB body at 1.1 MiB/s, in on time", 30 * MiB, {}, -1};
        for (int s = 0; s <= 28; ++s)
            c.bytesAtSecond.push_back(std::min<std::uint64_t>(30 * MiB, s * (MiB + MiB / 10)));
        cases.push_back(c);
    }
    {
        Case c{"a small body below the least rate", 10 * KiB, {}, 5};
        for (int s = 0; s <= 10; ++s) c.bytesAtSecond.push_back(std::uint64_t(s) * 500);
        cases.push_back(c);
    }
    {
        Case c{"a chunked body of 30 MiB that slows to 2 KiB/s", 0, {}, 10};
        for (int s = 0; s <= 20; ++s) c.bytesAtSecond.push_back(s == 0 ? 0 : 30 * MiB + std::uint64_t(s) * 2 * KiB);
        cases.push_back(c);
    }
    {
        Case c{"a chunked body at a steady 100 KiB/s", 0, {}, -1};
        for (int s = 0; s <= 29; ++s) c.bytesAtSecond.push_back(std::uint64_t(s) * 100 * KiB);
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Clock::time_point start{Clock::duration(std::chrono::hours(1))};
        BodyBudget::Pace::Mark m;
        const std::uint64_t before = 12345; // bytes of earlier requests on the connection
        m.begin(before, c.declared);
        int cut = -1;
        for (int s = 0; s < int(c.bytesAtSecond.size()) && cut < 0; ++s)
            if (pace.tooSlow(m, true, before + c.bytesAtSecond[std::size_t(s)], start.time_since_epoch().count(),
                             start + std::chrono::seconds(s)))
                cut = s;
        EXPECT_EQ(cut, c.cutAt);
    }
    // Between bodies a connection is never slow, and the next body is judged afresh.
    BodyBudget::Pace::Mark m;
    const Clock::time_point t{Clock::duration(std::chrono::hours(2))};
    EXPECT_FALSE(pace.tooSlow(m, true, 0, t.time_since_epoch().count(), t));
    EXPECT_FALSE(pace.tooSlow(m, false, 0, t.time_since_epoch().count(), t + 10s));
    EXPECT_FALSE(pace.tooSlow(m, true, 0, t.time_since_epoch().count(), t + 11s));
}
