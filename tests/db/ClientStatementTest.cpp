// The fence around statements that clients compose: what SQLite's authorizer
// refuses, what it leaves alone, and the deadline.
#include "tests/db/SqliteFixture.h"

#include "platform/Exception.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/Query.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlQuery>

namespace {

class ClientStatementTest : public SqliteFixture {
protected:
    void SetUp() override {
        connection.setSettings(sqlite());
        connection.open();
        db::exec(connection, QStringLiteral("insert into calltask (callname, callnumber) values ('a', '1')"));
    }
    void TearDown() override { db::setClientStatementDeadline(std::chrono::seconds(30)); }
    // True when the statement ran under the fence.
    bool runs(const QString &sql) {
        QSqlDatabase d = connection.forThisThread();
        const db::ClientStatementGuard fence(d);
        QSqlQuery q(d);
        if (!q.exec(sql)) return false;
        while (q.next()) {
        }
        return true;
    }
    QString outside() const { return dir.path() + QStringLiteral("/elsewhere.db"); }

    db::Connection connection{QStringLiteral("fenced")};
};

TEST_F(ClientStatementTest, RefusesWhatReachesBeyondTheDatabase) {
    const QString o = outside();
    const struct {
        QString sql;
        bool allowed;
    } cases[] = {
        {QStringLiteral("ATTACH DATABASE '%1' AS x").arg(o), false},
        {QStringLiteral("DETACH DATABASE main"), false},
        {QStringLiteral("VACUUM"), false},
        {QStringLiteral("VACUUM INTO '%1'").arg(o), false},
        {QStringLiteral("PRAGMA user_version = 5"), false},
        {QStringLiteral("PRAGMA journal_mode = DELETE"), false},
        {QStringLiteral("PRAGMA writable_schema = 1"), false},
        {QStringLiteral("PRAGMA wal_checkpoint"), false},
        {QStringLiteral("SELECT load_extension('/tmp/x.so')"), false},
        {QStringLiteral("DELETE FROM sqlite_sequence"), false},
        {QStringLiteral("UPDATE sqlite_sequence SET seq = 0"), false},
        {QStringLiteral("INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('table', 'x', 'x', 0, '')"), false},
        // The system's own tables stay readable and writable.
        {QStringLiteral("SELECT * FROM calltask"), true},
        {QStringLiteral("SELECT name FROM sqlite_master"), true},
        {QStringLiteral("INSERT INTO calltask (callname, callnumber) VALUES ('b', '2')"), true},
        {QStringLiteral("UPDATE calltask SET callname = 'c' WHERE callname = 'b'"), true},
        {QStringLiteral("DELETE FROM calltask WHERE callname = 'c'"), true},
        {QStringLiteral("PRAGMA user_version"), true},
        {QStringLiteral("PRAGMA table_info(calltask)"), true},
        {QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 5) SELECT max(x) FROM c"),
         true},
    };
    for (const auto &c : cases) EXPECT_EQ(runs(c.sql), c.allowed) << c.sql.toStdString();
    EXPECT_FALSE(QFileInfo::exists(o));
    QSqlQuery v = db::exec(connection, QStringLiteral("PRAGMA user_version"));
    ASSERT_TRUE(v.next());
    EXPECT_EQ(v.value(0).toInt(), 0);
    // Outside the fence the program's own statements are what they were.
    EXPECT_NO_THROW(db::exec(connection, QStringLiteral("PRAGMA user_version = 1")));
}

TEST_F(ClientStatementTest, GuardsNestAndLeaveTheConnectionAsTheyFoundIt) {
    QSqlDatabase d = connection.forThisThread();
    {
        const db::ClientStatementGuard outer(d);
        {
            const db::ClientStatementGuard inner(d);
        }
        // Still fenced after the inner guard went.
        QSqlQuery q(d);
        EXPECT_FALSE(q.exec(QStringLiteral("PRAGMA user_version = 3")));
    }
    QSqlQuery q(d);
    EXPECT_TRUE(q.exec(QStringLiteral("PRAGMA user_version = 3")));
}

TEST_F(ClientStatementTest, ARunawayStatementEndsAtTheDeadline) {
    db::setClientStatementDeadline(std::chrono::milliseconds(300));
    QSqlDatabase d = connection.forThisThread();
    QElapsedTimer clock;
    clock.start();
    const db::ClientStatementGuard fence(d);
    QSqlQuery q(d);
    EXPECT_FALSE(q.exec(
        QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c")));
    EXPECT_TRUE(fence.timedOut());
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_GE(clock.elapsed(), 250);
}

} // namespace
