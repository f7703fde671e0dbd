/*
 * Tests for db::Connection against an SQLite database that SqliteFixture places in a temporary
 * folder. They cover the schema and starting rows of a new database, whether the program's own
 * statements run on it, how opening fails without creating anything, and how each thread gets its
 * own clone of a connection. The helpers in the anonymous namespace run queries through db::exec
 * and inspect Qt's registry of connection names. strayConnections treats any name outside the
 * pool's prefix as a connection that was not cleaned up. The thread tests check
 * db::ConnectionPool::openCount once their threads have ended.
 */
#include "SqliteFixture.h"

#include "platform/Exception.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Query.h"
#include "platform/db/StoredProc.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QMetaObject>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <sys/stat.h>

using db::Connection;

namespace {

// Returns the first column of the first row as an int, or -1 when the query yields no row, so a
// missing row cannot be mistaken for a count of 0.
int countOf(Connection &c, const QString &sql) {
    QSqlQuery q = db::exec(c, sql);
    return q.next() ? q.value(0).toInt() : -1;
}

QStringList columnsOf(Connection &c, const QString &table) {
    QSqlQuery q = db::exec(c, QStringLiteral("PRAGMA table_info(%1)").arg(table));
    QStringList names;
    while (q.next()) names << q.value(QStringLiteral("name")).toString().toLower();
    // Names are lowercased, so a comparison against lowercase lists does not depend on how each
    // column's case was declared.
    return names;
}

// Connection names other than the given ones and the pool's: connections that
// were not cleaned up.
QStringList strayConnections(const QStringList &expected) {
    QStringList stray;
    for (const QString &n : QSqlDatabase::connectionNames())
        if (!expected.contains(n) && !n.startsWith(db::ConnectionPool::namePrefix())) stray << n;
    return stray;
}

// The file a connection of the pool has open.
QString fileOf(const QSqlDatabase &db) { return QUrl(db.databaseName()).toLocalFile(); }

// The names in a folder.
QStringList namesIn(const QString &folder) { return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot); }

// Runs fn on the thread the context object lives in and waits for it.
template <typename Fn>
void onThread(QObject &context, Fn fn) {
    // With BlockingQueuedConnection the caller waits until fn has run in context's thread, so
    // anything fn writes can be read after the call returns; calling this from context's own
    // thread would deadlock.
    QMetaObject::invokeMethod(&context, fn, Qt::BlockingQueuedConnection);
}

} // namespace

using DbSchema = SqliteFixture;
using DbConnection = SqliteFixture;

TEST_F(DbSchema, NewDatabaseHasEveryTableAndColumn) {
    Connection c(QStringLiteral("schema"));
    c.setSettings(sqlite());
    c.open();
    EXPECT_TRUE(c.connected());

    const QMap<QString, QStringList> expected{
        {"tuser", {"id", "aname", "apassword", "lineid", "outadd", "inadd", "callip", "mobileadd", "usertype"}},
        {"calltask",
         {"id", "callname", "callnumber", "address", "ots", "ots2", "lineid", "creuser", "credate", "calljg"}},
        {"coustinfo", {"id",    "sgroup",   "pid",   "sname",  "company", "dept",       "zhiwu",       "zhuyin",
                       "sfz",   "saddress", "phone", "shouji", "fax",     "otherphone", "otherphone2", "qq",
                       "email", "web",      "memo",  "pinyin", "credate", "creuser"}},
        {"coustgroup", {"id", "pid", "groupname"}},
        {"tbmobilelist", {"id", "num", "city", "code"}},
        {"tpbxset", {"pbxip", "name", "pass"}},
    };
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(columnsOf(c, it.key()), it.value()) << it.key().toStdString();

    // mobileadd reads as a truth value through the driver.
    QSqlQuery q = db::exec(c, QStringLiteral("select mobileadd from tuser"));
    EXPECT_EQ(q.record().field(0).metaType().id(), QMetaType::Bool);
}

TEST_F(DbSchema, DefaultsAndStartingRows) {
    Connection c(QStringLiteral("defaults"));
    c.setSettings(sqlite());
    c.open();

    // Both inserts give only callname and callnumber, so id, calljg and credate come from the
    // schema: ids 1 and 2 in insert order, calljg 8 for each, and a credate that is not empty.
    db::exec(c, QStringLiteral("insert into calltask (callname,callnumber) values ('a','1')"));
    db::exec(c, QStringLiteral("insert into calltask (callname,callnumber) values ('b','2')"));
    QSqlQuery q = db::exec(c, QStringLiteral("select id, calljg, credate from calltask order by id"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 1);
    EXPECT_EQ(q.value(1).toInt(), 8);
    EXPECT_FALSE(q.value(2).toString().isEmpty());
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 2);
    EXPECT_EQ(q.value(1).toInt(), 8);

    // Row 6 of coustgroup is a starting row of a new database: a top-level group (pid 0) that has
    // a name.
    q = db::exec(c, QStringLiteral("select pid, groupname from coustgroup where id = 6"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
    EXPECT_FALSE(q.value(1).toString().isEmpty());

    // The switch settings are saved by an update without a condition: it needs its row.
    EXPECT_EQ(countOf(c, QStringLiteral("select count(*) from tpbxset")), 1);
}

// The statements the program composes, as it composes them (SQLite forms where
// the dialects differ), must run on a new database.
TEST_F(DbSchema, StatementsOfTheProgramRun) {
    Connection c(QStringLiteral("statements"));
    c.setSettings(sqlite());
    c.open();

    // Order matters: later statements act on rows made by earlier ones, and entry 1, the login
    // select, is run again below to read its values.
    const QStringList statements{
        "insert into tuser (aname,apassword,lineid,outadd,inadd,callip,mobileadd,usertype) "
        "values ('zhang','pw','801','9','8','10.0.0.2',1,'1')",
        "select  a.lineid as lineid,a.outadd as calloutadd,a.inadd as callinadd,a.callip as ipadd,  "
        "a.mobileadd as mobileadd,a.usertype as usertype from tuser a  where a.aname='zhang'  "
        "and a.apassword='pw'  ",
        "select id from tuser where (aname='admin') and (apassword='4142') ",
        "update tpbxset set pbxip='10.0.0.1',name='pbx',pass='secret'",
        "select aname,lineid from tuser order by lineid",
        "select count(id) as c from calltask where (lineid='801') and (calljg=8)",
        "insert into Calltask (callname,callnumber,address,ots,ots2,lineid,creuser,credate) values "
        "('n','13800000000','addr','o','o2','801','admin','2024/1/5 10:00:00')",
        "Select id,callname,callnumber,address,ots,ots2,lineid   from calltask where (calljg=8) and "
        "((lineid='801'))",
        "update Calltask set lineid='802' where id='1'",
        "select count(id) as c from coustinfo where (creuser='zhang')",
        "Select id from coustinfo where sName ='x'",
        "Select id from coustinfo where sName like 'x%'",
        "select id,pid from  coustgroup where groupname='默认分组'",
        "select id from coustinfo where (phone='1') or (phone='2') or (phone='NU::') or (phone='NU::') "
        "or (phone='NU::')  or (shouji='1') or (shouji='2') or (shouji='NU::') or (shouji='NU::') or "
        "(shouji='NU::')  or  (fax='1') or (fax='2') or (fax='NU::') or (fax='NU::') or (fax='NU::') or "
        " (Otherphone='1') or (Otherphone='2') or (Otherphone='NU::') or (Otherphone='NU::') or "
        "(Otherphone='NU::') or  (Otherphone2='1') or (Otherphone2='2') or (Otherphone2='NU::') or "
        "(Otherphone2='NU::') or (Otherphone2='NU::')",
        "insert into coustinfo (SGroup,pid, sName, Company, Dept, Zhiwu, Zhuyin,sfz,  sAddress,  "
        "Phone,Shouji, Fax,  Otherphone,  Otherphone2, QQ, Email,Web, memo,pinyin,credate,creuser) "
        "values ('6','0','张三','公司','部门', '经理','','','地址','1','2',  '','','','','',  '','',"
        "'zs','2024/1/5 10:00:00','zhang') ",
        "select id from tbmobilelist",
        "Insert into tbmobilelist (num,city,code)  values ('1380000','北京','010')",
        "delete from tbmobilelist",
        "delete from Calltask  where id='999'",
    };
    for (const QString &sql : statements) {
        // The failing statement's text is attached to any failure in this iteration.
        SCOPED_TRACE(sql.toStdString());
        EXPECT_NO_THROW(db::exec(c, sql));
    }

    // A text id finds the integer key; the login row reads mobileadd as true.
    EXPECT_EQ(countOf(c, "select count(*) from calltask where lineid='802' and calljg=8"), 1);
    // The login select finds the tuser row inserted by entry 0, where mobileadd was stored as 1.
    QSqlQuery q = db::exec(c, statements.at(1));
    ASSERT_TRUE(q.next());
    EXPECT_TRUE(q.value(QStringLiteral("mobileadd")).toBool());
    EXPECT_EQ(q.value(QStringLiteral("lineid")).toString(), QStringLiteral("801"));
    // The only coustinfo row is the one inserted with SGroup '6'.
    q = db::exec(c, "select SGroup, pid from coustinfo");
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 6);
}

TEST_F(DbConnection, ExistingDatabaseIsLeftAlone) {
    {
        Connection c(QStringLiteral("first"));
        c.setSettings(sqlite());
        c.open();
        db::exec(c, QStringLiteral("delete from coustgroup"));
        db::exec(c, QStringLiteral("insert into tuser (aname) values ('keep')"));
        // Opening an open connection again must not rebuild the schema; the count of one shows the
        // inserted row survives.
        c.open(); // opening again on the same connection
        EXPECT_EQ(countOf(c, QStringLiteral("select count(*) from tuser")), 1);
    }
    Connection again(QStringLiteral("second"));
    again.setSettings(sqlite());
    again.open();
    EXPECT_EQ(countOf(again, QStringLiteral("select count(*) from tuser where aname='keep'")), 1);
    // The emptied coustgroup stays empty, so reopening an existing file does not restore the
    // starting rows.
    EXPECT_EQ(countOf(again, QStringLiteral("select count(*) from coustgroup")), 0);
}

TEST_F(DbConnection, OpenFailsClearly) {
    const QString missing = dir.path() + QStringLiteral("/no/such/folder");
    // 4096 bytes of 'x' make a file that exists but that SQLite rejects as not a database.
    QFile garbage(file(QStringLiteral("garbage")));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(4096, 'x'));
    garbage.close();

    struct Case {
        const char *what;
        db::ConnectionSettings settings;
        QString expected;
    };
    db::ConnectionSettings unknown = sqlite();
    unknown.provider = QStringLiteral("Oracle");
    // Four cases: a folder that is not there, a file that is not a database, an empty database
    // name, and a provider the connection does not know; each expects EDatabaseError with exactly
    // this message.
    const Case cases[] = {
        {"missing folder", sqlite(missing), QStringLiteral("The database folder \"%1\" does not exist").arg(missing)},
        {"not a database", sqlite({}, QStringLiteral("garbage")), QStringLiteral("file is not a database")},
        {"no name", sqlite({}, QString()), QStringLiteral("No database name is set")},
        {"unknown provider", unknown, QStringLiteral("Unknown database provider \"Oracle\"")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Connection c(QStringLiteral("failing"));
        c.setSettings(k.settings);
        try {
            c.open();
            // Reaching this line means open() returned without throwing, which fails the case.
            ADD_FAILURE() << "opened";
        } catch (const kesta::Exception &e) {
            EXPECT_EQ(e.className(), QStringLiteral("EDatabaseError"));
            EXPECT_EQ(e.message(), k.expected);
        }
        EXPECT_FALSE(c.connected());
        // After a failed open, asking for this thread's clone throws as well, so a connection that
        // failed to open cannot be used by another route.
        EXPECT_THROW(c.forThisThread(), kesta::Exception);
    }
    // Failing must not create the missing folder, must not replace the garbage file, and must not
    // leave a registered Qt connection behind.
    EXPECT_FALSE(QFile::exists(missing));
    EXPECT_EQ(QFile(file(QStringLiteral("garbage"))).size(), 4096); // not replaced
    EXPECT_EQ(strayConnections({}), QStringList());
}

// A mistyped name must not pass as a new, empty database: opening takes only
// a file that is there, and a database is made only when asked for.
TEST_F(DbConnection, OpeningNeverMakesADatabase) {
    // A snapshot of the folder, used to prove that the failed opens create no file.
    const QStringList before = namesIn(dir.path());
    const QString typo = file(QStringLiteral("typo"));
    Connection c(QStringLiteral("typo"));
    c.setSettings(sqlite({}, QStringLiteral("typo")));
    // Both routes, open() and forThisThread(), are tried in turn; each must give the same English
    // message and operator text naming the absolute path.
    for (const auto &open : std::vector<std::function<void()>>{[&] { c.open(); }, [&] { c.forThisThread(); }}) {
        try {
            open();
            ADD_FAILURE() << "opened";
        } catch (const kesta::Exception &e) {
            EXPECT_EQ(e.className(), QStringLiteral("EDatabaseError"));
            EXPECT_EQ(e.message(), QStringLiteral("The database file \"%1\" does not exist").arg(typo));
            EXPECT_EQ(e.operatorText(), QStringLiteral("数据库文件“%1”不存在").arg(typo));
        }
    }
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(namesIn(dir.path()), before);
    EXPECT_EQ(strayConnections({}), QStringList());

    // Asked for, it is made private and filled; asked again, it is left as it is.
    EXPECT_TRUE(Connection::createSqliteDatabase(c.settings()));
    // createSqliteDatabase returned true because it made the file; stat then reads the file's
    // permission bits.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(typo).constData(), &st), 0);
    // Masking with 0777 keeps the permission bits; 0600 means only the owner may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The exec works even though c never opened successfully.
    db::exec(c, QStringLiteral("insert into tuser (aname) values ('kept')"));
    // A second call returns false for a file that is already there, and the row inserted above is
    // kept.
    EXPECT_FALSE(Connection::createSqliteDatabase(c.settings()));
    EXPECT_EQ(countOf(c, QStringLiteral("select count(*) from tuser where aname = 'kept'")), 1);
    EXPECT_EQ(strayConnections({}), QStringList());
}

TEST_F(DbConnection, ADatabaseThatCannotBeMadeLeavesNothingBehind) {
    const QString missing = dir.path() + QStringLiteral("/no/such/folder");
    try {
        // The folder does not exist, so creation must throw naming that folder and must create
        // neither the folder nor a file.
        Connection::createSqliteDatabase(sqlite(missing));
        ADD_FAILURE() << "made";
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.message(), QStringLiteral("The database folder \"%1\" does not exist").arg(missing));
        EXPECT_EQ(e.operatorText(), QStringLiteral("数据库文件夹“%1”不存在").arg(missing));
    }
    EXPECT_FALSE(QFile::exists(missing));

    // A schema that fails: the file made for it goes again.
    const db::SqliteDefaults saved = db::sqliteDefaults();
    // Swaps in a schema script that cannot run, keeping the fixture's folder, and restores the
    // saved defaults right after.
    db::setSqliteDefaults({saved.folder, QStringLiteral("create table broken (;")});
    EXPECT_THROW(Connection::createSqliteDatabase(sqlite({}, QStringLiteral("broken"))), kesta::Exception);
    db::setSqliteDefaults(saved);
    // Only the fixture's phonecall.db is left; the file made for "broken" was removed after its
    // schema failed.
    EXPECT_EQ(namesIn(dir.path()), QStringList{QStringLiteral("phonecall.db")});
    EXPECT_EQ(strayConnections({}), QStringList());
}

// A relative folder is the working folder's: messages and questions name the
// file where it really is.
TEST_F(DbConnection, TheFileIsNamedByItsAbsolutePath) {
    // A relative folder resolves against QDir::current(), and phonecall.db is the file name inside
    // it.
    EXPECT_EQ(Connection::sqliteFile(testsupport::sqliteIn(QStringLiteral("127.0.0.1,18399"))),
              QDir::current().absoluteFilePath(QStringLiteral("127.0.0.1,18399/phonecall.db")));
    EXPECT_EQ(Connection::sqliteFile(sqlite()), file());
}

TEST_F(DbConnection, StatementErrorCarriesTheDriverText) {
    Connection c(QStringLiteral("errors"));
    c.setSettings(sqlite());
    try {
        // c is never opened; the error raised carries the driver's text unchanged as its message.
        db::exec(c, QStringLiteral("select * from nosuch"));
        ADD_FAILURE() << "ran";
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.className(), QStringLiteral("EDatabaseError"));
        EXPECT_EQ(e.message(), QStringLiteral("no such table: nosuch"));
    }
    // Values are bound, not joined into the text.
    db::exec(c, QStringLiteral("insert into tuser (aname) values (?)"), {QStringLiteral("o'neil")});
    EXPECT_EQ(countOf(c, QStringLiteral("select count(*) from tuser where aname='o''neil'")), 1);
}

TEST_F(DbConnection, ThreadsQueryAtOnceOnTheirOwnClones) {
    Connection c(QStringLiteral("shared"));
    c.setSettings(sqlite());
    c.open();

    // Four threads each insert 100 rows tagged with their own index as lineid, and after each
    // insert the count for that line must be i + 1.
    constexpr int kThreads = 4, kRows = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread bumps the atomic counter on a mismatch; the main thread checks after join
        // that it stayed 0.
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < kRows; ++i) {
                    db::exec(c, QStringLiteral("insert into calltask (callname, lineid) values (?, ?)"),
                             {QStringLiteral("n%1").arg(i), QString::number(t)});
                    if (countOf(c, QStringLiteral("select count(*) from calltask where lineid='%1'").arg(t)) != i + 1)
                        ++failures;
                }
                // PageShowOne pages the thread's 100 rows: page 2 with a page size of 10 must
                // return 10 rows, and @CountRows must report 100.
                db::StoredProc sp(c, QStringLiteral("PageShowOne"));
                sp.paramByName("@PageSize").value = 10;
                sp.paramByName("@PageCurrent").value = 2;
                sp.paramByName("@FdName").value = QStringLiteral("id");
                sp.paramByName("@fromstr").value = QStringLiteral("calltask");
                sp.paramByName("@selectstr").value = QStringLiteral("id");
                sp.paramByName("@orderbystr").value = QString();
                sp.paramByName("@wherestr").value = QStringLiteral("lineid='%1'").arg(t);
                db::ResultRows &rows = sp.execute();
                int n = 0;
                while (rows.next()) ++n;
                if (n != 10 || sp.paramByName("@CountRows").asInteger() != kRows) ++failures;
            } catch (const std::exception &e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads × 100 rows = 400 rows, so no insert was lost between threads.
    EXPECT_EQ(countOf(c, QStringLiteral("select count(*) from calltask")), kThreads * kRows);
    // Each thread's connection went away with its thread; this thread's stays.
    EXPECT_EQ(strayConnections({}), QStringList());
    // Only this thread's connection stays open in the pool; each worker's clone ended with its
    // worker.
    EXPECT_EQ(db::ConnectionPool::openCount(), 1);
}

TEST_F(DbConnection, CloneFollowsSettingsChangeAndEndsWithItsThread) {
    QTemporaryDir other;
    Connection c(QStringLiteral("moving"));
    c.setSettings(sqlite());
    c.open();
    db::exec(c, QStringLiteral("insert into tuser (aname) values ('a')"));

    QThread thread;
    QObject context;
    // context lives in the QThread, so onThread runs both lambdas on that same thread, one after
    // the other.
    context.moveToThread(&thread);
    thread.start();

    QString firstFile, secondFile;
    int firstCount = -1, secondCount = -1;
    onThread(context, [&] {
        QSqlDatabase db = c.forThisThread();
        firstFile = fileOf(db);
        // The thread gets a clone under its own name, not the name of c.
        EXPECT_NE(db.connectionName(), c.name());
        firstCount = countOf(c, QStringLiteral("select count(*) from tuser"));
    });
    // New settings close c and point it at a new, empty database, so the same thread's next
    // forThisThread opens the other file, which has no tuser rows.
    c.setSettings(testsupport::newSqliteIn(other.path()));
    EXPECT_FALSE(c.connected());
    onThread(context, [&] {
        secondFile = fileOf(c.forThisThread());
        secondCount = countOf(c, QStringLiteral("select count(*) from tuser"));
    });
    EXPECT_EQ(firstFile, file());
    EXPECT_EQ(firstCount, 1);
    EXPECT_EQ(secondFile, other.path() + QStringLiteral("/phonecall.db"));
    EXPECT_EQ(secondCount, 0);

    // The opening thread reopens its own connection on demand after a close.
    c.close();
    // After close, this query reopens c on demand against the current settings, the second
    // database, hence 0.
    EXPECT_EQ(countOf(c, QStringLiteral("select count(*) from tuser")), 0);

    // Ending the thread also ends the clones it made.
    thread.quit();
    thread.wait();
    EXPECT_EQ(strayConnections({}), QStringList());
    // The thread's connections went with it: this thread's to the second
    // database and the first one it gave back on the settings change are left.
    EXPECT_EQ(db::ConnectionPool::openCount(), 2);
}

TEST_F(DbConnection, ThreadWithoutTheConnectionOpenedStillWorks) {
    Connection c(QStringLiteral("lazy"));
    c.setSettings(sqlite());
    int count = -1;
    // c is never opened; the worker still gets a clone from the settings and sees coustgroup's
    // single starting row, while c itself stays unconnected.
    std::thread worker([&] { count = countOf(c, QStringLiteral("select count(*) from coustgroup")); });
    worker.join();
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(strayConnections({}), QStringList());
}
