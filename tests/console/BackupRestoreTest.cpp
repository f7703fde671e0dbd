// Backups and restores of the embedded database driven through the main
// window: the first showing, the hourly timer and the picker's replies.
#include "tests/console/ConsoleFixture.h"

#include "server/host/ServerConfig.h"
#include "tests/support/Probes.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStatusBar>

using namespace norvex;

namespace {

const QDate kSunday(2024, 5, 5);
const QDate kMonday(2024, 5, 6);

class ConsoleBackup : public ConsoleFixture {
protected:
    void at(const QDate &day) {
        w().Now = [day] { return QDateTime(day, QTime(0, 30)); };
    }
};

TEST_F(ConsoleBackup, BackupChangeRestoreGivesTheOldRowsBackToClients) {
    start();
    sql(QStringLiteral("insert into calltask (callname) values ('alpha'), ('beta')"));
    ASSERT_EQ(taskNames(), (QStringList{QStringLiteral("alpha"), QStringLiteral("beta")}));

    const QString file = home_.path() + QStringLiteral("/it's a copy.bak");
    w().N11Click();
    EXPECT_EQ(w().BackupRestoreMode, 1);
    EXPECT_EQ(reply(kApplicationTitle, file), QStringList{QStringLiteral("数据库备份成功！")});
    EXPECT_TRUE(QFileInfo(file).isFile());
    EXPECT_TRUE(w().ROServer.Active());
    EXPECT_EQ(w().statusPanel(3), QStringLiteral("启动"));

    // Changed through the service, on the workers' own connections.
    ASSERT_TRUE(client().Updata("update calltask set callname = 'changed'"));
    ASSERT_TRUE(client().Updata("insert into calltask (callname) values ('gamma')"));
    ASSERT_EQ(taskNames().size(), 3);

    w().N12Click();
    EXPECT_EQ(w().BackupRestoreMode, 2);
    EXPECT_EQ(reply(kApplicationTitle, file), QStringList{QStringLiteral("数据库还原成功！！")});
    EXPECT_TRUE(w().ROServer.Active());
    EXPECT_TRUE(w().Timer2.isActive());
    EXPECT_EQ(taskNames(), (QStringList{QStringLiteral("alpha"), QStringLiteral("beta")}));
    EXPECT_EQ(rows(QStringLiteral("calltask")), 2); // and the console's connection too
}

// Ambrel waits for the result box to close; when it goes away first (killed,
// or given up), the console's receiver sees it inside the box's own event
// loop. The console stays up and serves the next reply.
TEST_F(ConsoleBackup, PickerThatGoesWhileTheResultBoxIsOpenLeavesTheConsoleWorking) {
    start();
    const auto receiverSockets = [&] { return w().CopyData.findChildren<QLocalSocket *>().size(); };
    std::future<bool> gaveUp;
    bool goneWhileOpen = false;
    QStringList seen;
    {
        testsupport::ModalAnswerer modals([&](QWidget *box) {
            // Closed only once the picker has given up and its socket is gone.
            if (gaveUp.valid() && gaveUp.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
            if (receiverSockets() != 0) return;
            goneWhileOpen = true;
            box->close();
        });
        w().N11Click();
        gaveUp = std::async(std::launch::async, [&] {
            return os::sendCopyData(kApplicationTitle, 1624, 74,
                                    os::copyDataFromText(home_.path() + QStringLiteral("/a.bak")), 300);
        });
        ASSERT_TRUE(testsupport::waitFor([&] { return goneWhileOpen; }));
        seen = modals.seen();
    }
    EXPECT_FALSE(gaveUp.get());
    EXPECT_EQ(seen, QStringList{QStringLiteral("数据库备份成功！")});
    EXPECT_TRUE(testsupport::waitFor([&] { return w().ROServer.Active(); }));
    // The next reply is handled and answered as usual.
    EXPECT_EQ(reply(kApplicationTitle, home_.path() + QStringLiteral("/b.bak")),
              QStringList{QStringLiteral("数据库备份成功！")});
    EXPECT_TRUE(QFileInfo(home_.path() + QStringLiteral("/b.bak")).isFile());
}

TEST_F(ConsoleBackup, RestoreFromAFileNotOursFailsAndKeepsTheLiveData) {
    start();
    sql(QStringLiteral("insert into calltask (callname) values ('kept')"));
    const QString notOurs = home_.path() + QStringLiteral("/notes.bak");
    {
        QFile f(notOurs);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("SQLite format 3\0 not really", 27);
    }
    w().N12Click();
    EXPECT_EQ(reply(kApplicationTitle, notOurs), QStringList{QStringLiteral("还原失败！！")});
    // The endpoint and the hourly backups stay off; the data is what it was.
    EXPECT_FALSE(w().ROServer.Active());
    EXPECT_EQ(w().statusPanel(3), QStringLiteral("停止"));
    EXPECT_FALSE(w().Timer2.isActive());
    EXPECT_EQ(rows(QStringLiteral("calltask where callname = 'kept'")), 1);
    // The log, the operator's as well, says why in Chinese, then in detail.
    EXPECT_TRUE(dayLog().contains(
        QStringLiteral("--还原失败：“%1”不是本系统数据库的备份文件--\"%1\" is not a backup").arg(notOurs)))
        << dayLog().toStdString();
}

TEST_F(ConsoleBackup, RestoreThatCannotOpenItsConnectionRestartsEverything) {
    start();
    db::ConnectionSettings s = w().UniConnection1.settings();
    s.server = home_.path() + QStringLiteral("/no such folder");
    w().UniConnection1.setSettings(s);
    w().N12Click();
    const QStringList seen = reply(kApplicationTitle, home_.path() + QStringLiteral("/x.bak"));
    // The operator reads what went wrong in Chinese; the log keeps the detail.
    EXPECT_EQ(seen, QStringList{QStringLiteral("数据库文件夹“%1/no such folder”不存在").arg(home_.path())});
    EXPECT_TRUE(
        dayLog().contains(QStringLiteral("The database folder \"%1/no such folder\" does not exist").arg(home_.path())))
        << dayLog().toStdString();
    EXPECT_TRUE(w().ROServer.Active());
    EXPECT_TRUE(w().Timer2.isActive());
}

TEST_F(ConsoleBackup, ManualBackupFailuresAndStates) {
    start();
    // To a folder that does not exist: the error's text, the endpoint started.
    w().N11Click();
    QStringList seen = reply(kApplicationTitle, home_.path() + QStringLiteral("/missing/x.bak"));
    EXPECT_EQ(seen, QStringList{QStringLiteral("备份文件夹“%1/missing”不存在").arg(home_.path())});
    EXPECT_TRUE(dayLog().contains(QStringLiteral("The backup folder \"%1/missing\" does not exist").arg(home_.path())))
        << dayLog().toStdString();
    EXPECT_TRUE(w().ROServer.Active());
    EXPECT_FALSE(w().UniConnection1.connected());

    // An endpoint the administrator had stopped is started after a backup.
    w().AdvGlowButton2Click();
    seen = reply(kApplicationTitle, home_.path() + QStringLiteral("/y.bak"));
    EXPECT_EQ(seen, QStringList{QStringLiteral("数据库备份成功！")});
    EXPECT_TRUE(w().ROServer.Active());

    // A reply nobody asked for changes nothing.
    w().BackupRestoreMode = 0;
    bool delivered = false;
    seen = reply(kApplicationTitle, home_.path() + QStringLiteral("/z.bak"), &delivered);
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(seen.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(home_.path() + QStringLiteral("/z.bak")));
}

TEST_F(ConsoleBackup, WeeklyBackupsOnlyOnSundays) {
    start(true, false);
    const struct {
        bool enabled, daily;
        QDate day;
        bool due;
    } cases[] = {
        {true, true, kMonday, true},   {true, true, kSunday, true},   {true, false, kSunday, true},
        {true, false, kMonday, false}, {false, true, kMonday, false}, {false, false, kSunday, false},
    };
    for (const auto &c : cases) {
        w().AutoBackupEnabled = c.enabled;
        w().DailyBackup = c.daily;
        EXPECT_EQ(w().automaticBackupDay(c.day), c.due) << c.day.toString().toStdString();
    }

    // The hourly tick, weekly: nothing on Monday, the day's file on Sunday.
    w().AutoBackupEnabled = true;
    w().DailyBackup = false;
    at(kMonday);
    w().Timer2Timer();
    EXPECT_FALSE(QFileInfo::exists(w().dayBackupPath(kMonday)));
    at(kSunday);
    w().Timer2Timer();
    const QString sunday = w().dayBackupPath(kSunday);
    EXPECT_TRUE(sunday.endsWith(QStringLiteral("/Velmaro.NET/Databack/2024年05月05日.bak"))) << sunday.toStdString();
    EXPECT_TRUE(QFileInfo(sunday).isFile());
    EXPECT_FALSE(w().UniConnection1.connected()); // the hourly backup closes it
    EXPECT_TRUE(w().ROServer.Active());
}

TEST_F(ConsoleBackup, FirstShowingMakesTheStartUpBackupOnce) {
    start(true, true);
    at(kMonday);
    w().FormShow();
    EXPECT_TRUE(w().FirstShowDone);
    EXPECT_EQ(w().statusPanel(7), QStringLiteral("0"));
    EXPECT_FALSE(w().N6->isEnabled());
    EXPECT_TRUE(w().N7->isEnabled());
    const QString file = w().dayBackupPath(kMonday);
    ASSERT_TRUE(QFileInfo(file).isFile());
    // The day's file and the folder are private.
    EXPECT_EQ(QFileInfo(file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    EXPECT_EQ(QFileInfo(w().BackupDir).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther), 0);
    const QDateTime made = QFileInfo(file).lastModified();
    w().FormShow(); // a later showing does not back up again
    EXPECT_EQ(QFileInfo(file).lastModified(), made);
}

TEST_F(ConsoleBackup, FirstShowingWithoutDatabaseOrWithAFailingBackup) {
    start(true, true);
    at(kMonday);
    // No database connection yet: nothing at all.
    w().setStatusPanel(5, QString());
    w().FormShow();
    EXPECT_FALSE(w().FirstShowDone);
    EXPECT_EQ(w().statusPanel(7), QString());

    // A backup folder that does not exist: the error is reported, the endpoint
    // started again, and the steps come again at the next showing.
    w().setStatusPanel(5, QStringLiteral("连接成功"));
    w().BackupDir = home_.path() + QStringLiteral("/gone");
    testsupport::ModalAnswerer modals;
    runHandler([&] { w().FormShow(); });
    EXPECT_EQ(modals.seen(), QStringList{QStringLiteral("备份文件夹“%1/gone”不存在").arg(home_.path())});
    EXPECT_FALSE(w().FirstShowDone);
    EXPECT_TRUE(w().ROServer.Active());

    QDir().mkpath(w().BackupDir);
    w().FormShow();
    EXPECT_TRUE(w().FirstShowDone);
    EXPECT_TRUE(QFileInfo(w().dayBackupPath(kMonday)).isFile());
}

TEST_F(ConsoleBackup, StartRemovesWhatAKilledBackupLeft) {
    // The copy and its journal of a backup whose process was killed.
    const qint64 pid = testsupport::endedProcessId();
    ASSERT_GT(pid, 0);
    const QString folder = home_.dataDir() + QStringLiteral("/Databack");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString partial = folder + QStringLiteral("/2024年05月06日.bak.partial-%1").arg(pid);
    const QString other = folder + QStringLiteral("/2024年05月05日.bak");
    for (const QString &f : {partial, partial + QStringLiteral("-journal"), other}) {
        QFile file(f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    start();
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_FALSE(QFileInfo::exists(partial + QStringLiteral("-journal")));
    EXPECT_TRUE(QFileInfo::exists(other));
}

TEST_F(ConsoleBackup, HourlyBackupFailureReportsAndRestartsTheEndpoint) {
    start(true, true);
    at(kMonday);
    w().BackupDir = home_.path() + QStringLiteral("/gone");
    testsupport::ModalAnswerer modals;
    runHandler([&] { w().Timer2Timer(); });
    EXPECT_EQ(modals.seen().size(), 1);
    EXPECT_TRUE(w().ROServer.Active());
    EXPECT_FALSE(w().UniConnection1.connected());
}

} // namespace
