/*
 * Tests for SQLite backup, restore and backup checking, the file modes these leave, the refusal to
 * touch the live database's files, the cleanup of interrupted backups, the bound on the
 * write-ahead log, and the SQL Server backup and restore statements. Each case gets a scratch
 * folder and database from SqliteFixture through dir, file() and sqlite(). It opens named
 * db::Connection objects and hands their per-thread QSqlDatabase from forThisThread() to the db::
 * calls. Cases that need two threads use a shared phase counter under a mutex and condition
 * variable, so that a read or a count happens at a fixed point around a write or a restore.
 */
#include "platform/db/Backup.h"
#include "platform/Exception.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/db/WalCheckpointer.h"
#include "tests/db/SqliteFixture.h"
#include "tests/support/Probes.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlQuery>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

class BackupTest : public SqliteFixture {
protected:
    // Returns the row count through the given connection, or -1 when the query yields no row, so a
    // missing result is never mistaken for an empty table; the table name is spliced into the SQL
    // text, not bound.
    int count(db::Connection &c, const QString &table = QStringLiteral("calltask")) {
        QSqlQuery q = db::exec(c, QStringLiteral("select count(*) from ") + table);
        return q.next() ? q.value(0).toInt() : -1;
    }
    // One insert per row, with the loop index as callnumber: for n = 3 the rows get callnumbers
    // "0", "1" and "2", all with the same callname.
    void addTasks(db::Connection &c, int n, const QString &name) {
        for (int i = 0; i < n; ++i)
            db::exec(c, QStringLiteral("insert into calltask (callname, callnumber) values (?, ?)"),
                     {name, QString::number(i)});
    }
    // Masks the mode with 0777 so that only the permission bits are compared, leaving out the
    // file-type bits, against values such as 0600 and 0700.
    static mode_t mode(const QString &path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 0777;
    }
};

// The folder made here is 0700, the database opened inside it is 0600, and a backup written
// elsewhere is 0600 too.
TEST_F(BackupTest, DatabaseFileAndDefaultFolderAreOwnerOnly) {
    const QString folder = dir.path() + QStringLiteral("/Velmaro.NET");
    db::makeOwnerOnlyFolder(folder);
    EXPECT_EQ(mode(folder), 0700u);
    db::Connection c(QStringLiteral("c"));
    c.setSettings(testsupport::newSqliteIn(folder));
    c.open();
    EXPECT_EQ(mode(folder + QStringLiteral("/phonecall.db")), 0600u);
    const QString backup = dir.path() + QStringLiteral("/copy's.bak"); // a quote is only a character
    db::backupSqlite(c.forThisThread(), backup);
    EXPECT_EQ(mode(backup), 0600u);
}

TEST_F(BackupTest, RestoreBringsBackTheOldRowsForEveryConnection) {
    db::Connection console(QStringLiteral("console"));
    console.setSettings(sqlite());
    console.open();
    addTasks(console, 3, QStringLiteral("old"));
    const QString backup = dir.path() + QStringLiteral("/b.bak");
    db::backupSqlite(console.forThisThread(), backup);
    db::checkSqliteBackup(backup, norvex::DatabaseTables());

    // A worker thread keeps its own connection open across the restore.
    db::Connection service(QStringLiteral("service"));
    service.setSettings(sqlite());
    // Both start at -1, so a worker that never got to count fails the checks below.
    int before = -1, after = -1;
    std::mutex m;
    std::condition_variable cv;
    // Handshake: 0 at start, 1 once the worker has counted, 2 once the restore is done; each side
    // waits for the other's step.
    int phase = 0;
    std::thread worker([&] {
        before = count(service);
        std::unique_lock lock(m);
        phase = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return phase == 2; });
        after = count(service);
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return phase == 1; });
    }
    // Between the backup and the restore the table changes from 3 "old" rows to 2 "new" ones, so a
    // restore that did nothing would show 2 rows and a nonzero "new" count.
    addTasks(console, 2, QStringLiteral("new"));
    db::exec(console, QStringLiteral("delete from calltask where callname = 'old'"));
    db::Connection restorer(QStringLiteral("UniConnection2"));
    restorer.setSettings(sqlite());
    // The restore runs on this thread through a connection of its own, while the worker's
    // connection stays open.
    db::restoreSqlite(restorer.forThisThread(), backup, norvex::DatabaseTables());
    {
        std::lock_guard lock(m);
        phase = 2;
    }
    cv.notify_all();
    worker.join();
    EXPECT_EQ(before, 3);
    // The worker's connection, opened before the restore, now sees the restored 3 rows and not the
    // 2 rows written after the backup.
    EXPECT_EQ(after, 3);
    EXPECT_EQ(count(console), 3);
    QSqlQuery q = db::exec(console, QStringLiteral("select count(*) from calltask where callname = 'new'"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}

TEST_F(BackupTest, FileThatIsNotOursLeavesTheLiveDataAlone) {
    db::Connection live(QStringLiteral("live"));
    live.setSettings(sqlite());
    live.open();
    addTasks(live, 4, QStringLiteral("kept"));

    const QString text = dir.path() + QStringLiteral("/text.bak");
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 8192 bytes of one repeated character, with no SQLite header.
        f.write(QByteArray(8192, 'x'));
    }
    // A sound SQLite file, but not with this system's tables.
    const QString foreign = dir.path() + QStringLiteral("/foreign.bak");
    {
        db::ConnectionSettings s = sqlite();
        db::Connection other(QStringLiteral("other"));
        // A plain Qt SQLite connection under its own name, so the foreign file gets only a tuser
        // table and none of this system's schema.
        QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("foreign"));
        raw.setDatabaseName(foreign);
        ASSERT_TRUE(raw.open());
        QSqlQuery(raw).exec(QStringLiteral("create table tuser (id integer)"));
        raw.close();
    }
    // Called after the block has ended, so no QSqlDatabase handle for "foreign" is still alive
    // when it is removed.
    QSqlDatabase::removeDatabase(QStringLiteral("foreign"));
    // A backup of ours whose pages were damaged afterwards.
    const QString damaged = dir.path() + QStringLiteral("/damaged.bak");
    db::backupSqlite(live.forThisThread(), damaged);
    {
        QFile f(damaged);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // The header of the second page: a b-tree page of the schema's first table.
        f.seek(4096);
        f.write(QByteArray(12, '\x5a'));
    }

    // Unreadable text, a foreign schema, a damaged page and a missing file: each must make both
    // the check and the restore throw, and each time the live table keeps its 4 rows.
    for (const QString &file : {text, foreign, damaged, dir.path() + QStringLiteral("/missing.bak")}) {
        SCOPED_TRACE(file.toStdString());
        EXPECT_THROW(db::checkSqliteBackup(file, norvex::DatabaseTables()), kesta::Exception);
        db::Connection restorer(QStringLiteral("UniConnection2"));
        restorer.setSettings(sqlite());
        EXPECT_THROW(db::restoreSqlite(restorer.forThisThread(), file, norvex::DatabaseTables()), kesta::Exception);
        EXPECT_EQ(count(live), 4);
    }
}

TEST_F(BackupTest, FailedBackupLeavesNoFileBehind) {
    db::Connection live(QStringLiteral("live"));
    live.setSettings(sqlite());
    live.open();
    // The target's folder does not exist, so the backup must throw.
    EXPECT_THROW(db::backupSqlite(live.forThisThread(), dir.path() + QStringLiteral("/no/such/folder/x.bak")),
                 kesta::Exception);
    // Replacing an older backup of the same name.
    const QString target = dir.path() + QStringLiteral("/same.bak");
    // An older 3-byte file under the target name must be replaced by a backup that passes the
    // check.
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
    f.close();
    db::backupSqlite(live.forThisThread(), target);
    db::checkSqliteBackup(target, norvex::DatabaseTables());
    // After both the failure and the replacement, no *.partial-* file is left in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("*.partial-*")}, QDir::Files).size(), 0);
}

// SQLite's own locks are POSIX locks, held per process and per file: closing
// any descriptor of the file drops all of them. Another process then takes
// itself for the database's last user and may remove the WAL under us.
TEST_F(BackupTest, NewConnectionsLeaveTheLocksOfOpenOnesAlone) {
    db::Connection first(QStringLiteral("first"));
    first.setSettings(sqlite());
    first.open();
    addTasks(first, 1, QStringLiteral("a"));
    // A loose mode (as an outside tool leaves it) is tightened by name, with
    // the file open; so are SQLite's files beside it.
    for (const QString &f : {file(), file() + QStringLiteral("-wal"), file() + QStringLiteral("-shm")})
        ASSERT_EQ(::chmod(QFile::encodeName(f).constData(), 0644), 0) << f.toStdString();
    // The second connection is opened on another thread and handed back to the pool before that
    // thread ends; the first connection stays open throughout.
    std::thread([&] {
        db::Connection second(QStringLiteral("second"));
        second.setSettings(sqlite());
        addTasks(second, 1, QStringLiteral("b")); // a new connection of the pool
        db::ConnectionPool::releaseThread();
    }).join();
    for (const QString &f : {file(), file() + QStringLiteral("-wal"), file() + QStringLiteral("-shm")})
        EXPECT_EQ(mode(f), 0600u) << f.toStdString();

    // Leaving WAL mode needs the database to itself: with our locks in place
    // the operator's shell is refused, and the WAL stays.
    QProcess shell;
    // The sqlite3 shell tries to leave WAL mode; this must fail with a "locked" message while the
    // first connection's locks are still held.
    shell.start(QStandardPaths::findExecutable(QStringLiteral("sqlite3")),
                {file(), QStringLiteral("PRAGMA journal_mode=DELETE")});
    ASSERT_TRUE(shell.waitForFinished(30000));
    EXPECT_NE(shell.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(shell.readAllStandardError()).contains(QStringLiteral("locked")));
    EXPECT_TRUE(QFileInfo::exists(file() + QStringLiteral("-wal")));
    // Both inserts, one per connection, are seen through the first connection.
    EXPECT_EQ(count(first), 2);
}

TEST_F(BackupTest, LiveFilesAreNeverABackupTargetOrARestoreSource) {
    db::Connection live(QStringLiteral("live"));
    live.setSettings(sqlite());
    live.open();
    addTasks(live, 2, QStringLiteral("kept"));
    const QString linked = dir.path() + QStringLiteral("/linked.bak");
    // A symbolic link and a hard link to the database, and a path through sub/.. that names it
    // again; mkpath creates sub so that this path resolves.
    ASSERT_EQ(::symlink(QFile::encodeName(file()).constData(), QFile::encodeName(linked).constData()), 0);
    const QString hard = dir.path() + QStringLiteral("/hard.bak");
    ASSERT_EQ(::link(QFile::encodeName(file()).constData(), QFile::encodeName(hard).constData()), 0);
    const QString sub = dir.path() + QStringLiteral("/sub/../phonecall.db");
    QDir(dir.path()).mkpath(QStringLiteral("sub"));

    // Each of the seven paths counts as the database or one of its companions, and a backup to it
    // is refused with a message that mentions "live database".
    for (const QString &path : {file(), file() + QStringLiteral("-wal"), file() + QStringLiteral("-shm"),
                                file() + QStringLiteral("-journal"), linked, hard, sub}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(db::isDatabaseOrCompanion(path, file()));
        try {
            db::backupSqlite(live.forThisThread(), path);
            ADD_FAILURE() << "backed up over a live file";
        } catch (const kesta::Exception &e) {
            EXPECT_TRUE(kesta::messageOf(e).contains(QStringLiteral("live database")))
                << kesta::messageOf(e).toStdString();
        }
        // A restore is only tried from paths that exist as regular files; QFileInfo follows the
        // symbolic link here.
        if (QFileInfo(path).isFile()) {
            db::Connection restorer(QStringLiteral("UniConnection2"));
            restorer.setSettings(sqlite());
            EXPECT_THROW(db::restoreSqlite(restorer.forThisThread(), path, norvex::DatabaseTables()), kesta::Exception);
        }
    }
    // A name that only begins with the database's name, and another .db file in the same folder,
    // are not treated as live.
    EXPECT_FALSE(db::isDatabaseOrCompanion(dir.path() + QStringLiteral("/phonecall.db.bak"), file()));
    EXPECT_FALSE(db::isDatabaseOrCompanion(dir.path() + QStringLiteral("/other.db"), file()));
    EXPECT_EQ(count(live), 2);
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("*.partial-*")}, QDir::Files).size(), 0);
}

TEST_F(BackupTest, LeftoversOfInterruptedBackupsGoUnlessTheirProcessRuns) {
    // The id of a process that has already ended, so its partial files count as abandoned.
    const qint64 gone = testsupport::endedProcessId();
    ASSERT_GT(gone, 0);
    QProcess running;
    // cat started with no arguments waits on its input, so it keeps running until it is killed
    // below.
    running.start(QStringLiteral("/bin/cat"), {});
    ASSERT_TRUE(running.waitForStarted());
    const qint64 alive = running.processId();
    ASSERT_GT(alive, 0);

    const auto make = [&](const QString &name) {
        QFile f(dir.path() + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    };
    const QString deadPid = QString::number(gone);
    // To be removed: the ended process's partial file and its -journal, and a partial file
    // carrying this process's own id.
    const QStringList leftovers{QStringLiteral("2024年05月06日.bak.partial-") + deadPid,
                                QStringLiteral("2024年05月06日.bak.partial-") + deadPid + QStringLiteral("-journal"),
                                QStringLiteral("x.bak.partial-%1").arg(::getpid())};
    // To be kept: files of the running process, a finished .bak, a suffix that is not a number,
    // and an empty suffix.
    const QStringList kept{QStringLiteral("y.bak.partial-%1").arg(alive),
                           QStringLiteral("y.bak.partial-%1-journal").arg(alive), QStringLiteral("z.bak"),
                           QStringLiteral("notes.partial-abc"), QStringLiteral("a.bak.partial-")};
    for (const QString &n : leftovers + kept) make(n);
    // The return value is the number of files removed: 3 here.
    EXPECT_EQ(db::removeLeftoverBackups(dir.path()), int(leftovers.size()));
    QStringList remaining = QDir(dir.path()).entryList(QDir::Files);
    QStringList expected = kept + QStringList{QStringLiteral("phonecall.db")}; // the test's database stays
    remaining.sort();
    expected.sort();
    EXPECT_EQ(remaining, expected);
    // Kills cat and waits for it, so no child process outlives the test.
    running.kill();
    running.waitForFinished();
}

// The write-ahead log grows to hold the largest transaction; it must not keep
// that size. Each case writes more than the bound in one go.
TEST_F(BackupTest, WriteAheadLogComesBackWithinItsBound) {
    const QString wal = file() + QStringLiteral("-wal");
    const auto walSize = [&] { return QFileInfo(wal).size(); }; // by name: never opened
    const auto withinBound = [&] { return testsupport::waitFor([&] { return walSize() <= db::kWalSizeLimit; }); };
    // 12000 rows of hex(zeroblob(1000)) are 2000 characters each, so 12000 × 2000 gives 24,000,000
    // bytes in a single statement.
    const QString bigWrite =
        QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < 12000) "
                       "insert into calltask (callname, ots) select ?, hex(zeroblob(1000)) from n"); // 24 MB
    ASSERT_GT(12000 * 2000, db::kWalSizeLimit);
    db::Connection console(QStringLiteral("console"));
    console.setSettings(sqlite());
    console.open();

    // Nobody reads: the checkpointer cuts the log after the write.
    db::exec(console, bigWrite, {QStringLiteral("first")});
    EXPECT_TRUE(withinBound());

    // A reader holds the log meanwhile: it stays as large until the reader is
    // done, then the checkpointer cuts it without another write.
    db::Connection reader(QStringLiteral("reader"));
    reader.setSettings(sqlite());
    std::mutex m;
    std::condition_variable cv;
    int phase = 0;
    // The holder opens a read transaction and keeps it until phase 2, so the log cannot be cut
    // while the second big write lands.
    std::thread holder([&] {
        QSqlDatabase d = reader.forThisThread();
        d.transaction();
        count(reader); // the read transaction starts here
        std::unique_lock lock(m);
        phase = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return phase == 2; });
        d.commit();
        // Hands the reader's connection back to the pool before the thread ends.
        db::ConnectionPool::releaseThread();
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return phase == 1; });
    }
    db::exec(console, bigWrite, {QStringLiteral("second")});
    // With the read still held, the log keeps the whole second write.
    EXPECT_GT(walSize(), db::kWalSizeLimit);
    {
        std::lock_guard lock(m);
        phase = 2;
    }
    cv.notify_all();
    holder.join();
    // Once the reader commits, the log comes back within its bound with no further write.
    EXPECT_TRUE(withinBound());
    addTasks(console, 1, QStringLiteral("small"));

    // A restore puts every page of the database through the log.
    const QString backup = dir.path() + QStringLiteral("/big.bak");
    db::backupSqlite(console.forThisThread(), backup);
    // A backup over twice the bound makes the restore push more than the bound through the log.
    ASSERT_GT(QFileInfo(backup).size(), 2 * db::kWalSizeLimit);
    db::exec(console, QStringLiteral("delete from calltask"));
    db::restoreSqlite(console.forThisThread(), backup, norvex::DatabaseTables());
    EXPECT_TRUE(withinBound());
    // 12000 "first" rows, 12000 "second" rows and 1 "small" row make 24001.
    EXPECT_EQ(count(console), 24001);
    QSqlQuery check = db::exec(console, QStringLiteral("pragma integrity_check"));
    ASSERT_TRUE(check.next());
    EXPECT_EQ(check.value(0).toString(), QStringLiteral("ok"));
}

// A ] inside the name is doubled within the brackets, and the disk path stays a bound ? parameter
// in every statement.
TEST(SqlServerStatements, NameInBracketsPathBound) {
    EXPECT_EQ(db::sqlServerBackupStatement(QStringLiteral("phone]call")),
              QStringLiteral("BACKUP DATABASE [phone]]call] to disk=? "));
    const QStringList lines = db::sqlServerRestoreLines(QStringLiteral("Phonecall"));
    // The restore takes three statements in order: set the database offline, restore with REPLACE,
    // then set it online again.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("use master alter database [Phonecall] set offline WITH ROLLBACK IMMEDIATE "));
    EXPECT_EQ(lines[1], QStringLiteral("restore database [Phonecall] from disk=? with REPLACE"));
    EXPECT_EQ(lines[2], QStringLiteral("alter database [Phonecall] set online with rollback immediate"));
}

} // namespace
