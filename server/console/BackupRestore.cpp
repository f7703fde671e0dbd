// The main window's backup and restore: the first-show steps with the start-up
// backup, the hourly backup, and the manual backup and restore through the path
// picker's reply.
#include "server/console/DBServerMain.h"

#include "platform/Exception.h"
#include "platform/db/Backup.h"
#include "platform/db/Query.h"
#include "server/common/Programs.h"
#include "server/console/BackupFolders.h"
#include "server/console/VclSupport.h"
#include "server/database/Database.h"
#include "server/host/ServerConfig.h"
#include "server/host/ServerUtilities.h"
#include "server/service/DataModule.h"

#include <QFileInfo>

namespace norvex {

namespace {

const QString kConnected = QStringLiteral("连接成功");

bool isSqlite(const db::ConnectionSettings &s) { return !db::Connection::sqliteFile(s).isEmpty(); }

} // namespace

QString TDBServerMainForm::dayBackupPath(const QDate &day) const {
    return BackupDir + QStringLiteral("/%1年%2月%3日.bak")
                           .arg(day.year(), 4, 10, QLatin1Char('0'))
                           .arg(day.month(), 2, 10, QLatin1Char('0'))
                           .arg(day.day(), 2, 10, QLatin1Char('0'));
}

bool TDBServerMainForm::automaticBackupDay(const QDate &day) const {
    return AutoBackupEnabled && (DailyBackup || day.dayOfWeek() == Qt::Sunday);
}

void TDBServerMainForm::executeBackup(const QString &path) {
    const db::ConnectionSettings s = UniConnection1.settings();
    if (isSqlite(s)) {
        // The copy grows beside the target: a kill meanwhile leaves it there,
        // and the next start must know where to look.
        noteBackupFolder(GetUserProfileDir(), QFileInfo(path).absolutePath());
        db::backupSqlite(UniConnection1.forThisThread(), path);
    } else {
        // The server writes the file; the name is quoted and the path bound.
        db::exec(UniConnection1, db::sqlServerBackupStatement(s.database), {path});
    }
}

void TDBServerMainForm::automaticBackup(bool closeAfter) {
    const QString path = dayBackupPath(Now().date());
    // The per-user backup folder is ours: it is made, private, on first use.
    // A folder the administrator chose must exist.
    if (BackupDir == defaultBackupDir(GetUserProfileDir())) db::makeOwnerOnlyFolder(BackupDir);
    if (QFileInfo::exists(path)) return;
    AdvGlowButton2Click();
    try {
        // A connection that cannot be opened (its file gone, a mistyped
        // name) fails the backup; the endpoint comes back all the same.
        if (closeAfter || !UniConnection1.connected()) UniConnection1.open();
        executeBackup(path);
    } catch (...) {
        if (closeAfter) UniConnection1.close();
        AdvGlowButton1Click();
        throw;
    }
    if (closeAfter) UniConnection1.close();
    AdvGlowButton1Click();
}

void TDBServerMainForm::FormShow() {
    if (statusPanel(5) != kConnected) return;
    if (!FirstShowDone) {
        setStatusPanel(7, QStringLiteral("0"));
        N6->setEnabled(false);
        N7->setEnabled(true);
        // A failure ends this showing here: the steps come again at the next one.
        if (automaticBackupDay(Now().date())) automaticBackup(false);
        FirstShowDone = true;
    }
    if (!MobileAreaUpdated) StartLocationRefresh();
}

void TDBServerMainForm::Timer2Timer() {
    if (statusPanel(5) != kConnected || !automaticBackupDay(Now().date())) return;
    automaticBackup(true);
}

void TDBServerMainForm::N11Click() {
    BackupRestoreMode = 1;
    norvex::startPathPicker({QStringLiteral("getbackdir"), windowTitle()});
}

void TDBServerMainForm::N12Click() {
    BackupRestoreMode = 2;
    norvex::startPathPicker({QStringLiteral("openfile"), windowTitle()});
}

void TDBServerMainForm::HandleCopyData(const os::CopyDataMessage &message) {
    const QString path = message.text();
    if (BackupRestoreMode == 1)
        backupTo(path);
    else if (BackupRestoreMode == 2)
        restoreFrom(path);
}

void TDBServerMainForm::backupTo(const QString &path) {
    AdvGlowButton2Click();
    try {
        // A connection that cannot be opened fails the backup; the endpoint
        // comes back all the same.
        UniConnection1.open();
        executeBackup(path);
        showMessage(QStringLiteral("数据库备份成功！"), this);
    } catch (const std::exception &e) {
        showMessage(reportedText(e, QStringLiteral("数据库备份失败，详细信息已写入日志")), this);
    }
    UniConnection1.close();
    AdvGlowButton1Click();
}

void TDBServerMainForm::restoreFrom(const QString &path) {
    UniConnection2.close();
    db::ConnectionSettings target = UniConnection1.settings();
    const QString database = target.database;
    const bool sqlite = isSqlite(target);
    if (!sqlite) target.database = QStringLiteral("master");
    UniConnection2.setSettings(target);

    AdvGlowButton2Click();
    Timer2.stop();

    QStringList lines;
    try {
        UniConnection2.open();
        if (auto module = RODataSnapModule1()) module->UniConnection1.close();
        UniConnection1.close();
        if (!sqlite) lines = db::sqlServerRestoreLines(database);
    } catch (const std::exception &e) {
        showMessage(reportedText(e, QStringLiteral("数据库还原失败，详细信息已写入日志")), this);
        Timer2.start();
        AdvGlowButton1Click();
        return;
    }

    try {
        if (sqlite) {
            // Checked first, then copied into the live file in one transaction:
            // every connection (the service's workers, the batch tools) sees the
            // restored rows at its next statement.
            db::restoreSqlite(UniConnection2.forThisThread(), path, DatabaseTables());
        } else {
            db::exec(UniConnection2, lines.join(QLatin1Char('\n')), {path});
        }
    } catch (const std::exception &e) {
        // The operator sees the short verdict; the reason goes to the log, in
        // the operator's words first, then the detail.
        try {
            WriteLog(QStringLiteral("还原失败：") + kesta::operatorTextOf(e, QStringLiteral("还原语句执行出错")) +
                     QStringLiteral("--") + kesta::messageOf(e));
        } catch (...) {
            // A log that cannot be written does not change the outcome.
        }
        showMessage(QStringLiteral("还原失败！！"), this);
        return;
    }
    showMessage(QStringLiteral("数据库还原成功！！"), this);
    Timer2.start();
    AdvGlowButton1Click();
}

} // namespace norvex
