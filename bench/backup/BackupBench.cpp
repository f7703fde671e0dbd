// Backup and restore of a database with 1,000,000 call tasks, beside the sqlite3
// shell doing the same work on the same live file in the same run:
//   backup   ours (backupSqlite) and the shell's .backup, each into a new file
//            every round;
//   restore  ours (restoreSqlite: the tables checked, integrity_check, the copy
//            into the live database) and the shell's integrity_check of the same
//            backup file followed by its .restore.
// Each round runs both sides, in turn, and prints ours / shell; the target is a
// median ratio <= 1.5 for each, and the program exits non-zero when one misses.
//   bench_db_backup [rounds = 5]
#include "platform/db/Backup.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "server/database/Database.h"
#include "tests/support/SqliteSettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kRows = 1'000'000;

double ms(const std::function<void()> &run) {
    QElapsedTimer t;
    t.start();
    run();
    return double(t.nsecsElapsed()) / 1e6;
}

void shell(const QString &sqlite3, const QString &file, const QString &command, const QString &expect = {}) {
    QProcess p;
    p.start(sqlite3, {file, command});
    if (!p.waitForFinished(-1) || p.exitCode() != 0) {
        std::fprintf(stderr, "sqlite3 %s failed: %s\n", qPrintable(command), p.readAllStandardError().constData());
        std::exit(1);
    }
    if (!expect.isEmpty() && QString::fromUtf8(p.readAllStandardOutput()).trimmed() != expect) {
        std::fprintf(stderr, "sqlite3 %s did not answer %s\n", qPrintable(command), qPrintable(expect));
        std::exit(1);
    }
}

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Measure {
    const char *what;
    std::vector<double> ours, theirs;
};

} // namespace

int main(int argc, char **argv) {
    norvex::InstallDatabase();
    QCoreApplication app(argc, argv);
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite3.isEmpty()) {
        std::fprintf(stderr, "the sqlite3 shell is not installed (scripts/install-deps.sh)\n");
        return 1;
    }
    QTemporaryDir dir;
    const db::ConnectionSettings s = testsupport::newSqliteIn(dir.path(), QStringLiteral("live"));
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
    std::printf("database: %d calltask rows, %.1f MiB; %d rounds; load %s\n", kRows,
                double(QFileInfo(liveFile).size()) / (1 << 20), rounds, load().c_str());

    db::Connection restorer(QStringLiteral("UniConnection2"));
    restorer.setSettings(s);
    const QString source = dir.filePath(QStringLiteral("source.bak")); // what both restores read
    db::backupSqlite(live.forThisThread(), source);
    auto rowsAreThere = [&] {
        QSqlQuery q = db::exec(live, QStringLiteral("select count(*) from calltask"));
        return q.next() && q.value(0).toInt() == kRows;
    };

    Measure backup{"backup", {}, {}}, restore{"restore", {}, {}};
    std::printf("\n%-6s %12s %12s %8s %12s %12s %8s   %s\n", "round", "backup ours", "shell", "ratio", "restore ours",
                "shell", "ratio", "load");
    for (int r = 0; r < rounds; ++r) {
        // Every round writes new files: a backup over an existing file is
        // another (slower) piece of work.
        const QString ours = dir.filePath(QStringLiteral("ours-%1.bak").arg(r));
        const QString theirs = dir.filePath(QStringLiteral("shell-%1.bak").arg(r));
        const std::function<void()> backups[] = {
            [&] { backup.ours.push_back(ms([&] { db::backupSqlite(live.forThisThread(), ours); })); },
            [&] {
                backup.theirs.push_back(
                    ms([&] { shell(sqlite3, liveFile, QStringLiteral(".backup '%1'").arg(theirs)); }));
            },
        };
        const std::function<void()> restores[] = {
            [&] {
                restore.ours.push_back(
                    ms([&] { db::restoreSqlite(restorer.forThisThread(), source, norvex::DatabaseTables()); }));
            },
            [&] {
                restore.theirs.push_back(ms([&] {
                    shell(sqlite3, source, QStringLiteral("PRAGMA integrity_check(1)"), QStringLiteral("ok"));
                    shell(sqlite3, liveFile, QStringLiteral(".restore '%1'").arg(source));
                }));
            },
        };
        // Each round starts with the other side.
        for (int k = 0; k < 2; ++k) backups[(k + r) % 2]();
        for (int k = 0; k < 2; ++k) restores[(k + r) % 2]();
        if (!rowsAreThere()) {
            std::fprintf(stderr, "a restore lost rows\n");
            return 1;
        }
        QFile::remove(ours);
        QFile::remove(theirs);
        std::printf("%-6d %12.1f %12.1f %8.2f %12.1f %12.1f %8.2f   %s\n", r + 1, backup.ours[r], backup.theirs[r],
                    backup.ours[r] / backup.theirs[r], restore.ours[r], restore.theirs[r],
                    restore.ours[r] / restore.theirs[r], load().c_str());
    }

    bool met = true;
    for (const Measure *m : {&backup, &restore}) {
        std::vector<double> ratio;
        for (int r = 0; r < rounds; ++r) ratio.push_back(m->ours[r] / m->theirs[r]);
        const double med = median(ratio);
        const bool ok = med <= 1.5;
        met = met && ok;
        std::printf("%-8s ratio min %.2f median %.2f max %.2f (ours median %.1f ms, shell %.1f ms): target <= 1.5 %s\n",
                    m->what, *std::min_element(ratio.begin(), ratio.end()), med,
                    *std::max_element(ratio.begin(), ratio.end()), median(m->ours), median(m->theirs),
                    ok ? "met" : "MISSED");
    }
    return met ? 0 : 1;
}
