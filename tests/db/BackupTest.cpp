#include "platform/db/Backup.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/Exception.h"
#include "tests/db/SqliteFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>

#include <sys/stat.h>

#include <thread>

namespace {

class BackupTest : public SqliteFixture {
protected:
    int count(db::Connection &c, const QString &table = QStringLiteral("calltask")) {
        QSqlQuery q = db::exec(c, QStringLiteral("select count(*) from ") + table);
        return q.next() ? q.value(0).toInt() : -1;
    }
    void addTasks(db::Connection &c, int n, const QString &name) {
        for (int i = 0; i < n; ++i)
            db::exec(c, QStringLiteral("insert into calltask (callname, callnumber) values (?, ?)"),
                     {name, QString::number(i)});
    }
    static mode_t mode(const QString &path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 0777;
    }
};

TEST_F(BackupTest, DatabaseFileAndDefaultFolderAreOwnerOnly)
{
    const QString folder = dir.path() + QStringLiteral("/Velmaro.NET");
    db::makeOwnerOnlyFolder(folder);
    EXPECT_EQ(mode(folder), 0700u);
    db::Connection c(QStringLiteral("c"));
    c.setSettings(sqlite(folder));
    c.open();
    EXPECT_EQ(mode(folder + QStringLiteral("/phonecall.db")), 0600u);
    const QString backup = dir.path() + QStringLiteral("/copy's.bak");   // a quote is only a character
    db::backupSqlite(c.forThisThread(), backup);
    EXPECT_EQ(mode(backup), 0600u);
}

TEST_F(BackupTest, RestoreBringsBackTheOldRowsForEveryConnection)
{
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
    int before = -1, after = -1;
    std::mutex m;
    std::condition_variable cv;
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
    addTasks(console, 2, QStringLiteral("new"));
    db::exec(console, QStringLiteral("delete from calltask where callname = 'old'"));
    db::Connection restorer(QStringLiteral("UniConnection2"));
    restorer.setSettings(sqlite());
    db::restoreSqlite(restorer.forThisThread(), backup, norvex::DatabaseTables());
    {
        std::lock_guard lock(m);
        phase = 2;
    }
    cv.notify_all();
    worker.join();
    EXPECT_EQ(before, 3);
    EXPECT_EQ(after, 3);
    EXPECT_EQ(count(console), 3);
    QSqlQuery q = db::exec(console, QStringLiteral("select count(*) from calltask where callname = 'new'"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}

TEST_F(BackupTest, FileThatIsNotOursLeavesTheLiveDataAlone)
{
    db::Connection live(QStringLiteral("live"));
    live.setSettings(sqlite());
    live.open();
    addTasks(live, 4, QStringLiteral("kept"));

    const QString text = dir.path() + QStringLiteral("/text.bak");
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'x'));
    }
    // A sound SQLite file, but not with this system's tables.
    const QString foreign = dir.path() + QStringLiteral("/foreign.bak");
    {
        db::ConnectionSettings s = sqlite();
        db::Connection other(QStringLiteral("other"));
        QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("foreign"));
        raw.setDatabaseName(foreign);
        ASSERT_TRUE(raw.open());
        QSqlQuery(raw).exec(QStringLiteral("create table tuser (id integer)"));
        raw.close();
    }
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

    for (const QString &file : {text, foreign, damaged, dir.path() + QStringLiteral("/missing.bak")}) {
        SCOPED_TRACE(file.toStdString());
        EXPECT_THROW(db::checkSqliteBackup(file, norvex::DatabaseTables()), kesta::Exception);
        db::Connection restorer(QStringLiteral("UniConnection2"));
        restorer.setSettings(sqlite());
        EXPECT_THROW(db::restoreSqlite(restorer.forThisThread(), file, norvex::DatabaseTables()), kesta::Exception);
        EXPECT_EQ(count(live), 4);
    }
}

TEST_F(BackupTest, FailedBackupLeavesNoFileBehind)
{
    db::Connection live(QStringLiteral("live"));
    live.setSettings(sqlite());
    live.open();
    EXPECT_THROW(db::backupSqlite(live.forThisThread(), dir.path() + QStringLiteral("/no/such/folder/x.bak")),
                 kesta::Exception);
    // Replacing an older backup of the same name.
    const QString target = dir.path() + QStringLiteral("/same.bak");
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
    f.close();
    db::backupSqlite(live.forThisThread(), target);
    db::checkSqliteBackup(target, norvex::DatabaseTables());
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("*.partial-*")}, QDir::Files).size(), 0);
}

TEST(SqlServerStatements, NameInBracketsPathBound)
{
    EXPECT_EQ(db::sqlServerBackupStatement(QStringLiteral("phone]call")),
              QStringLiteral("BACKUP DATABASE [phone]]call] to disk=? "));
    const QStringList lines = db::sqlServerRestoreLines(QStringLiteral("Phonecall"));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("use master alter database [Phonecall] set offline WITH ROLLBACK IMMEDIATE "));
    EXPECT_EQ(lines[1], QStringLiteral("restore database [Phonecall] from disk=? with REPLACE"));
    EXPECT_EQ(lines[2], QStringLiteral("alter database [Phonecall] set online with rollback immediate"));
}

} // namespace
