// Waiting for a lock on the embedded database: a write waits for another
// connection's transaction until its own statement's deadline, the client's
// under the fence, the program's own otherwise, and then fails naming it.
#include "tests/db/SqliteFixture.h"

#include "platform/db/ClientStatement.h"
#include "platform/db/LockWait.h"
#include "platform/db/Query.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OutsideConnection.h"
#include "tests/support/Wait.h"

#include <QSqlQuery>

#include <optional>
#include <thread>

namespace {

// Keeps a console connection open on the fixture's database to read results; TearDown clears the
// statement clock so the manual clock set by a test does not carry into the next one.
class LockWaitTest : public SqliteFixture {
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
    QVariant scalar(const QString &sql) {
        QSqlQuery q = db::exec(console, sql);
        return q.next() ? q.value(0) : QVariant();
    }

    db::Connection console{QStringLiteral("console")};
};

TEST_F(LockWaitTest, AWriteWaitsForTheLockUntilItsStatementsDeadline) {
    // Deadlines are measured on the manual clock, so advancing it by 31 s passes the 30 s deadline
    // without real waiting.
    db::setStatementClock(&testsupport::ManualClock::now);
    struct Case {
        const char *what;
        bool client;       // under a client statement guard (Updata), or the program's own
        bool otherCommits; // the other transaction ends before the deadline
        const char *error;
    };
    const Case cases[] = {
        {"a client's write, the other commits", true, true, ""},
        {"a client's write past its deadline", true, false,
         "database is locked: another connection held it past the statement's deadline of 30 s "
         "([SERVICE] StatementTimeout)"},
        {"the program's write, the other commits", false, true, ""},
        {"the program's write past its deadline", false, false,
         "database is locked: another connection held it past the statement's deadline of 30 s"},
    };
    int written = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::OutsideConnection holder(file());
        // The holder takes the write lock with BEGIN IMMEDIATE and its own insert before the
        // writer starts.
        ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO calltask (callname) VALUES ('other')"));
        const long long waitsBefore = db::lockWaitsBegun();
        bool ok = false;
        QString error;
        std::thread writer([&] {
            db::Connection w(QStringLiteral("writer"));
            w.setSettings(sqlite());
            try {
                QSqlDatabase d = w.forThisThread();
                std::optional<db::ClientStatementGuard> fence;
                // Only client cases run under a ClientStatementGuard; their message also names the
                // setting that sets the deadline.
                if (c.client) fence.emplace(d);
                QSqlQuery q(d);
                ok = db::prepareStatement(q, QStringLiteral("insert into calltask (callname) values ('mine')")) &&
                     q.exec();
                if (!ok) error = db::errorText(q.lastError());
                q.finish();
                if (ok && fence) fence->commit(); // as the operations do once their answer is whole
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
            }
            // Releases this thread's pool connections before the thread ends.
            db::ConnectionPool::releaseThread();
        });
        // Waits until the writer has begun waiting for the lock, so the commit or the clock
        // advance happens during that wait.
        EXPECT_TRUE(testsupport::waitFor([&] { return db::lockWaitsBegun() > waitsBefore; }));
        if (c.otherCommits) {
            EXPECT_TRUE(holder.exec("COMMIT"));
            // Each committed case adds both the holder's 'other' row and the writer's 'mine' row,
            // which written counts.
            ++written;
        } else {
            testsupport::ManualClock::advance(std::chrono::seconds(31));
        }
        writer.join();
        // Past the deadline the holder rolls back, so its row is not kept.
        if (!c.otherCommits) EXPECT_TRUE(holder.exec("ROLLBACK"));
        EXPECT_EQ(ok, c.otherCommits);
        EXPECT_EQ(error, QString::fromLatin1(c.error));
        EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask where callname = 'mine'")).toInt(), written);
    }
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask where callname = 'other'")).toInt(), written);
    // After every case the file still passes SQLite's integrity check.
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
}

} // namespace
