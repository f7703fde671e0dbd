// The count of wrong passwords, on a clock the tests move: per address, per
// account, the addresses an account knows, and tables that stay bounded
// without letting a flood of new names erase the record of an attack.
#include "platform/remoting/LoginThrottle.h"
#include "platform/remoting/Fairness.h"
#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace remoting;
using namespace std::chrono_literals;
using testsupport::ManualClock;

namespace {

using HeldBy = LoginThrottle::HeldBy;

QString account(int i) { return QStringLiteral("account%1").arg(i); }
std::string address(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

// One wrong password from address for account; false when it was refused.
bool fail(LoginThrottle &t, const std::string &from, const QString &name) {
    LoginThrottle::Attempt a = t.begin(from, name);
    if (a.refusal()) return false;
    a.failed();
    return true;
}

bool succeed(LoginThrottle &t, const std::string &from, const QString &name) {
    LoginThrottle::Attempt a = t.begin(from, name);
    if (a.refusal()) return false;
    a.succeeded();
    return true;
}

class Throttle : public ::testing::Test {
protected:
    void SetUp() override { t.setClock(&ManualClock::now); }
    LoginThrottle t;
};

} // namespace

TEST_F(Throttle, AnAddressHasTenWrongPasswordsCheckedAMinuteAndIsToldHowLongToWait) {
    // Ten accounts, one wrong password each a second apart: only the address's limit is met.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(fail(t, "10.0.0.1", account(i))) << i;
        ManualClock::advance(1s);
    }
    const auto refused = t.begin("10.0.0.1", account(99));
    ASSERT_TRUE(refused.refusal());
    EXPECT_EQ(refused.refusal()->by, HeldBy::Address);
    EXPECT_EQ(refused.refusal()->limit, 10);
    EXPECT_EQ(refused.refusal()->wait, 50s); // the first failure is a minute old then
    // Refused logins check nothing and count for nothing: the wait stays.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(fail(t, "10.0.0.1", account(99)));
    EXPECT_EQ(t.addressRefusal("10.0.0.1")->wait, 50s);
    // Another address is not held back, and its success clears nothing here.
    EXPECT_TRUE(succeed(t, "10.0.0.2", account(0)));
    EXPECT_TRUE(t.addressRefusal("10.0.0.1"));
    // The window slides: one failure has left it, so one more is checked.
    ManualClock::advance(50s);
    EXPECT_FALSE(t.addressRefusal("10.0.0.1"));
    EXPECT_TRUE(fail(t, "10.0.0.1", account(99)));
    EXPECT_EQ(t.addressRefusal("10.0.0.1")->wait, 1s);
}

TEST_F(Throttle, OnlyWrongPasswordsCount) {
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(fail(t, "10.0.0.1", account(1)));
    // A right password, and a check that could not be made (its attempt ends
    // without a word), count for nothing; nor does the right password buy
    // the address more guesses.
    EXPECT_TRUE(succeed(t, "10.0.0.1", account(1)));
    { LoginThrottle::Attempt unfinished = t.begin("10.0.0.1", account(1)); }
    EXPECT_FALSE(t.addressRefusal("10.0.0.1"));
    EXPECT_TRUE(fail(t, "10.0.0.1", account(2)));
    EXPECT_TRUE(t.addressRefusal("10.0.0.1"));
    // Checks under way count beside the failures, so checks at once cannot
    // pass the limit together: the eleventh waits for room, and goes on as
    // soon as one under way has ended with the right password.
    LoginThrottle other;
    other.setClock(&ManualClock::now);
    std::vector<LoginThrottle::Attempt> underWay;
    for (int i = 0; i < 10; ++i) underWay.push_back(other.begin("10.0.0.3", account(i)));
    std::atomic<bool> started{false};
    std::thread eleventh([&] {
        LoginThrottle::Attempt a = other.begin("10.0.0.3", account(50));
        started = !a.refusal();
        a.succeeded();
    });
    underWay.front().succeeded();
    eleventh.join();
    EXPECT_TRUE(started);
    // The nine still under way fail: with one more failure the address is at its limit.
    for (auto &a : underWay) a.failed();
    EXPECT_FALSE(other.addressRefusal("10.0.0.3"));
    EXPECT_TRUE(fail(other, "10.0.0.3", account(60)));
    EXPECT_TRUE(other.addressRefusal("10.0.0.3"));
}

TEST_F(Throttle, AnAccountHasSixtyAMinuteFromAllAddressesYetItsKnownAddressesPass) {
    ASSERT_TRUE(succeed(t, "10.1.0.7", QStringLiteral("victim"))); // the agent's desk
    // Sixty wrong passwords from sixteen addresses (none near its own limit).
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(fail(t, address(i % 16), QStringLiteral("victim"))) << i;
    const auto refused = t.begin(address(20), QStringLiteral("victim"));
    ASSERT_TRUE(refused.refusal());
    EXPECT_EQ(refused.refusal()->by, HeldBy::Account);
    EXPECT_EQ(refused.refusal()->limit, 60);
    EXPECT_EQ(refused.refusal()->wait, 60s);
    // The desk still has its password checked, as any other account from the flooding addresses.
    EXPECT_TRUE(t.knows("10.1.0.7", QStringLiteral("victim")));
    EXPECT_TRUE(succeed(t, "10.1.0.7", QStringLiteral("victim")));
    EXPECT_TRUE(succeed(t, address(3), QStringLiteral("bystander")));
    // A caller the account's failures do not hold back (the console) is held
    // by its address's own limit only, and its failures count for the account.
    LoginThrottle::Attempt console = t.begin("console", QStringLiteral("victim"), false);
    EXPECT_FALSE(console.refusal());
    console.failed();
    ManualClock::advance(60s);
    EXPECT_TRUE(succeed(t, address(20), QStringLiteral("victim")));
}

TEST_F(Throttle, TablesStayBoundedAndANewNameFloodErasesNoRecordAtItsLimit) {
    LoginThrottle small(LoginThrottle::Sizes{64, 64, 2, 16});
    small.setClock(&ManualClock::now);
    // An account and an address at their limits.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(fail(small, address(i % 6), QStringLiteral("victim")));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(fail(small, "10.9.9.9", account(i)));
    ManualClock::advance(1s);
    // Thousands of new names from thousands of addresses, each with fewer failures.
    for (int i = 0; i < 5000; ++i) {
        fail(small, address(100 + i / 5), account(1000 + i));
        ASSERT_LE(small.addressesKept(), 64u);
        ASSERT_LE(small.accountsKept(), 64u);
    }
    EXPECT_TRUE(small.begin(address(5000), QStringLiteral("victim")).refusal());
    EXPECT_TRUE(small.addressRefusal("10.9.9.9"));
}

TEST_F(Throttle, RememberedLoginsMakeRoomAtTheAddressRememberedForTheMost) {
    LoginThrottle small(LoginThrottle::Sizes{64, 64, 2, 16});
    small.setClock(&ManualClock::now);
    ASSERT_TRUE(succeed(small, "10.1.0.7", QStringLiteral("agent")));
    ManualClock::advance(1s);
    // Someone logs in to a hundred accounts of its own from one address, later than the desk.
    for (int i = 0; i < 100; ++i) {
        ManualClock::advance(1ms);
        ASSERT_TRUE(succeed(small, "10.9.9.9", account(i)));
        ASSERT_LE(small.knownKept(), 16u);
    }
    EXPECT_TRUE(small.knows("10.1.0.7", QStringLiteral("agent")));
    EXPECT_TRUE(small.knows("10.9.9.9", account(99)));
    // An account remembers its last two addresses.
    for (int i = 0; i < 3; ++i) {
        ManualClock::advance(1s);
        ASSERT_TRUE(succeed(small, address(i), QStringLiteral("shared")));
    }
    EXPECT_FALSE(small.knows(address(0), QStringLiteral("shared")));
    EXPECT_TRUE(small.knows(address(1), QStringLiteral("shared")));
    EXPECT_TRUE(small.knows(address(2), QStringLiteral("shared")));
}

TEST(Fairness, TakesFromTheGroupHoldingTheMostItsOldestFirst) {
    using Items = std::vector<std::pair<int, char>>;
    const struct {
        std::vector<Items> groups;
        std::size_t count;
        std::string taken;
    } cases[] = {
        {{{{5, 'a'}, {1, 'b'}, {3, 'c'}}, {{0, 'x'}}}, 2, "bc"},  // the larger group, oldest first
        {{{{5, 'a'}, {1, 'b'}}, {{0, 'x'}, {9, 'y'}}}, 3, "xba"}, // equal sizes: the oldest item first
        {{{{5, 'a'}}, {{0, 'x'}}, {}}, 5, "xa"},                  // no more than there is
        {{{{1, 'a'}, {2, 'b'}, {3, 'c'}, {4, 'd'}}, {{0, 'x'}, {9, 'y'}}}, 3, "abx"},
    };
    for (const auto &c : cases) {
        const std::vector<char> taken = takeFromTheLargest(c.groups, c.count);
        EXPECT_EQ(std::string(taken.begin(), taken.end()), c.taken);
    }
}
