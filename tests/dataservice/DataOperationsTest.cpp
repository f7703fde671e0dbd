// HTTPChatService's data operations on the global data module, called on the
// service object as the invoker calls them.
#include "tests/dataservice/DataFixture.h"

#include <QRegularExpression>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

using namespace dstest;
using provider::ClientDataSet;

namespace {

// The counts start at -1, so a failed call that never writes them stays distinguishable from 0.
struct Page {
    std::unique_ptr<remoting::Binary> packet;
    qint32 rows = -1, pages = -1;
};

// The key column is always "id". The defaults select three columns from calltask.
Page selectData(norvex::THTTPChatService &svc, int size, int page, const char *where, const char *order = "",
                const char *select = "id, callname, calljg", const char *from = "calltask") {
    Page p;
    p.packet = svc.SelectData(size, page, "id", select, from, where, order, p.rows, p.pages);
    return p;
}

// Decodes the packet and collects the id column in row order.
QList<int> ids(const remoting::Binary *b) {
    ClientDataSet cds;
    cds.loadBinary(b);
    QList<int> out;
    for (int i = 0; i < cds.rowCount(); ++i) out << cds.value(i, QStringLiteral("id")).toInt();
    return out;
}

} // namespace

// 45 tasks, of which the 23 odd ids have calljg 8. At 20 per page that gives 2 pages. Page 2 of
// 45, 43, … 1 holds rows 21 to 23, which are ids 5, 3 and 1.
TEST_F(DataModuleTest, SelectDataAnswersThePageAndTheCounts) {
    addTasks(45);
    Page p = selectData(svc, 20, 2, "calljg = 8", "id desc");
    ASSERT_TRUE(p.packet);
    EXPECT_EQ(p.rows, 23);
    EXPECT_EQ(p.pages, 2);
    ClientDataSet cds;
    cds.loadBinary(p.packet.get());
    // Three columns, with the key column first and flagged as the key.
    ASSERT_EQ(cds.fields().size(), 3);
    EXPECT_EQ(cds.fields()[1].name, QStringLiteral("callname"));
    EXPECT_EQ(cds.table(), QStringLiteral("calltask"));
    EXPECT_TRUE(cds.fields()[0].isKey());
    QList<int> expected;
    for (int id = 5; id >= 1; id -= 2) expected << id; // the last three odd ids
    EXPECT_EQ(ids(p.packet.get()), expected);
    EXPECT_EQ(cds.value(0, QStringLiteral("callname")).toString(), QStringLiteral("name5"));

    // Empty condition and order: every row, by the key column.
    p = selectData(svc, 20, 3, "");
    // 45 rows at 20 per page: ceil(45/20) = 3 pages. Page 3 holds rows 41 to 45, in key order.
    EXPECT_EQ(p.rows, 45);
    EXPECT_EQ(p.pages, 3);
    EXPECT_EQ(ids(p.packet.get()), (QList<int>{41, 42, 43, 44, 45}));
    EXPECT_TRUE(console.log().isEmpty());
}

// The edge cases of the data operations, one row each.
TEST_F(DataModuleTest, EdgeCases) {
    addTasks(5);
    // mobileadd is 1, 0 and null, to cover each of the three outputs.
    addUser(QStringLiteral("Agent"), QStringLiteral("pw1"), 1);
    addUser(QStringLiteral("nomobile"), QStringLiteral("pw2"), 0, QStringLiteral("8002"));
    addUser(QStringLiteral("nullmobile"), QStringLiteral("pw3"), QVariant(), QStringLiteral("8003"));

    struct Login {
        QByteArray user, password;
        bool result;
        QByteArray lineid, mobileadd;
    };
    // A failed login still writes every output: lineid becomes "1" and the others become empty.
    // The account name is compared with its case. The last entry shows that quotes in the values
    // never join the statement.
    const QList<Login> logins{
        {"Agent", "pw1", true, "8001", "0"}, // mobileadd true: "0"
        {"agent", "pw1", false, "1", ""},    // account case differs: no row
        {"AGENT", "pw1", false, "1", ""},
        {"nomobile", "pw2", true, "8002", ""},   // false: empty
        {"nullmobile", "pw3", true, "8003", ""}, // null: empty
        {"Agent", "wrong", false, "1", ""},
        {"Agent' or '1'='1", "x' or '1'='1", false, "1", ""}, // values, not statement text
    };
    for (const Login &l : logins) {
        SCOPED_TRACE(l.user.toStdString());
        // The "junk" preset proves that each output is overwritten whether the login succeeds or
        // fails.
        QByteArray lineid("junk"), out("junk"), in("junk"), ip("junk"), mobile("junk"), type("junk");
        EXPECT_EQ(svc.Userlogin(l.user, l.password, lineid, out, in, ip, mobile, type), l.result);
        EXPECT_EQ(lineid, l.lineid);
        EXPECT_EQ(mobile, l.mobileadd);
        EXPECT_EQ(out, l.result ? QByteArray("out-1") : QByteArray());
        EXPECT_EQ(in, l.result ? QByteArray("in-1") : QByteArray());
        EXPECT_EQ(ip, l.result ? QByteArray("10.0.0.7") : QByteArray());
        EXPECT_EQ(type, l.result ? QByteArray("admin") : QByteArray());
    }
    EXPECT_TRUE(console.log().isEmpty());

    // A page past the end, or a condition that finds nothing: fields, no rows, the counts.
    Page p = selectData(svc, 20, 9, "1 = 0");
    ASSERT_TRUE(p.packet);
    EXPECT_EQ(p.rows, 0);
    EXPECT_EQ(p.pages, 0);
    ClientDataSet empty;
    empty.loadBinary(p.packet.get());
    EXPECT_EQ(empty.fields().size(), 3);
    EXPECT_EQ(empty.rowCount(), 0);
    // 5 rows at 2 per page: ceil(5/2) = 3 pages. Page 9 lies past the end, so the answer has no
    // ids and is not an error.
    p = selectData(svc, 2, 9, "");
    EXPECT_EQ(p.rows, 5);
    EXPECT_EQ(p.pages, 3);
    EXPECT_EQ(ids(p.packet.get()), QList<int>());

    // Failures are logged with the operation's prefix and answered quietly.
    struct Failure {
        const char *what;
        // Wraps each call so every failure case can be checked through the same loop.
        std::function<bool()> call; // true when the answer is the error answer
        QString logPrefix;
    };
    const QList<Failure> failures{
        {"SelectData with a broken fragment",
         [&] {
             Page f;
             // 77 is preset so the check can show that a failed call leaves both counts untouched
             // and returns no packet.
             f.rows = f.pages = 77;
             f.packet = svc.SelectData(20, 1, "id", "id", "nosuchtable", "", "", f.rows, f.pages);
             return !f.packet && f.rows == 77 && f.pages == 77;
         },
         QStringLiteral("SelectData:")},
        {"GetCityinfo with a statement without a result set",
         [&] { return !svc.GetCityinfo("update calltask set calljg = 3 where id = 1"); },
         QStringLiteral("GetCityinfo:CommandText does not return a result set")},
        {"GetCityinfo with bad SQL", [&] { return !svc.GetCityinfo("select from"); }, QStringLiteral("GetCityinfo:")},
        {"Updata with a failing statement", [&] { return !svc.Updata("update nosuchtable set a = 1"); },
         QStringLiteral("Updata:")},
    };
    // Each failure must add exactly one log line that starts with its prefix. When the prefix ends
    // in a colon, some message must follow it.
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.what);
        const int before = int(console.log().size());
        EXPECT_TRUE(f.call());
        const QStringList log = console.log();
        ASSERT_EQ(log.size(), before + 1);
        EXPECT_TRUE(log.last().startsWith(f.logPrefix)) << log.last().toStdString();
        if (f.logPrefix.endsWith(QLatin1Char(':'))) {
            EXPECT_GT(log.last().size(), f.logPrefix.size());
        }
    }

    // UpdateData lets its errors travel and logs nothing.
    const int before = int(console.log().size());
    // A null binary and a three-byte binary both fail with the same error text, which reaches the
    // caller through errorOf.
    EXPECT_EQ(errorOf([&] { svc.UpdateData(nullptr); }), QStringLiteral("Invalid binary format for a variant"));
    remoting::Binary tiny(QByteArray("\x11\x20\0", 3));
    EXPECT_EQ(errorOf([&] { svc.UpdateData(&tiny); }), QStringLiteral("Invalid binary format for a variant"));
    // No line is added by either error.
    EXPECT_EQ(console.log().size(), before);

    // No secret in any log line.
    for (const QString &line : console.log()) EXPECT_FALSE(line.contains(QStringLiteral("Secr3t-pw")));
}

// 3 tasks, and ids 1 and 3 get calljg 5, so the count is 2. Row 2 keeps its number, 13800000002.
TEST_F(DataModuleTest, UpdataRunsTheClientsStatement) {
    addTasks(3);
    EXPECT_TRUE(svc.Updata("update calltask set calljg = 5 where id <> 2"));
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask where calljg = 5")).toInt(), 2);
    auto city = svc.GetCityinfo("select id, callnumber from calltask where id = 2");
    ASSERT_TRUE(city);
    ClientDataSet cds;
    cds.loadBinary(city.get());
    ASSERT_EQ(cds.rowCount(), 1);
    EXPECT_EQ(cds.value(0, QStringLiteral("callnumber")).toString(), QStringLiteral("13800000002"));
    EXPECT_TRUE(console.log().isEmpty());
}

// An upload folder set to the database's own folder: its other files are
// served, the database's are neither read, written nor even opened (closing
// a descriptor of one would drop the locks of the service's connections).
TEST_F(DataModuleTest, TheDatabaseFilesAreNeverServedOrWritten) {
    // Two tasks are written before the checks, so the final count and integrity check show that
    // the data survived every attempt.
    addTasks(2);
    console.setUploadDir(dir.path());
    {
        QFile notes(dir.path() + QStringLiteral("/notes.txt"));
        ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
        notes.write("four");
    }
    EXPECT_EQ(svc.Getfilesizess("notes.txt"), 4);
    // The main database file and SQLite's write-ahead log and shared-memory files.
    for (const char *name : {"phonecall.db", "phonecall.db-wal", "phonecall.db-shm"}) {
        SCOPED_TRACE(name);
        // The file must exist, so the exceptions come from the protection and not from a missing
        // file.
        ASSERT_TRUE(QFileInfo::exists(dir.path() + u'/' + QLatin1String(name)));
        EXPECT_THROW(svc.Getfilesizess(name), kesta::Exception);
        EXPECT_THROW(svc.DownloadFilePart(name, 1, 100), kesta::Exception);
        const remoting::Binary chunk(QByteArray("overwritten"));
        const QString error = errorOf([&] { svc.uploadchunk(true, QString(), QString::fromLatin1(name), &chunk); });
        EXPECT_TRUE(error.contains(QStringLiteral("belongs to the database"))) << error.toStdString();
    }
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask")).toInt(), 2);
    EXPECT_EQ(scalar(QStringLiteral("pragma integrity_check")).toString(), QStringLiteral("ok"));
}

TEST_F(DataModuleTest, UpdateDataAppliesInsertsEditsAndDeletes) {
    addTasks(3);
    auto packet = svc.GetCityinfo("select * from calltask order by id");
    ASSERT_TRUE(packet);
    ClientDataSet cds;
    cds.loadBinary(packet.get());
    EXPECT_EQ(cds.table(), QStringLiteral("calltask"));
    // The value holds non-ASCII text and an apostrophe, so it only arrives intact if it is bound
    // as a value.
    cds.setValue(0, QStringLiteral("callname"), QString::fromUtf8("王五 O'Brien"));
    cds.setValue(0, QStringLiteral("address"), QVariant());
    // Deletes the second row, which is id 2.
    cds.remove(1);
    cds.append({{QStringLiteral("callname"), QStringLiteral("new one")},
                {QStringLiteral("callnumber"), QStringLiteral("021-555")},
                {QStringLiteral("lineid"), QStringLiteral("L9")}});
    const auto delta = provider::packetToBinary(cds.delta());
    svc.UpdateData(delta.get());

    EXPECT_EQ(scalar(QStringLiteral("select callname from calltask where id = 1")).toString(),
              QString::fromUtf8("王五 O'Brien"));
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask where id = 2")).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("select calljg from calltask where callname = 'new one'")).toInt(), 8)
        << "a column the insert leaves out takes its default";
    // 3 rows, minus the deleted one, plus the inserted one, gives 3.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask")).toInt(), 3);
    EXPECT_TRUE(console.log().isEmpty());

    // An empty delta changes nothing and is no error.
    ClientDataSet unchanged;
    unchanged.loadBinary(packet.get());
    const auto none = provider::packetToBinary(unchanged.delta());
    // errorOf answers "(no error)" when the call throws nothing.
    EXPECT_EQ(errorOf([&] { svc.UpdateData(none.get()); }), QStringLiteral("(no error)"));
}

// Two modified rows, one of them deleted underneath the delta. The single failure rolls back the
// good row too, so the delta applies all or nothing.
TEST_F(DataModuleTest, UpdateDataWithOneRowInErrorChangesNothing) {
    addTasks(3);
    auto packet = svc.GetCityinfo("select id, callname from calltask order by id");
    ClientDataSet cds;
    cds.loadBinary(packet.get());
    cds.setValue(0, QStringLiteral("callname"), QStringLiteral("first"));
    cds.setValue(2, QStringLiteral("callname"), QStringLiteral("third"));
    // Another user deleted row 3 meanwhile: its modify finds no row.
    sql(QStringLiteral("delete from calltask where id = 3"));
    const auto delta = provider::packetToBinary(cds.delta());
    EXPECT_EQ(errorOf([&] { svc.UpdateData(delta.get()); }), QStringLiteral("There were 1 errors"));
    EXPECT_EQ(scalar(QStringLiteral("select callname from calltask where id = 1")).toString(), QStringLiteral("name1"))
        << "the good row is rolled back with the failed one";
    EXPECT_TRUE(console.log().isEmpty());
}

TEST_F(DataModuleTest, StartupGapIsAnsweredAsStartingNeverAsNo) {
    // Without the global module, every call below has to report that the server is starting.
    norvex::DestroyRODataSnapModule1();
    // A "false" or an empty result here would read as a wrong password or no
    // rows: every call that needs the database says the server is starting.
    qint32 rows = 0, pages = 0;
    QByteArray a, b, c, d, e, f;
    // Any bytes will do here: the call must fail before the delta is read.
    const auto delta = provider::packetToBinary(QByteArray("x"));
    const std::function<void()> calls[] = {
        [&] { svc.SelectData(20, 1, "id", "id", "calltask", "", "", rows, pages); },
        [&] { svc.Updata("update calltask set calljg = 1"); },
        [&] { svc.GetCityinfo("select 1"); },
        [&] { svc.Userlogin("x", "y", a, b, c, d, e, f); },
        [&] { svc.UpdateData(delta.get()); },
        // An instance of the application-server pool would keep settings not read yet.
        [&] { norvex::TRODataSnapModule1 pooled(console); },
    };
    // Each call, including the constructor of a pooled instance, raises the same starting message,
    // and none writes a log line.
    for (const auto &call : calls)
        EXPECT_EQ(errorOf(call), QStringLiteral("The server is starting: try again in a moment"));
    EXPECT_TRUE(console.log().isEmpty()) << console.log().join(u'\n').toStdString();
}

TEST_F(DataModuleTest, SettingsAreTakenWhenAnInstanceIsMade) {
    addTasks(2);
    QTemporaryDir other;
    console.setSettings(sqliteIn(other.path())); // saved in the settings dialog, made by 是
    // The new database is empty: it has the schema and no rows.
    db::Connection::createSqliteDatabase(console.consoleConnectionSettings());
    auto city = svc.GetCityinfo("select count(*) as n from calltask");
    ASSERT_TRUE(city);
    ClientDataSet cds;
    cds.loadBinary(city.get());
    EXPECT_EQ(cds.value(0, QStringLiteral("n")).toInt(), 2) << "the global instance stays on the old database";

    // A new instance reads the console's settings when it is constructed, so it opens the empty
    // database and counts 0.
    norvex::TRODataSnapModule1 fresh(console); // a pooled instance made now
    int recs = 0;
    const QByteArray packet =
        fresh.DataSetProvider1.GetRecords(-1, recs, 3, QStringLiteral("select count(*) as n from calltask"));
    cds.loadPacket(packet);
    EXPECT_EQ(cds.value(0, QStringLiteral("n")).toInt(), 0);
}

// 8 threads each make 15 rounds on a service object of their own. The page is 1 + (t + i) % 5. For
// example, t = 2 and i = 4 give page 2, whose first id is 21. 100 rows at 20 per page give 5
// pages. Any mismatch increments an atomic counter.
TEST_F(DataModuleTest, ConcurrentCallsGetTheirOwnAnswers) {
    addTasks(100);
    addUser(QStringLiteral("u1"), QStringLiteral("p1"), 1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            norvex::THTTPChatService local(console);
            for (int i = 0; i < 15; ++i) {
                const int page = 1 + (t + i) % 5;
                qint32 rows = 0, pages = 0;
                auto b = local.SelectData(20, page, "id", "id", "calltask", "", "", rows, pages);
                if (!b || rows != 100 || pages != 5 || ids(b.get()).value(0) != (page - 1) * 20 + 1) ++wrong;
                QByteArray l, o, in, ip, m, ty;
                // mobileadd 1 is answered as "0", as in EdgeCases.
                if (!local.Userlogin("u1", "p1", l, o, in, ip, m, ty) || m != "0") ++wrong;
                auto c =
                    local.GetCityinfo(QStringLiteral("select id from calltask where id = %1").arg(t + 1).toLatin1());
                if (!c || ids(c.get()) != QList<int>{t + 1}) ++wrong;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(console.log().isEmpty()) << console.log().join(QLatin1Char('\n')).toStdString();
}

// Each case carries quotes, brackets or statement text in the table or field name. Every delta
// must fail as one row error and not change the statement.
TEST_F(DataModuleTest, NamesInADeltaCannotChangeTheStatement) {
    addTasks(2);
    addUser(QStringLiteral("keep"), QStringLiteral("pw"), 0);
    using namespace provider;
    struct Case {
        QString table, field;
    };
    const QList<Case> cases{
        {QStringLiteral("calltask\"; drop table tuser; --"), QStringLiteral("callname")},
        {QStringLiteral("[calltask]"), QStringLiteral("callname")},
        {QStringLiteral("\"calltask\""), QStringLiteral("callname")},
        {QStringLiteral("calltask"), QStringLiteral("callname\" = 'x', \"calljg")},
        {QStringLiteral("calltask"), QStringLiteral("[callname] = 'x' where 1=1 --[")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table.toStdString() + " / " + c.field.toStdString());
        DeltaPacket d;
        d.table = c.table;
        d.fields = {{QStringLiteral("id"), FieldType::Integer, 0, ffKey}, {c.field, FieldType::String, 0, 0}};
        DeltaRow row;
        row.change = RowChange::Modify;
        row.original = {1, QStringLiteral("name1")};
        row.current = {1, QStringLiteral("hacked")};
        // Only field 1 is marked as assigned, so the modify writes callname alone.
        row.assigned.fill(false, 2);
        row.assigned.setBit(1);
        d.rows << row;
        const auto delta = packetToBinary(encodeDelta(d));
        EXPECT_EQ(errorOf([&] { svc.UpdateData(delta.get()); }), QStringLiteral("There were 1 errors"));
    }
    // tuser still has its single row. No callname became 'hacked', and calljg holds only the 1 and
    // 8 that addTasks writes.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from tuser")).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from calltask where callname = 'hacked' or calljg not in (1, 8)"))
                  .toInt(),
              0);
}

TEST_F(DataModuleTest, ASlowQueryDelaysNoLoginSelectOrWrite) {
    addTasks(3);
    addUser(QStringLiteral("u"), QStringLiteral("p"), 1);
    // A query reading calltask on a connection of its own, in another thread,
    // that stays inside the gate until the test opens it.
    testsupport::SqlGate gate;
    int slowCount = -1;
    std::thread slow([&] {
        // A connection of its own, named "slow", on the same database file.
        db::Connection c(QStringLiteral("slow"));
        c.setSettings(sqliteIn(dir.path()));
        QSqlQuery q(c.forThisThread());
        if (q.exec(QStringLiteral("SELECT count(*) FROM calltask WHERE kesta_gate() = 1")) && q.next())
            slowCount = q.value(0).toInt();
    });
    // Opens the gate and joins whenever the test returns, including through ASSERT or FAIL. A
    // std::thread destroyed while still joinable would call std::terminate.
    struct Joined {
        testsupport::SqlGate &gate;
        std::thread &slow;
        ~Joined() {
            gate.open();
            if (slow.joinable()) slow.join();
        }
    } joined{gate, slow};
    // The calls start only once the slow query is inside the gate, so they truly overlap it.
    ASSERT_TRUE(gate.waitUntilInside());

    // Each call answers, and correctly, while the slow query is still running.
    struct Answers {
        bool login = false, updated = false;
        bool page = false;
        qint32 rows = 0;
    };
    // The calls run on another thread with a service of their own, so a hang shows up as a timeout
    // instead of blocking the test.
    auto calls = std::async(std::launch::async, [this] {
        norvex::THTTPChatService svc(console);
        Answers a;
        QByteArray lineid, b, c, d, e, f;
        a.login = svc.Userlogin("u", "p", lineid, b, c, d, e, f);
        qint32 pages = 0;
        a.page = svc.SelectData(20, 1, "id", "id", "calltask", "", "", a.rows, pages) != nullptr;
        a.updated = svc.Updata("update calltask set calljg = 1 where id = 2");
        return a;
    });
    // The gate is opened before failing, because the future returned by std::async blocks in its
    // destructor until its thread ends.
    if (calls.wait_for(testsupport::kHangGuard) != std::future_status::ready) {
        gate.open(); // lets the calls end, should they wait for the slow query
        FAIL() << "the calls did not answer while the slow query ran";
    }
    const Answers a = calls.get();
    EXPECT_TRUE(a.login);
    EXPECT_TRUE(a.page);
    EXPECT_EQ(a.rows, 3);
    EXPECT_TRUE(a.updated);
    // Only a slow query still inside the gate shows that the calls overlapped it.
    EXPECT_EQ(gate.inside(), 1) << "the slow query ended first; the check proves nothing";
    gate.open();
    slow.join();
    // The slow query counts 3, since Updata changed calljg and left the row count alone.
    EXPECT_EQ(slowCount, 3);
    EXPECT_EQ(scalar(QStringLiteral("select calljg from calltask where id = 2")).toInt(), 1);
    EXPECT_TRUE(console.log().isEmpty()) << console.log().join(QLatin1Char('\n')).toStdString();
}
