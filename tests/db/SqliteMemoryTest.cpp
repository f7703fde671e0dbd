// SQLite's heap: bounded by the program's own count, without SQLite's
// statistics (and their lock of the whole process on every allocation).
#include "tests/db/SqliteFixture.h"

#include "platform/Exception.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/Query.h"
#include "platform/db/SqliteMemory.h"

#include <sqlite3.h>

#include <thread>
#include <vector>

namespace {

class SqliteMemoryTest : public SqliteFixture {
protected:
    void SetUp() override {
        SqliteFixture::SetUp();
        c.setSettings(sqlite());
        c.open();
    }
    void TearDown() override {
        db::setDatabaseHeapLimit(limitBefore);
        SqliteFixture::TearDown();
    }
    QString failureOf(const std::function<void()> &run) {
        try {
            run();
        } catch (const kesta::Exception &e) {
            return e.message();
        }
        return {};
    }
    QVariant own(const QString &sql) {
        QSqlQuery q = db::exec(c, sql);
        return q.next() ? q.value(0) : QVariant();
    }

    const qint64 limitBefore = db::databaseHeapLimit();
    db::Connection c{QStringLiteral("memory")};
};

} // namespace

TEST_F(SqliteMemoryTest, SqliteKeepsNoStatisticsAndTheProgramCountsItsHeap) {
    ASSERT_TRUE(db::sqliteMemoryCounted());
    EXPECT_GT(db::databaseHeapUsed(), 0);
    sqlite3_int64 current = -1, highest = -1;
    ASSERT_EQ(::sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 0), SQLITE_OK);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(highest, 0);
}

TEST_F(SqliteMemoryTest, AStatementPastTheBoundFailsAsOutOfMemoryAndTheConnectionLivesOn) {
    const QString big = QStringLiteral("SELECT length(randomblob(48000000))");
    const QString clientsBig = QStringLiteral("SELECT length(randomblob(12000000))"); // within the client's lengths
    db::setDatabaseHeapLimit(db::databaseHeapUsed() + (qint64(8) << 20));
    EXPECT_TRUE(failureOf([&] { own(big); }).contains(QStringLiteral("out of memory")));
    EXPECT_TRUE(failureOf([&] {
                    QSqlDatabase d = c.forThisThread();
                    const db::ClientStatementGuard fence(d);
                    QSqlQuery q(d);
                    if (!db::prepareStatement(q, clientsBig) || !q.exec())
                        throw kesta::DatabaseError(db::errorText(q.lastError()));
                }).contains(QStringLiteral("out of memory")));
    EXPECT_EQ(own(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(own(QStringLiteral("SELECT count(*) FROM tuser")).toInt(), 0);
    db::setDatabaseHeapLimit(limitBefore);
    EXPECT_EQ(own(big).toLongLong(), 48000000);
    db::setDatabaseHeapLimit(0); // none
    EXPECT_EQ(own(big).toLongLong(), 48000000);
}

TEST_F(SqliteMemoryTest, WhatSqliteTakesItGivesBack) {
    // Connections of their own on threads of their own, allocating, growing
    // and freeing at once; closed, they leave the count where it was.
    c.close();
    db::ConnectionPool::closeIdle();
    const qint64 before = db::databaseHeapUsed();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            db::Connection mine(QStringLiteral("memory%1").arg(t));
            mine.setSettings(sqlite());
            for (int i = 0; i < 20; ++i) {
                QSqlQuery q = db::exec(
                    mine,
                    QStringLiteral(
                        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                        "SELECT group_concat(hex(randomblob(x % 50)), ',') FROM (SELECT x FROM n ORDER BY random())"));
                ASSERT_TRUE(q.next());
            }
            db::ConnectionPool::releaseThread();
        });
    for (std::thread &t : threads) t.join();
    EXPECT_GT(db::databaseHeapUsed(), before); // the pool's connections, idle
    db::ConnectionPool::closeIdle();
    EXPECT_EQ(db::databaseHeapUsed(), before);
}
