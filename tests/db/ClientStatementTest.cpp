// The fence around statements that clients compose: what SQLite's authorizer
// refuses, what it leaves alone, and the deadline.
#include "tests/db/SqliteFixture.h"

#include "platform/Exception.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Query.h"
#include "platform/os/ThreadRole.h"
#include "tests/support/ManualClock.h"

#include <QFileInfo>
#include <QSqlQuery>

namespace {

class ClientStatementTest : public SqliteFixture {
protected:
    void SetUp() override {
        SqliteFixture::SetUp();
        connection.setSettings(sqlite());
        connection.open();
        db::exec(connection, QStringLiteral("insert into calltask (callname, callnumber) values ('a', '1')"));
    }
    void TearDown() override {
        db::setStatementClock(nullptr);
        db::setClientStatementDeadline(std::chrono::seconds(30));
        db::setOwnStatementDeadline(std::chrono::seconds(30));
        db::setHiddenColumns({});
        SqliteFixture::TearDown();
    }
    // True when the statement ran under the fence, prepared as the program
    // prepares a client's statement.
    bool runs(const QString &sql) {
        QSqlDatabase d = connection.forThisThread();
        db::ClientStatementGuard fence(d);
        QSqlQuery q(d);
        try {
            if (!db::prepareStatement(q, sql) || !q.exec()) return false;
            while (q.next()) {}
            q.finish();
            fence.commit(); // as the operations do once their answer is whole
        } catch (const kesta::Exception &) {
            return false;
        }
        return true;
    }
    QString outside() const { return dir.path() + QStringLiteral("/elsewhere.db"); }
    // The first value of the first row a statement gives under the fence.
    QVariant fenced(const QString &sql) {
        QSqlDatabase d = connection.forThisThread();
        const db::ClientStatementGuard fence(d);
        QSqlQuery q(d);
        if (!db::prepareStatement(q, sql) || !q.exec() || !q.next()) return QStringLiteral("(failed)");
        return q.value(0);
    }
    QVariant own(const QString &sql) {
        QSqlQuery q = db::exec(connection, sql);
        return q.next() ? q.value(0) : QVariant();
    }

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
        {QStringLiteral(
             "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('table', 'x', 'x', 0, '')"),
         false},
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
        // What would outlive the call: temporary objects stay with the pooled
        // connection and stand in front of the database's own tables; triggers
        // and virtual tables run later in other callers' statements.
        {QStringLiteral("CREATE TEMP VIEW tuser AS SELECT 9999 AS id, 'ghost' AS aname, 'ghost' AS apassword"), false},
        {QStringLiteral("CREATE TEMP TABLE calltask (id)"), false},
        {QStringLiteral("CREATE TABLE temp.t (x)"), false},
        {QStringLiteral("CREATE VIEW temp.v AS SELECT 1"), false},
        {QStringLiteral("CREATE TEMP TRIGGER t AFTER INSERT ON calltask BEGIN SELECT 1; END"), false},
        {QStringLiteral("CREATE TRIGGER t AFTER INSERT ON calltask BEGIN DELETE FROM calltask; END"), false},
        {QStringLiteral("CREATE VIRTUAL TABLE f USING fts4(x)"), false},
        {QStringLiteral("CREATE VIRTUAL TABLE temp.f USING fts3(x)"), false},
        // fts3_tokenizer() hands out a code address with one argument and takes one with two.
        {QStringLiteral("SELECT fts3_tokenizer('simple')"), false},
        {QStringLiteral("SELECT fts3_tokenizer('evil', x'4141414141414141')"), false},
        // Lowered limits: one string, and the statement's own length.
        {QStringLiteral("SELECT length(zeroblob(20000000))"), false},
        {QStringLiteral("SELECT '") + QString(2 << 20, QLatin1Char('x')) + QStringLiteral("'"), false},
        // Tables, views and indexes of the database itself stay the clients' to make.
        {QStringLiteral("CREATE TABLE notes (x)"), true},
        {QStringLiteral("CREATE VIEW open_tasks AS SELECT * FROM calltask WHERE calljg = 8"), true},
        {QStringLiteral("CREATE INDEX ix_notes ON notes (x)"), true},
        {QStringLiteral("SELECT length(zeroblob(1000000))"), true},
    };
    for (const auto &c : cases) EXPECT_EQ(runs(c.sql), c.allowed) << c.sql.toStdString();
    EXPECT_FALSE(QFileInfo::exists(o));
    QSqlQuery v = db::exec(connection, QStringLiteral("PRAGMA user_version"));
    ASSERT_TRUE(v.next());
    EXPECT_EQ(v.value(0).toInt(), 0);
    // Outside the fence the program's own statements are what they were.
    EXPECT_NO_THROW(db::exec(connection, QStringLiteral("PRAGMA user_version = 1")));
    EXPECT_EQ(own(QStringLiteral("SELECT length(zeroblob(20000000))")).toInt(), 20000000);
    EXPECT_EQ(own(QStringLiteral("SELECT count(*) FROM temp.sqlite_master")).toInt(), 0);
}

TEST_F(ClientStatementTest, HiddenColumnsReadAsNullWhereverAClientNamesThem) {
    db::setHiddenColumns({{QStringLiteral("TUSER"), QStringLiteral("apassword")}});
    db::exec(connection, QStringLiteral("insert into tuser (aname, apassword) values ('agent7', 'pw7')"));
    const struct {
        const char *sql;
        QVariant value;
    } cases[] = {
        {"SELECT apassword FROM tuser WHERE aname = 'agent7'", QVariant()},
        {"SELECT a.apassword FROM main.tuser a", QVariant()},
        {"SELECT count(*) FROM tuser WHERE apassword = 'pw7'", 0},
        {"SELECT count(*) FROM tuser WHERE apassword LIKE 'p%'", 0},
        {"SELECT coalesce(upper(apassword), 'hidden') FROM tuser", QStringLiteral("hidden")},
        {"SELECT aname FROM tuser", QStringLiteral("agent7")},
    };
    for (const auto &c : cases) {
        const QVariant v = fenced(QString::fromLatin1(c.sql));
        EXPECT_EQ(v.isNull(), c.value.isNull()) << c.sql;
        if (!c.value.isNull()) {
            EXPECT_EQ(v.toString(), c.value.toString()) << c.sql;
        }
    }
    // A statement that writes may not read it at all: SQLite hands the
    // value out through RETURNING and builds indexes and copies from it
    // whatever the authorizer says, and a view's body is read when it is made.
    for (const char *sql :
         {"UPDATE tuser SET lineid = lineid RETURNING apassword", "CREATE INDEX ip ON tuser (apassword)",
          "CREATE INDEX ip ON tuser (aname) WHERE apassword > ''", "CREATE INDEX ip ON tuser (upper(apassword))",
          "CREATE TABLE copied AS SELECT aname, apassword FROM tuser",
          "CREATE VIEW pw AS SELECT aname, apassword FROM tuser",
          "CREATE VIEW IF NOT EXISTS pw AS SELECT * FROM (SELECT * FROM tuser)"}) {
        EXPECT_FALSE(runs(QString::fromLatin1(sql))) << sql;
        EXPECT_EQ(own(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok")) << sql;
    }
    EXPECT_EQ(own(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name IN ('ip', 'copied', 'pw')")).toInt(),
              0);
    // A view made without it reads as a view, through the same rule.
    EXPECT_TRUE(runs(QStringLiteral("CREATE VIEW names AS SELECT aname FROM tuser")));
    EXPECT_EQ(fenced(QStringLiteral("SELECT aname FROM names")).toString(), QStringLiteral("agent7"));
    // A statement prepared past the check reads nothing hidden, not even as NULL.
    {
        QSqlDatabase d = connection.forThisThread();
        const db::ClientStatementGuard fence(d);
        QSqlQuery q(d);
        EXPECT_FALSE(q.exec(QStringLiteral("UPDATE tuser SET lineid = lineid RETURNING apassword")));
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT aname FROM tuser")));
    }
    // Renaming the table or the column would uncover it.
    EXPECT_FALSE(runs(QStringLiteral("ALTER TABLE tuser RENAME COLUMN apassword TO pw2")));
    EXPECT_FALSE(runs(QStringLiteral("ALTER TABLE tuser RENAME TO users")));
    EXPECT_FALSE(runs(QStringLiteral("ALTER TABLE tuser ADD COLUMN shown AS (apassword)")));
    EXPECT_TRUE(runs(QStringLiteral("ALTER TABLE calltask ADD COLUMN note")));
    // Writing it stays open, and the program itself reads it.
    EXPECT_TRUE(runs(QStringLiteral("UPDATE tuser SET apassword = 'new' WHERE aname = 'agent7'")));
    EXPECT_EQ(own(QStringLiteral("SELECT apassword FROM main.tuser WHERE aname = 'agent7'")).toString(),
              QStringLiteral("new"));
}

TEST_F(ClientStatementTest, AConnectionGoesBackAsItWasTaken) {
    // A transaction a client's statement opens ends with the call.
    {
        QSqlDatabase d = connection.forThisThread();
        const db::ClientStatementGuard fence(d);
        QSqlQuery q(d);
        ASSERT_TRUE(q.exec(QStringLiteral("BEGIN")));
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO calltask (callname) VALUES ('left open')")));
    }
    EXPECT_EQ(own(QStringLiteral("SELECT count(*) FROM calltask WHERE callname = 'left open'")).toInt(), 0);
    EXPECT_TRUE(db::readyForReuse(connection.forThisThread()));

    // Whatever still stands in the temporary schema after a client's call
    // keeps the connection from its next user: the pool closes it.
    runs(QStringLiteral("SELECT 1"));
    db::exec(connection, QStringLiteral("CREATE TEMP TABLE leftover (x)"));
    EXPECT_FALSE(db::readyForReuse(connection.forThisThread()));
    const int open = db::ConnectionPool::openCount();
    runs(QStringLiteral("SELECT 1"));
    db::ConnectionPool::releaseThread();
    EXPECT_EQ(db::ConnectionPool::openCount(), open - 1);
    EXPECT_EQ(own(QStringLiteral("SELECT count(*) FROM temp.sqlite_master")).toInt(), 0);
}

TEST_F(ClientStatementTest, EveryConnectionOfThePoolRefusesTheTwoArgumentTokenizer) {
    // Not only under the fence: a trigger or view can run in the program's own statements.
    EXPECT_THROW(db::exec(connection, QStringLiteral("SELECT fts3_tokenizer('evil', x'4141414141414141')")),
                 kesta::Exception);
    EXPECT_TRUE(own(QStringLiteral("SELECT 1")).toBool());
}

TEST_F(ClientStatementTest, TheProgramsOwnStatementsHaveADeadlineToo) {
    db::setStatementClock(&testsupport::WorkClock::now); // time passes with the statement's work
    db::setOwnStatementDeadline(std::chrono::milliseconds(300));
    QString error;
    try {
        db::exec(connection,
                 QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c"));
    } catch (const kesta::Exception &e) {
        error = e.message();
    }
    EXPECT_TRUE(error.contains(QStringLiteral("interrupt"))) << error.toStdString();
    // Each statement has its own time: the next one runs.
    EXPECT_EQ(own(QStringLiteral("SELECT count(*) FROM calltask")).toInt(), 1);
}

TEST_F(ClientStatementTest, GuardsNestAndLeaveTheConnectionAsTheyFoundIt) {
    QSqlDatabase d = connection.forThisThread();
    {
        const db::ClientStatementGuard outer(d);
        { const db::ClientStatementGuard inner(d); }
        // Still fenced after the inner guard went.
        QSqlQuery q(d);
        EXPECT_FALSE(q.exec(QStringLiteral("PRAGMA user_version = 3")));
    }
    QSqlQuery q(d);
    EXPECT_TRUE(q.exec(QStringLiteral("PRAGMA user_version = 3")));
}

TEST_F(ClientStatementTest, ARunawayStatementEndsAtTheDeadline) {
    db::setStatementClock(&testsupport::WorkClock::now); // time passes with the statement's work
    db::setClientStatementDeadline(std::chrono::milliseconds(300));
    QSqlDatabase d = connection.forThisThread();
    const db::ClientStatementGuard fence(d);
    QSqlQuery q(d);
    // It never ends on its own: that it returns at all is the deadline's doing.
    EXPECT_FALSE(
        q.exec(QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c")));
    EXPECT_TRUE(fence.timedOut());
}

TEST_F(ClientStatementTest, AStatementWithinItsDeadlineRunsToItsEnd) {
    // A million steps of the same statement, on a clock that stands still
    // however long the machine takes for them: the fence looks at it again
    // and again, lets the statement finish and says nothing timed out.
    db::setStatementClock(&testsupport::ManualClock::now);
    QSqlDatabase d = connection.forThisThread();
    const db::ClientStatementGuard fence(d);
    QSqlQuery q(d);
    ASSERT_TRUE(q.exec(QStringLiteral(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 1000000) SELECT max(x) FROM c")))
        << q.lastError().text().toStdString();
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 1000000);
    EXPECT_FALSE(fence.timedOut());
}

TEST_F(ClientStatementTest, AWriteStandsOnlyOnceItsCallCommits) {
    const auto count = [&] { return own(QStringLiteral("SELECT count(*) FROM calltask")).toInt(); };
    const int before = count();
    QSqlDatabase d = connection.forThisThread();
    {
        // The answer was refused on the way: the guard goes without a commit.
        db::ClientStatementGuard fence(d);
        QSqlQuery q(d);
        ASSERT_TRUE(
            db::prepareStatement(q, QStringLiteral("INSERT INTO calltask (callname) VALUES ('x') RETURNING id")));
        ASSERT_TRUE(q.exec());
        while (q.next()) {}
        q.finish();
        EXPECT_TRUE(fence.holdsWrite());
    }
    EXPECT_EQ(count(), before);
    {
        db::ClientStatementGuard fence(d);
        QSqlQuery q(d);
        ASSERT_TRUE(
            db::prepareStatement(q, QStringLiteral("INSERT INTO calltask (callname) VALUES ('y') RETURNING id")));
        ASSERT_TRUE(q.exec());
        while (q.next()) {}
        q.finish();
        fence.commit();
        EXPECT_FALSE(fence.holdsWrite());
    }
    EXPECT_EQ(count(), before + 1);
    // A statement that only reads holds nothing.
    {
        db::ClientStatementGuard fence(d);
        QSqlQuery q(d);
        ASSERT_TRUE(db::prepareStatement(q, QStringLiteral("SELECT count(*) FROM calltask")));
        EXPECT_FALSE(fence.holdsWrite());
    }
    EXPECT_TRUE(db::readyForReuse(d));
}

TEST_F(ClientStatementTest, OperatorsOnLongValuesStopAtTheDeadlineToo) {
    // One row of two hundred concatenations of a 1 MB value: one step of
    // SQLite's machine, which the progress handler never sees the middle of.
    // Each term needs a block of memory, and a statement past its deadline
    // gets none. Time passes with the work: every look at the clock is a
    // millisecond.
    db::setStatementClock(&testsupport::WorkClock::now);
    db::setClientStatementDeadline(std::chrono::milliseconds(50));
    QString terms;
    for (int i = 0; i < 200; ++i)
        terms += QStringLiteral("%1((x || x) = (x || x))").arg(i ? QStringLiteral(" + ") : QString());
    QSqlDatabase d = connection.forThisThread();
    const db::ClientStatementGuard fence(d);
    QSqlQuery q(d);
    ASSERT_TRUE(db::prepareStatement(q, QStringLiteral("WITH t(x) AS MATERIALIZED (SELECT zeroblob(1000000)) SELECT ") +
                                            terms + QStringLiteral(" FROM t")));
    EXPECT_FALSE(q.exec() && q.next());
    EXPECT_EQ(db::errorText(q.lastError()),
              QStringLiteral("interrupted: the statement ran past its deadline of 50 ms ([SERVICE] StatementTimeout)"));
}

TEST_F(ClientStatementTest, NoClientStatementRunsOnAnIoThread) {
    // Whatever operation brings one there, it is refused before it is prepared.
    QSqlDatabase d = connection.forThisThread();
    os::setThreadRole(os::ThreadRole::Io);
    EXPECT_THROW(db::ClientStatementGuard fence(d), kesta::Exception);
    os::setThreadRole(os::ThreadRole::Other);
    EXPECT_TRUE(runs(QStringLiteral("select count(*) from calltask")));
}

} // namespace

TEST(OwnStatements, NameTheFilesTablesOnSqliteAndDropTheQualifierElsewhere) {
    const QString sql = QStringLiteral("select id from main.tuser a join MAIN.calltask b on b.x = 'main.y' "
                                       "where domain.z = 1 and dbo.main.w = 2");
    {
        QSqlDatabase odbc = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("own-statement-odbc"));
        EXPECT_EQ(db::ownStatement(odbc, sql),
                  QStringLiteral("select id from tuser a join calltask b on b.x = 'main.y' "
                                 "where domain.z = 1 and dbo.main.w = 2"));
        QSqlDatabase lite = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("own-statement-lite"));
        EXPECT_EQ(db::ownStatement(lite, sql), sql);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("own-statement-odbc"));
    QSqlDatabase::removeDatabase(QStringLiteral("own-statement-lite"));
}
