// PageShowOne on SQLite against a table of a million rows: the first page, a
// middle one and page 50,000 (20 rows a page: the last one), with and without a
// condition. Run by hand: build-x/bin/bench_db_pageshow
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/db/StoredProc.h"
#include "server/database/Database.h"
#include "tests/support/SqliteSettings.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <memory>

namespace {

// With kPageSize this makes 1,000,000 / 20 = 50,000 pages, so Arg(50'000) below asks for the last
// one and Arg(25'000) for a middle one.
constexpr int kRows = 1'000'000;
constexpr int kPageSize = 20;

struct Fixture {
    QTemporaryDir dir;
    db::Connection connection{QStringLiteral("bench")};

    Fixture() {
        connection.setSettings(testsupport::newSqliteIn(dir.path(), QStringLiteral("bench")));
        connection.open();
        // The explicit transaction puts the million inserts into one commit rather than one
        // autocommitted statement per row.
        db::exec(connection, QStringLiteral("BEGIN"));
        // The recursive CTE counts i from 1 to kRows; for i = 7 the row gets callnumber
        // '13800000007' and lineid '807', and lineid cycles through 800..849.
        db::exec(connection,
                 QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                "INSERT INTO calltask (callname, callnumber, address, lineid, creuser) "
                                "SELECT 'name ' || i, '138' || printf('%08d', i), 'some address ' || i, "
                                "CAST(800 + i % 50 AS TEXT), 'admin' FROM n")
                     .arg(kRows));
        db::exec(connection, QStringLiteral("COMMIT"));
    }
};

// The function-local static builds the table once, on the first benchmark's first call, and every
// later benchmark reuses it; since page() calls this before its timing loop, the fill is not
// timed.
Fixture &fixture() {
    static Fixture f;
    return f;
}

void page(benchmark::State &state, const QString &where) {
    db::StoredProc sp(fixture().connection, QStringLiteral("PageShowOne"));
    const int pageNo = int(state.range(0));
    for (auto _ : state) {
        // The parameters are set again on each iteration, so every execute() sees the same inputs.
        sp.paramByName(QStringLiteral("@PageSize")).value = kPageSize;
        sp.paramByName(QStringLiteral("@PageCurrent")).value = pageNo;
        sp.paramByName(QStringLiteral("@FdName")).value = QStringLiteral("id");
        sp.paramByName(QStringLiteral("@fromstr")).value = QStringLiteral("calltask");
        sp.paramByName(QStringLiteral("@selectstr")).value =
            QStringLiteral("id,callname,callnumber,address,ots,ots2,lineid");
        sp.paramByName(QStringLiteral("@orderbystr")).value = QString();
        sp.paramByName(QStringLiteral("@wherestr")).value = where;
        db::ResultRows &rows = sp.execute();
        int n = 0;
        while (rows.next()) benchmark::DoNotOptimize(rows.value(1)), ++n;
        benchmark::DoNotOptimize(n);
    }
}

void BM_PageShowOne(benchmark::State &state) { page(state, QString()); }
void BM_PageShowOneWhere(benchmark::State &state) { page(state, QStringLiteral("calljg=8")); }

BENCHMARK(BM_PageShowOne)->Arg(1)->Arg(25'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageShowOneWhere)->Arg(1)->Arg(50'000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    norvex::InstallDatabase();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
