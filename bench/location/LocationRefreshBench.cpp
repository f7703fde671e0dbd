// The location refresh of 298,310 generated rows into the embedded database,
// beside the same rows inserted one autocommitted statement at a time and
// beside the sqlite3 shell's .import of them as CSV, in the same run.
// Target: at least 100 times faster than the first, within 3 times the second.
//
//   bench_location_refresh [--autocommit-rows N]
// N limits the autocommitted run (default: all rows); its time is then scaled
// to the whole table and said so.
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/mdb/AccessDatabase.h"
#include "server/console/MobileAreaRefresh.h"
#include "server/database/Database.h"
#include "tests/support/SqliteSettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

using namespace norvex;

namespace {

constexpr int kRows = kMobileAreaThreshold;

QStringList row(int i) {
    return {QStringLiteral("13%1").arg(i, 9, 10, QLatin1Char('0')), QStringLiteral("城市%1").arg(i % 340),
            QStringLiteral("0%1").arg(10 + i % 900)};
}

// The rows are made before the clock starts, as the CSV file is for the shell.
const QList<QStringList> &allRows() {
    static const QList<QStringList> rows = [] {
        QList<QStringList> r;
        r.reserve(kRows);
        for (int i = 0; i < kRows; ++i) r.append(row(i));
        return r;
    }();
    return rows;
}

struct Generated : mdb::RowSource {
    std::unique_ptr<mdb::RowReader> select(const QString &, const QStringList &) override {
        struct R : mdb::RowReader {
            int i = 0;
            bool next(QStringList &v) override {
                if (i >= kRows) return false;
                v = allRows()[i++];
                return true;
            }
        };
        return std::make_unique<R>();
    }
};

void openDb(db::Connection &c, const QString &folder) {
    c.setSettings(testsupport::newSqliteIn(folder));
    c.open();
}

int count(db::Connection &c) {
    QSqlQuery q = db::exec(c, QStringLiteral("select count(*) from tbmobilelist"));
    q.next();
    return q.value(0).toInt();
}

} // namespace

int main(int argc, char **argv) {
    norvex::InstallDatabase();
    QCoreApplication app(argc, argv);
    int autocommitRows = kRows;
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--autocommit-rows"));
    if (at >= 0 && at + 1 < args.size()) autocommitRows = std::min(kRows, args[at + 1].toInt());

    QTemporaryDir dir;
    std::printf("rows: %d\n", kRows);
    allRows();

    // 1. The refresh: one transaction, one prepared statement.
    double refreshMs = 0;
    {
        QTemporaryDir folder;
        db::Connection target(QStringLiteral("refresh"));
        openDb(target, folder.path());
        mdb::AccessConnection source(QStringLiteral("UniConnection3"));
        source.setFactory([](const QString &) { return std::make_unique<Generated>(); });
        source.open();
        MobileAreaRefresh r;
        r.source = &source;
        r.target = &target;
        r.configFile = dir.path() + QStringLiteral("/Serverconfig.ini");
        QElapsedTimer t;
        t.start();
        const MobileAreaOutcome outcome = RefreshMobileAreaTable(r);
        refreshMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
        if (outcome != MobileAreaOutcome::Copied || count(target) != kRows) {
            std::printf("refresh failed\n");
            return 1;
        }
        std::printf("refresh (one transaction):         %10.0f ms\n", refreshMs);
    }

    // 2. One autocommitted insert per row, as the table was filled of old.
    double autocommitMs = 0;
    {
        QTemporaryDir folder;
        db::Connection target(QStringLiteral("autocommit"));
        openDb(target, folder.path());
        QSqlDatabase db = target.forThisThread();
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("Insert into tbmobilelist (num,city,code)  values (?,?,?)"));
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < autocommitRows; ++i) {
            const QStringList &v = allRows()[i];
            insert.bindValue(0, v[0]);
            insert.bindValue(1, v[1]);
            insert.bindValue(2, v[2]);
            if (!insert.exec()) {
                std::printf("autocommit insert failed\n");
                return 1;
            }
        }
        autocommitMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
        if (autocommitRows < kRows) {
            std::printf("autocommitted inserts: %d rows in %.0f ms, scaled to all rows\n", autocommitRows,
                        autocommitMs);
            autocommitMs = autocommitMs * kRows / autocommitRows;
        }
        std::printf("one autocommitted insert per row:  %10.0f ms\n", autocommitMs);
    }

    // 3. The sqlite3 shell's .import of the same rows as CSV (file written beforehand).
    double importMs = -1;
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (shell.isEmpty()) {
        std::printf("sqlite3 shell: not installed (scripts/install-deps.sh installs it)\n");
    } else {
        const QString csv = dir.path() + QStringLiteral("/rows.csv");
        {
            QFile f(csv);
            f.open(QIODevice::WriteOnly);
            QByteArray all;
            for (int i = 0; i < kRows; ++i) all += row(i).join(QLatin1Char(',')).toUtf8() + '\n';
            f.write(all);
        }
        const QString dbFile = dir.path() + QStringLiteral("/shell.db");
        QProcess make;
        make.start(shell, {dbFile, QStringLiteral("PRAGMA journal_mode=WAL; CREATE TABLE staging (num VARCHAR(20) "
                                                  "COLLATE NOCASE, city VARCHAR(100) COLLATE NOCASE, code VARCHAR(20) "
                                                  "COLLATE NOCASE); CREATE INDEX ix_staging_num ON staging (num);")});
        make.waitForFinished();
        QProcess import;
        QElapsedTimer t;
        t.start();
        // Into a table of the same columns, collations and index, less the id
        // column, which the shell's import cannot leave out.
        import.start(shell, {dbFile, QStringLiteral(".import --csv %1 staging").arg(csv)});
        import.waitForFinished(-1);
        importMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
        if (import.exitCode() != 0) {
            std::printf("sqlite3 .import failed: %s\n", import.readAllStandardError().constData());
            return 1;
        }
        std::printf("sqlite3 shell .import of the CSV:  %10.0f ms\n", importMs);
    }

    const double faster = autocommitMs / refreshMs;
    std::printf("refresh vs autocommitted inserts: %.0fx faster (target: at least 100x) %s\n", faster,
                faster >= 100 ? "OK" : "MISSED");
    if (importMs > 0) {
        const double ratio = refreshMs / importMs;
        std::printf("refresh vs sqlite3 .import: %.2fx its time (target: within 3x) %s\n", ratio,
                    ratio <= 3 ? "OK" : "MISSED");
    }
    return 0;
}
