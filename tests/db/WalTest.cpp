// The write-ahead log of the embedded database: it stays small under writers
// that follow each other, and a log another program left is taken over
// without the first write paying for it.
#include "tests/db/SqliteFixture.h"

#include "platform/db/ClientStatement.h"
#include "platform/db/Query.h"
#include "platform/db/WalCheckpointer.h"
#include "tests/support/ManualClock.h"
#include "tests/support/Wait.h"

#include <QFileInfo>
#include <QProcess>
#include <QSqlQuery>
#include <QStandardPaths>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int kRowsPerWriter = 20'000;

class WalTest : public SqliteFixture {
protected:
    void SetUp() override {
        SqliteFixture::SetUp();
        console.setSettings(sqlite());
        console.open();
    }
    void TearDown() override {
        db::setStatementClock(nullptr);
        SqliteFixture::TearDown();
    }
    // The log's file by its name: never opened.
    qint64 walFile() const { return QFileInfo(file() + QStringLiteral("-wal")).size(); }
    QVariant scalar(const QString &sql) {
        QSqlQuery q = db::exec(console, sql);
        return q.next() ? q.value(0) : QVariant();
    }
    QString integrity() { return scalar(QStringLiteral("PRAGMA integrity_check")).toString(); }
    void seed(int rows) {
        db::exec(console, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                         "INSERT INTO calltask (callname, callnumber, lineid) "
                                         "SELECT 'name ' || i, '138' || printf('%08d', i), '8001' FROM n")
                              .arg(rows));
    }
    // A client's statement, as Updata runs it on a connection of the pool.
    static bool clientWrite(db::Connection &c, const QString &sql, QString *error = nullptr) {
        bool ok = false;
        try {
            QSqlDatabase d = c.forThisThread();
            db::ClientStatementGuard fence(d);
            QSqlQuery q(d);
            ok = db::prepareStatement(q, sql) && q.exec();
            if (!ok && error) *error = db::errorText(q.lastError());
            q.finish();
            if (ok) fence.commit(); // as Updata does once its answer is whole
        } catch (const std::exception &e) {
            if (error) *error = QString::fromUtf8(e.what());
        }
        db::ConnectionPool::releaseThread();
        return ok;
    }

    db::Connection console{QStringLiteral("console")};
};

TEST_F(WalTest, WritersFollowingEachOtherKeepTheLogSmall) {
    // The statements' time stands still: a writer waits for the checkpointer
    // as long as it takes, whatever the speed of the machine.
    db::setStatementClock(&testsupport::ManualClock::now);
    constexpr int kWriters = 2, kRounds = 12; // some 4 MB of log each, 96 MB in all
    seed(kWriters * kRowsPerWriter);
    const long long restartsBefore = db::walFigures().restarts;
    std::atomic<int> running{kWriters}, failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            db::Connection c(QStringLiteral("writer%1").arg(w));
            c.setSettings(sqlite());
            const QString sql =
                QStringLiteral("update calltask set ots = hex(randomblob(40)) || id where id between %1 and %2")
                    .arg(w * kRowsPerWriter + 1)
                    .arg((w + 1) * kRowsPerWriter);
            for (int i = 0; i < kRounds; ++i)
                if (!clientWrite(c, sql)) ++failed;
            --running;
        });
    }
    qint64 peak = 0;
    while (running > 0) {
        peak = std::max(peak, walFile());
        std::this_thread::yield();
    }
    for (auto &t : writers) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(peak, 0);
    EXPECT_LE(peak, 2 * db::kWalPressureSize) << peak;
    EXPECT_GT(db::walFigures().restarts, restartsBefore);
    // Once nobody writes, the file goes too.
    EXPECT_TRUE(testsupport::waitFor([&] { return walFile() <= db::kWalSizeLimit; })) << walFile();
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask where ots is not null")).toInt(),
              kWriters * kRowsPerWriter);
    EXPECT_EQ(integrity(), QStringLiteral("ok"));
}

TEST_F(WalTest, ALargeLogAnotherProgramLeftIsTakenOverAndCut) {
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    ASSERT_FALSE(shell.isEmpty()) << "the sqlite3 shell is installed by scripts/install-deps.sh";
    console.close();
    db::ConnectionPool::closeIdle();
    // The shell commits some 80 MB with its checkpoints off and leaves the log
    // as it is when it ends.
    QProcess other;
    other.start(
        shell,
        {file(), QStringLiteral(".dbconfig no_ckpt_on_close on"), QStringLiteral("PRAGMA wal_autocheckpoint=0"),
         QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
                        "INSERT INTO calltask (callname, ots) SELECT 'left ' || i, hex(randomblob(1000)) FROM n")});
    ASSERT_TRUE(other.waitForFinished(testsupport::kHangGuardMs));
    ASSERT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    ASSERT_GT(walFile(), 2 * db::kWalPressureSize);

    // The first write goes through at once; the checkpointer copies the log
    // back behind it and cuts it once nobody writes.
    console.open();
    QString error;
    EXPECT_TRUE(clientWrite(console, QStringLiteral("insert into calltask (callname) values ('first')"), &error))
        << error.toStdString();
    EXPECT_TRUE(testsupport::waitFor([&] { return walFile() <= db::kWalSizeLimit; })) << walFile();
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask")).toInt(), 40001);
    EXPECT_EQ(integrity(), QStringLiteral("ok"));
}

} // namespace
