// Agents' large writes through the real service, with the login check on: the
// write-ahead log stays small while they follow each other, and a log another
// program left is taken over without holding up the first write. After each,
// the database is whole and an agent logs in.
#include "tests/dataservice/ProvedAgents.h"

#include "platform/db/ClientStatement.h"
#include "platform/db/WalCheckpointer.h"
#include "tests/support/ManualClock.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <atomic>
#include <thread>
#include <vector>

using namespace dstest;

namespace {

constexpr int kRowsPerAgent = 20'000;

class WalServiceTest : public ProvedAgentsTest {
protected:
    // The log's file by its name: never opened.
    qint64 walFile() const { return QFileInfo(dbFile() + QStringLiteral("-wal")).size(); }
};

TEST_F(WalServiceTest, TwoAgentsLargeTransactionsBackToBackKeepTheLogSmall) {
    sql(QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
            "INSERT INTO calltask (callname, callnumber, lineid) SELECT 'name ' || i, '138' || i, '8001' FROM n")
            .arg(2 * kRowsPerAgent));
    constexpr int kRounds = 12; // some 4 MB of log each, 96 MB in all
    std::shared_ptr<IHTTPChatService> agents[] = {agent("agent7", "pw7"), agent("agent8", "pw8")};
    std::atomic<int> running{2}, refused{0};
    std::vector<std::thread> writers;
    for (int a = 0; a < 2; ++a) {
        writers.emplace_back([&, a] {
            const QByteArray update =
                QStringLiteral("update calltask set ots = hex(randomblob(40)) || id where id between %1 and %2")
                    .arg(a * kRowsPerAgent + 1)
                    .arg((a + 1) * kRowsPerAgent)
                    .toLatin1();
            for (int i = 0; i < kRounds; ++i)
                if (!agents[a]->Updata(update)) ++refused;
            --running;
        });
    }
    qint64 peak = 0;
    while (running > 0) {
        peak = std::max(peak, walFile());
        std::this_thread::yield();
    }
    for (auto &t : writers) t.join();
    EXPECT_EQ(refused, 0) << console.log().join(u'\n').toStdString();
    EXPECT_GT(peak, 0);
    EXPECT_LE(peak, 2 * db::kWalPressureSize) << peak;
    EXPECT_TRUE(testsupport::waitFor([&] { return walFile() <= db::kWalSizeLimit; })) << walFile();
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask where ots is not null")).toInt(), 2 * kRowsPerAgent);
    expectWholeAndServing();
}

TEST_F(WalServiceTest, ALargeLogAnotherProgramLeftHoldsUpNoWrite) {
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    ASSERT_FALSE(shell.isEmpty()) << "the sqlite3 shell is installed by scripts/install-deps.sh";
    addTasks(3);
    // The server lets go of the database, and another program commits some
    // 80 MB with its checkpoints off and leaves the log as it is.
    norvex::DestroyRODataSnapModule1();
    db::ConnectionPool::releaseThread();
    db::ConnectionPool::closeIdle();
    QProcess other;
    other.start(
        shell,
        {dbFile(), QStringLiteral(".dbconfig no_ckpt_on_close on"), QStringLiteral("PRAGMA wal_autocheckpoint=0"),
         QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
                        "INSERT INTO calltask (callname, ots) SELECT 'left ' || i, hex(randomblob(1000)) FROM n")});
    ASSERT_TRUE(other.waitForFinished(testsupport::kHangGuardMs));
    ASSERT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    ASSERT_GT(walFile(), 2 * db::kWalPressureSize);

    // The server takes the database again: an agent's write is answered, and
    // the log is copied back and cut behind it.
    norvex::CreateRODataSnapModule1(console);
    auto a = agent("agent7", "pw7");
    EXPECT_TRUE(a->Updata("update calltask set calljg = 1 where callname = 'left 1'"));
    EXPECT_TRUE(testsupport::waitFor([&] { return walFile() <= db::kWalSizeLimit; })) << walFile();
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask")).toInt(), 40003);
    EXPECT_EQ(scalar(QStringLiteral("select calljg from calltask where callname = 'left 1'")).toInt(), 1);
    expectWholeAndServing();
}

} // namespace
