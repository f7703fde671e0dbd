// What a connection of the pool keeps from one call to the next: the paging
// statements, run again with new values, and the facts of a table, read again
// once the schema has changed.
#include "tests/db/SqliteFixture.h"

#include "platform/Exception.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/Query.h"
#include "platform/db/SqliteHandle.h"
#include "platform/db/StatementCache.h"
#include "platform/db/StoredProc.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlField>
#include <QSqlRecord>

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <thread>

#include <unistd.h>

namespace {

class StatementCacheTest : public SqliteFixture {
protected:
    void SetUp() override {
        SqliteFixture::SetUp();
        c.setSettings(sqlite());
        c.open();
        other.setSettings(sqlite());
        QSqlDatabase d = c.forThisThread();
        d.transaction();
        for (int i = 1; i <= 23; ++i)
            db::exec(c, QStringLiteral("insert into tbmobilelist (num, city, code) values (?, ?, '010')"),
                     {QStringLiteral("13%1").arg(i, 5, 10, QLatin1Char('0')),
                      i % 2 ? QStringLiteral("A") : QStringLiteral("B")});
        d.commit();
    }
    void TearDown() override {
        db::setHiddenColumns({});
        SqliteFixture::TearDown();
    }

    ::sqlite3 *handle() { return db::sqliteHandle(c.forThisThread()); }
    // The connection's prepared statements whose text holds every part.
    QList<::sqlite3_stmt *> statementsWith(const QStringList &parts) {
        QList<::sqlite3_stmt *> found;
        for (::sqlite3_stmt *st = ::sqlite3_next_stmt(handle(), nullptr); st; st = ::sqlite3_next_stmt(handle(), st)) {
            const QString sql = QString::fromUtf8(::sqlite3_sql(st));
            bool all = true;
            for (const QString &p : parts) all = all && sql.contains(p);
            if (all) found << st;
        }
        return found;
    }
    QVariant first(const QString &sql, const QVariantList &values = {}) {
        db::ResultRows rows = db::execCached(c.forThisThread(), sql, values);
        return rows.next() ? rows.value(0) : QStringLiteral("(no row)");
    }
    // A statement run on another connection of the pool, from another thread
    // (the pool hands a thread one connection per database).
    void elsewhere(const QString &sql) {
        std::thread([&] {
            db::exec(other, sql);
            db::ConnectionPool::releaseThread();
        }).join();
    }

    db::Connection c{QStringLiteral("cached")};
    db::Connection other{QStringLiteral("other")};
};

QList<int> ids(db::ResultRows &rows) {
    QList<int> out;
    while (rows.next()) out << rows.value(0).toInt();
    return out;
}

} // namespace

TEST_F(StatementCacheTest, PagingStatementsServeAgainWithNewBoundsAndGiveTheSameRows) {
    const struct { int size, page; } pages[] = {{5, 1}, {5, 2}, {3, 4}, {10, 2}, {5, 3}, {7, 9}, {1, 12}, {12, 1}};
    db::StoredProc sp(c, QStringLiteral("PageShowOne"));
    for (const auto &p : pages) {
        SCOPED_TRACE(QStringLiteral("%1 rows a page, page %2").arg(p.size).arg(p.page).toStdString());
        const db::ClientStatementGuard fence(c.forThisThread()); // as a client's call runs it
        sp.paramByName(QStringLiteral("@PageSize")).value = p.size;
        sp.paramByName(QStringLiteral("@PageCurrent")).value = p.page;
        sp.paramByName(QStringLiteral("@FdName")).value = QStringLiteral("id");
        sp.paramByName(QStringLiteral("@fromstr")).value = QStringLiteral("tbmobilelist");
        sp.paramByName(QStringLiteral("@selectstr")).value = QStringLiteral("id, num");
        sp.paramByName(QStringLiteral("@orderbystr")).value = QStringLiteral("id desc");
        sp.paramByName(QStringLiteral("@wherestr")).value = QStringLiteral("city = 'A'");
        db::ResultRows &rows = sp.execute();
        // The same page, prepared afresh with its bounds written out.
        QSqlQuery fresh = db::exec(c, QStringLiteral("SELECT id FROM tbmobilelist WHERE city = 'A' ORDER BY id desc "
                                                     "LIMIT %1 OFFSET %2")
                                          .arg(p.size)
                                          .arg((p.page - 1) * p.size));
        QList<int> expected;
        while (fresh.next()) expected << fresh.value(0).toInt();
        EXPECT_EQ(ids(rows), expected);
        EXPECT_EQ(sp.paramByName(QStringLiteral("@CountRows")).asInteger(), 12);
        EXPECT_EQ(sp.paramByName(QStringLiteral("@CountPage")).asInteger(), (12 + p.size - 1) / p.size);
        sp.close();
    }
    // One statement each for the count and the page, run once per call and
    // never prepared again (as installing an authorizer per call would make
    // SQLite do).
    const int calls = int(std::size(pages));
    for (const QStringList &parts : {QStringList{QStringLiteral("COUNT(*)"), QStringLiteral("city = 'A'")},
                                     QStringList{QStringLiteral("OFFSET"), QStringLiteral("city = 'A'")}}) {
        SCOPED_TRACE(parts.first().toStdString());
        const QList<::sqlite3_stmt *> kept = statementsWith(parts);
        ASSERT_EQ(kept.size(), 1);
        EXPECT_EQ(::sqlite3_stmt_status(kept.first(), SQLITE_STMTSTATUS_RUN, 0), calls);
        EXPECT_EQ(::sqlite3_stmt_status(kept.first(), SQLITE_STMTSTATUS_REPREPARE, 0), 0);
    }
}

TEST_F(StatementCacheTest, KeptStatementsDescribeTheirColumnsAndValuesAsQtsDriverDoes) {
    db::exec(c, QStringLiteral("CREATE TABLE kinds (i INTEGER, n INT, r REAL, d NUMERIC(10,2), b BLOB, f BOOL, "
                               "v VARCHAR(20), t DATETIME, x)"));
    db::exec(c, QStringLiteral("INSERT INTO kinds VALUES (1, 2, 2.5, 3.25, x'00ff', 1, 'text', '2024-05-01 10:00', 7), "
                               "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'seven'), "
                               "(3, 'two', 'x', 4, 'blob', 0, 5, 6, x'')"));
    const char *const statements[] = {
        "SELECT * FROM kinds",
        "SELECT count(*), 1.5, 'x', x'01', NULL, i + 1, k.v AS \"quoted\" FROM kinds k",
        "SELECT * FROM kinds WHERE i > 1000", // no row: no first row's kinds either
        "SELECT x, i FROM kinds WHERE i IS NULL",
    };
    for (const char *statement : statements) {
        SCOPED_TRACE(statement);
        const QString sql = QString::fromLatin1(statement);
        for (int run = 0; run < 2; ++run) { // prepared, then kept
            QSqlQuery qt = db::exec(c, sql);
            db::ResultRows rows = db::execCached(c.forThisThread(), sql);
            const QSqlRecord want = qt.record(), got = rows.columns();
            ASSERT_EQ(got.count(), want.count());
            for (int i = 0; i < want.count(); ++i) {
                EXPECT_EQ(got.field(i).name(), want.field(i).name());
                EXPECT_EQ(got.field(i).metaType(), want.field(i).metaType()) << i;
                EXPECT_EQ(got.field(i).tableName(), want.field(i).tableName());
                EXPECT_EQ(got.field(i).typeID(), want.field(i).typeID());
            }
            for (;;) {
                const bool more = qt.next();
                ASSERT_EQ(rows.next(), more);
                if (!more) break;
                for (int i = 0; i < want.count(); ++i) {
                    EXPECT_EQ(rows.value(i).metaType(), qt.value(i).metaType()) << i;
                    EXPECT_EQ(rows.value(i), qt.value(i)) << i;
                }
            }
        }
    }
}

TEST_F(StatementCacheTest, AStatementServesAgainOnlyUnderTheFenceItWasCheckedUnder) {
    db::exec(c, QStringLiteral("INSERT INTO tuser (aname, apassword, lineid) VALUES ('amy', 'secret', '8001')"));
    db::setHiddenColumns({{QStringLiteral("tuser"), QStringLiteral("apassword")}});
    const QString sql = QStringLiteral("SELECT apassword FROM main.tuser WHERE aname = ?");
    const struct {
        const char *what;
        bool fenced;
        QList<db::HiddenColumn> hidden; // set before the run when not empty
        QVariant read;
    } runs[] = {
        {"the program's own read", false, {}, QStringLiteral("secret")},
        {"a client's read of the same text", true, {}, QVariant()},
        {"the program's own again", false, {}, QStringLiteral("secret")},
        {"the client's again", true, {}, QVariant()},
        {"the client's once more, as it was kept", true, {}, QVariant()},
        {"the client's, another column hidden",
         true,
         {{QStringLiteral("tuser"), QStringLiteral("lineid")}},
         QStringLiteral("secret")},
        {"the client's, the password hidden again",
         true,
         {{QStringLiteral("tuser"), QStringLiteral("apassword")}},
         QVariant()},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.what);
        if (!r.hidden.isEmpty()) db::setHiddenColumns(r.hidden);
        QSqlDatabase d = c.forThisThread();
        std::optional<db::ClientStatementGuard> fence;
        if (r.fenced) fence.emplace(d);
        const QVariant v = first(sql, {QStringLiteral("amy")});
        if (r.read.isValid())
            EXPECT_EQ(v.toString(), r.read.toString());
        else
            EXPECT_TRUE(v.isNull()) << v.toString().toStdString();
    }
    QSqlQuery check = db::exec(c, QStringLiteral("PRAGMA integrity_check"));
    ASSERT_TRUE(check.next());
    EXPECT_EQ(check.value(0).toString(), QStringLiteral("ok"));
}

TEST_F(StatementCacheTest, AfterASchemaChangeAKeptStatementIsPreparedAndCheckedAgain) {
    db::exec(c, QStringLiteral("INSERT INTO tuser (aname, apassword, lineid) VALUES ('amy', 'secret', '8001')"));
    db::setHiddenColumns({{QStringLiteral("tuser"), QStringLiteral("apassword")}});
    const QString hidden = QStringLiteral("SELECT apassword, lineid FROM main.tuser WHERE aname = ?");
    const QString renamed = QStringLiteral("SELECT num FROM main.tbmobilelist WHERE id = ?");
    auto fenced = [&](const QString &sql, const QVariantList &values) {
        const db::ClientStatementGuard fence(c.forThisThread());
        db::ResultRows rows = db::execCached(c.forThisThread(), sql, values);
        return rows.next() ? rows.record() : QSqlRecord();
    };
    EXPECT_TRUE(fenced(hidden, {QStringLiteral("amy")}).value(0).isNull());
    EXPECT_EQ(first(renamed, {3}).toString(), QStringLiteral("1300003"));
    // SQLite prepares the kept statements again by itself, the client's under
    // the guard's strictest reading, which refuses it: it is prepared through
    // the check instead, and reads the hidden column as NULL again.
    elsewhere(QStringLiteral("CREATE TABLE later (a INTEGER)"));
    const QSqlRecord again = fenced(hidden, {QStringLiteral("amy")});
    EXPECT_TRUE(again.value(0).isNull());
    EXPECT_EQ(again.value(1).toString(), QStringLiteral("8001"));
    // A kept statement whose column went away fails with the database's
    // words, and serves again once the column is back.
    elsewhere(QStringLiteral("ALTER TABLE tbmobilelist RENAME COLUMN num TO number"));
    try {
        first(renamed, {3});
        ADD_FAILURE() << "ran without its column";
    } catch (const kesta::Exception &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("no such column"))) << e.message().toStdString();
    }
    elsewhere(QStringLiteral("ALTER TABLE tbmobilelist RENAME COLUMN number TO num"));
    EXPECT_EQ(first(renamed, {4}).toString(), QStringLiteral("1300004"));
}

TEST_F(StatementCacheTest, NothingOfOneCallReachesTheNext) {
    const QString sql = QStringLiteral("SELECT id FROM main.tbmobilelist WHERE city = ? ORDER BY id LIMIT ?");
    QList<::sqlite3_stmt *> kept;
    {
        db::ResultRows a = db::execCached(c.forThisThread(), sql, {QStringLiteral("A"), 3});
        // The same text while the first rows are out: a statement of its own.
        db::ResultRows b = db::execCached(c.forThisThread(), sql, {QStringLiteral("B"), 2});
        ASSERT_TRUE(a.next());
        ASSERT_TRUE(b.next());
        EXPECT_EQ(a.value(0).toInt(), 1);
        EXPECT_EQ(b.value(0).toInt(), 2);
        EXPECT_EQ(ids(a), (QList<int>{3, 5}));
        EXPECT_EQ(ids(b), (QList<int>{4}));
        kept = statementsWith({QStringLiteral("WHERE city =")});
        EXPECT_EQ(kept.size(), 2);
    }
    // One stays kept: not running, its values gone.
    kept = statementsWith({QStringLiteral("WHERE city =")});
    ASSERT_EQ(kept.size(), 1);
    EXPECT_FALSE(::sqlite3_stmt_busy(kept.first()));
    char *expanded = ::sqlite3_expanded_sql(kept.first());
    EXPECT_TRUE(QByteArray(expanded).contains("city = NULL")) << expanded;
    ::sqlite3_free(expanded);
    // No read of the database stays open: a writer can move every page back
    // into the file.
    {
        db::ResultRows half = db::execCached(c.forThisThread(), sql, {QStringLiteral("A"), 5});
        ASSERT_TRUE(half.next()); // dropped after its first row
    }
    EXPECT_TRUE(::sqlite3_get_autocommit(handle()));
    elsewhere(QStringLiteral("INSERT INTO tbmobilelist (num, city, code) VALUES ('1', 'A', '010')"));
    // Not blocked by a reader (the database's checkpointer may be in a pass
    // of its own for a moment).
    EXPECT_TRUE(testsupport::waitFor([&] {
        QSqlQuery checkpoint = db::exec(c, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        return checkpoint.next() && checkpoint.value(0).toInt() == 0;
    }));
    EXPECT_EQ(
        first(QStringLiteral("SELECT count(*) FROM main.tbmobilelist WHERE city = ?"), {QStringLiteral("A")}).toInt(),
        13);
}

TEST_F(StatementCacheTest, ThePoolClosesItsConnectionsWithWhatTheyKept) {
    EXPECT_EQ(first(QStringLiteral("SELECT num FROM main.tbmobilelist WHERE id = ?"), {1}).toString(),
              QStringLiteral("1300001"));
    db::schemaFacts(c.forThisThread(), QStringLiteral("kept"), [] { return std::make_shared<int>(1); });
    auto openFiles = [&] {
        int n = 0;
        const QByteArray db = QFileInfo(file()).canonicalFilePath().toUtf8();
        for (const QString &fd :
             QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char target[4096];
            const ssize_t len =
                ::readlink(QStringLiteral("/proc/self/fd/%1").arg(fd).toUtf8().constData(), target, sizeof target);
            n += len > 0 && QByteArray(target, len).startsWith(db);
        }
        return n;
    };
    EXPECT_GT(openFiles(), 0);
    c.close();
    db::ConnectionPool::closeIdle();
    EXPECT_EQ(db::ConnectionPool::openCount(), 0);
    EXPECT_EQ(openFiles(), 0); // the kept statements would keep SQLite from closing the file
}

TEST_F(StatementCacheTest, TableFactsAreReadAgainAfterASchemaChangeAndNotBefore) {
    int reads = 0;
    auto look = [&] {
        db::schemaFacts(c.forThisThread(), QStringLiteral("tbmobilelist"), [&] {
            ++reads;
            return std::make_shared<int>(reads);
        });
        return reads;
    };
    const struct {
        const char *what;
        std::function<void()> before;
        int reads;
    } steps[] = {
        {"first look", [] {}, 1},
        {"again", [] {}, 1},
        {"rows written elsewhere", [&] { elsewhere(QStringLiteral("DELETE FROM tbmobilelist WHERE id = 1")); }, 1},
        {"a column added elsewhere",
         [&] { elsewhere(QStringLiteral("ALTER TABLE tbmobilelist ADD COLUMN note VARCHAR(20)")); }, 2},
        {"again", [] {}, 2},
        {"an index made here", [&] { db::exec(c, QStringLiteral("CREATE INDEX byCity ON tbmobilelist (city)")); }, 3},
        {"inside a transaction: read, not kept", [&] { db::exec(c, QStringLiteral("BEGIN")); }, 4},
        {"still inside", [] {}, 5},
        {"rolled back: what was kept holds", [&] { db::exec(c, QStringLiteral("ROLLBACK")); }, 5},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.before();
        EXPECT_EQ(look(), s.reads);
    }
}
