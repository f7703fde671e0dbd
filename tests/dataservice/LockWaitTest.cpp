// An agent's write through the real service, with the login check on, waits
// for another program's transaction until its statement's deadline, and then
// fails, the day's log naming the deadline. After each, the database is whole
// and an agent logs in.
#include "tests/dataservice/ProvedAgents.h"

#include "platform/db/ClientStatement.h"
#include "platform/db/LockWait.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OutsideConnection.h"

#include <future>

using namespace dstest;

namespace {

using LockWaitServiceTest = ProvedAgentsTest;

TEST_F(LockWaitServiceTest, AWriteWaitsForAnotherProgramsTransactionUntilItsDeadline) {
    addTasks(3);
    auto a = agent("agent7", "pw7");
    testsupport::OutsideConnection other(dbFile());

    // The other program commits while the agent's write waits: it goes through.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; UPDATE calltask SET callname = 'other' WHERE id = 1"));
    long long before = db::lockWaitsBegun();
    auto write =
        std::async(std::launch::async, [&] { return a->Updata("update calltask set calljg = 5 where id = 2"); });
    EXPECT_TRUE(testsupport::waitFor([&] { return db::lockWaitsBegun() > before; }));
    EXPECT_TRUE(other.exec("COMMIT"));
    EXPECT_TRUE(write.get());
    EXPECT_EQ(scalar(QStringLiteral("select calljg from calltask where id = 2")).toInt(), 5);

    // It holds the lock past the statement's deadline: the write fails, and
    // the day's log says why.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; UPDATE calltask SET callname = 'held' WHERE id = 1"));
    before = db::lockWaitsBegun();
    write = std::async(std::launch::async, [&] { return a->Updata("update calltask set calljg = 6 where id = 2"); });
    EXPECT_TRUE(testsupport::waitFor([&] { return db::lockWaitsBegun() > before; }));
    testsupport::ManualClock::advance(db::clientStatementDeadline() + std::chrono::seconds(1));
    EXPECT_FALSE(write.get());
    EXPECT_TRUE(other.exec("ROLLBACK"));
    const QStringList log = console.log();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last(), QStringLiteral("Updata:database is locked: another connection held it past the statement's "
                                         "deadline of 30 s ([SERVICE] StatementTimeout); nothing was changed"));
    EXPECT_EQ(scalar(QStringLiteral("select calljg from calltask where id = 2")).toInt(), 5);
    EXPECT_EQ(scalar(QStringLiteral("select callname from calltask where id = 1")).toString(), QStringLiteral("other"));
    expectWholeAndServing();
}

} // namespace
