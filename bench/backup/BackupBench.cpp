// Backup and restore of a database with 1,000,000 call tasks, beside the sqlite3
// shell's .backup and .restore of the same live file in the same run. Target:
// each of ours within 1.5 times the shell's. Run by hand: build/bin/bench_db_backup
#include "platform/db/Backup.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "server/database/Database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kRows = 1'000'000;
constexpr int kRounds = 3;

double medianMs(const std::function<void()> &run)
{
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer t;
        t.start();
        run();
        times.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void shell(const QString &sqlite3, const QString &file, const QString &command)
{
    QProcess p;
    p.start(sqlite3, {file, command});
    if (!p.waitForFinished(-1) || p.exitCode() != 0) {
        std::fprintf(stderr, "sqlite3 %s failed: %s\n", qPrintable(command), p.readAllStandardError().constData());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char **argv)
{
    norvex::InstallDatabase();
    QCoreApplication app(argc, argv);
    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite3.isEmpty()) {
        std::fprintf(stderr, "the sqlite3 shell is not installed (scripts/install-deps.sh)\n");
        return 1;
    }
    QTemporaryDir dir;
    db::ConnectionSettings s;
    s.provider = db::kProviderSqlite;
    s.server = dir.path();
    s.database = QStringLiteral("live");
    db::Connection live(QStringLiteral("console"));
    live.setSettings(s);
    live.open();
    db::exec(live, QStringLiteral("BEGIN"));
    db::exec(live, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                  "INSERT INTO calltask (callname, callnumber, address, lineid, creuser) "
                                  "SELECT 'name ' || i, '138' || printf('%08d', i), 'some address ' || i, "
                                  "CAST(800 + i % 50 AS TEXT), 'admin' FROM n")
                       .arg(kRows));
    db::exec(live, QStringLiteral("COMMIT"));
    db::exec(live, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    const QString liveFile = db::Connection::sqliteFile(s);
    const QString ours = dir.filePath(QStringLiteral("ours.bak"));
    const QString theirs = dir.filePath(QStringLiteral("shell.bak"));
    std::printf("database: %d calltask rows, %.1f MiB; median of %d runs\n", kRows,
                double(QFileInfo(liveFile).size()) / (1 << 20), kRounds);

    const double backupOurs = medianMs([&] { db::backupSqlite(live.forThisThread(), ours); });
    const double backupShell = medianMs([&] { shell(sqlite3, liveFile, QStringLiteral(".backup '%1'").arg(theirs)); });

    db::Connection restorer(QStringLiteral("UniConnection2"));
    restorer.setSettings(s);
    const double restoreOurs = medianMs([&] { db::restoreSqlite(restorer.forThisThread(), ours, norvex::DatabaseTables()); });
    // The restore ends with the live rows still there: the backup was of them.
    QSqlQuery q = db::exec(live, QStringLiteral("select count(*) from calltask"));
    if (!q.next() || q.value(0).toInt() != kRows) {
        std::fprintf(stderr, "restore lost rows\n");
        return 1;
    }
    q = QSqlQuery();
    const double restoreShell = medianMs([&] { shell(sqlite3, liveFile, QStringLiteral(".restore '%1'").arg(theirs)); });

    std::printf("%-8s %12s %12s %8s %s\n", "", "ours ms", "shell ms", "ratio", "target");
    std::printf("%-8s %12.1f %12.1f %8.2f %s\n", "backup", backupOurs, backupShell, backupOurs / backupShell,
                backupOurs <= 1.5 * backupShell ? "<= 1.5 met" : "<= 1.5 MISSED");
    std::printf("%-8s %12.1f %12.1f %8.2f %s\n", "restore", restoreOurs, restoreShell, restoreOurs / restoreShell,
                restoreOurs <= 1.5 * restoreShell ? "<= 1.5 met" : "<= 1.5 MISSED");
    return 0;
}
