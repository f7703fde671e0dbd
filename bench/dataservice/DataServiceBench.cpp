// SelectData's pages 1 and 50,000 (20 rows each) of a 1,000,000-row calltask,
// beside the same pages and counts queried straight through SQLite in the same
// run. Prints the medians and their ratio; exits 1 when SelectData takes more
// than 1.5 times as long.
//
//   bench_dataservice [rows] [repeats]
#include "bench/BenchHost.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "server/database/Database.h"
#include "server/service/DataModule.h"
#include "server/service/HTTPChatService_Impl.h"
#include "tests/support/ClientDataSet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Both paths select these eight columns, and viaSqlite reads exactly eight values per row, so that
// loop bound has to change with this list.
const char *const kColumns = "id, callname, callnumber, address, lineid, creuser, credate, calljg";

// The vector is taken by value and sorted, and element size/2 is returned in milliseconds: with 25
// samples that is the 13th, and with an even count the upper of the two middle values (4 samples
// give index 2).
double medianMs(std::vector<qint64> ns) {
    std::sort(ns.begin(), ns.end());
    return double(ns[ns.size() / 2]) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    norvex::InstallDatabase();
    QCoreApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 25;
    const int pageSize = 20;
    // Ceiling division gives the number of the last page: 1,000,000 rows make 50,000 full pages,
    // while 1,000,001 rows would make page 50,001 with a single row.
    const int lastPage = (rows + pageSize - 1) / pageSize;

    // The service's host, its endpoint left closed: the bench calls the service itself.
    bench::FreshHost fresh;
    norvex::ServiceHost &host = fresh.host;
    const db::ConnectionSettings &settings = fresh.settings;

    // A second connection with the host's own settings, so the fill and the direct queries work on
    // the same database the service reads.
    db::Connection direct(QStringLiteral("direct"));
    direct.setSettings(settings);
    {
        QElapsedTimer t;
        t.start();
        // The recursive CTE counts x from 1 up to rows and inserts one row per x in a single
        // statement; lineid cycles through ten values and callnumber is '138' plus x padded to
        // eight digits.
        db::exec(direct,
                 QStringLiteral(
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
                     "INSERT INTO calltask (callname, callnumber, address, ots, lineid, creuser, calljg) "
                     "SELECT 'name' || x, '138' || printf('%08d', x), 'No. ' || x || ' Some Road', 'notes ' || x, "
                     "'L' || (x % 10), 'admin', 8 FROM c"),
                 {rows});
        std::printf("filled calltask with %d rows in %.1f s\n", rows, double(t.elapsed()) / 1000);
    }

    // The data module is started only after the table is filled, and the service object is built
    // on the host after it.
    host.startDataModule();
    norvex::THTTPChatService svc(host);

    // SelectData as the invoker calls it, and the client reading the packet.
    auto viaService = [&](int page, int &got, qint32 &countRows, qint32 &countPage, qint64 &bytes) {
        // Empty where and order arguments; countRows and countPage are outputs, and decoding the
        // packet into a ClientDataSet is inside the timed span.
        auto packet = svc.SelectData(pageSize, page, "id", kColumns, "calltask", "", "", countRows, countPage);
        // A null packet makes main return 2.
        if (!packet) return false;
        bytes = packet->size();
        provider::ClientDataSet cds;
        cds.loadBinary(packet.get());
        got = cds.rowCount();
        return true;
    };
    // The same count and page straight through SQLite, the rows read into values.
    auto viaSqlite = [&](int page, int &got, qint64 &count) {
        // The count runs on every call because SelectData also reports the totals; finish releases
        // this statement before the page query runs.
        QSqlQuery c = db::exec(direct, QStringLiteral("SELECT COUNT(*) FROM calltask"));
        c.next();
        count = c.value(0).toLongLong();
        c.finish();
        QSqlQuery q = db::exec(
            direct, QStringLiteral("SELECT %1 FROM calltask ORDER BY id LIMIT ? OFFSET ?").arg(QLatin1String(kColumns)),
            {pageSize, qint64(page - 1) * pageSize});
        got = 0;
        // Every cell is copied out as a QVariant so the rows are really read, as the client reads
        // the packet.
        std::vector<QVariant> keep;
        while (q.next()) {
            for (int i = 0; i < 8; ++i) keep.push_back(q.value(i));
            ++got;
        }
        return true;
    };

    bool ok = true;
    std::printf("\n%-10s %14s %14s %8s %10s\n", "page", "SelectData ms", "SQLite ms", "ratio", "packet B");
    for (int page : {1, lastPage}) {
        std::vector<qint64> service, sqlite;
        qint64 bytes = 0;
        // Two extra rounds run, and only rounds from r = 2 on are kept.
        for (int r = 0; r < repeats + 2; ++r) { // two warm-up rounds
            QElapsedTimer t;
            int got = 0;
            qint32 countRows = 0, countPage = 0;
            t.start();
            if (!viaService(page, got, countRows, countPage, bytes)) return 2;
            const qint64 s = t.nsecsElapsed();
            // The expected row count is the page size or what is left: for the last page of
            // 1,000,000 rows, 1,000,000 - 999,980 = 20.
            if (got != std::min(pageSize, rows - (page - 1) * pageSize) || countRows != rows || countPage != lastPage) {
                std::fprintf(stderr, "wrong page: %d rows, counts %d/%d\n", got, countRows, countPage);
                return 2;
            }
            qint64 count = 0;
            // Restarted after the check, so the check is not timed on either side.
            t.restart();
            viaSqlite(page, got, count);
            const qint64 d = t.nsecsElapsed();
            if (r >= 2) {
                service.push_back(s);
                sqlite.push_back(d);
            }
        }
        const double a = medianMs(service), b = medianMs(sqlite);
        // bytes is the size of the last round's packet for this page.
        std::printf("%-10d %14.2f %14.2f %8.2f %10lld\n", page, a, b, a / b, static_cast<long long>(bytes));
        // A miss on either page alone makes the exit code 1.
        if (a > 1.5 * b) ok = false;
    }
    std::printf("\nmedians of %d runs; target: SelectData at most 1.5 times the direct query: %s\n", repeats,
                ok ? "met" : "MISSED");

    norvex::DestroyRODataSnapModule1();
    return ok ? 0 : 1;
}
