// What SelectData itself costs, without the endpoint: the CPU time of this
// process per call of THTTPChatService::SelectData (one row, each thread its
// own row, the thread's connections given back after each call as a request
// worker does), on 1 thread and on 8 at once, beside the same two statements
// (the count and the page) straight in SQLite, prepared, run and finalized
// on every call, on connections of their own. Same process, same settings,
// one after the other in each round; the ratio is taken within the round.
// Target: SelectData at most 2 times the statements alone (median), for 1
// thread and for 8.
//   bench_selectdata_cpu [calls per thread and run = 5000] [rounds = 5]
#include "bench/BenchHost.h"
#include "bench/remoting/BenchHttp.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Query.h"
#include "server/database/Database.h"
#include "server/service/DataModule.h"
#include "server/service/HTTPChatService_Impl.h"
#include "server/service/ServerConsole.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

namespace {

double cpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

int rowOf(int thread) { return 1 + thread * 97; }

// CPU µs per call of body(thread, call) over threads x calls; failures counted.
double perCall(int threads, int calls, const std::function<bool(int, int)> &body, long &failed) {
    std::atomic<long> bad{0};
    const double t0 = cpuMicros();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i)
                if (!body(t, i)) ++bad;
        });
    for (std::thread &t : ts) t.join();
    failed += bad;
    return (cpuMicros() - t0) / (double(threads) * calls);
}

} // namespace

int main(int argc, char **argv) {
    const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 5000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    constexpr double kTarget = 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    norvex::InstallDatabase();
    QCoreApplication app(argc, argv);
    // The service's host, its endpoint left closed: the bench calls the service itself.
    bench::FreshHost fresh;
    norvex::ServiceHost &host = fresh.host;
    const db::ConnectionSettings &settings = fresh.settings;
    {
        db::Connection direct(QStringLiteral("direct"));
        direct.setSettings(settings);
        db::exec(direct,
                 QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
                                "INSERT INTO calltask (callname, callnumber, address, ots, lineid, creuser, calljg) "
                                "SELECT 'name' || x, '138' || printf('%08d', x), 'No. ' || x || ' Some Road', "
                                "'notes ' || x, 'L' || (x % 10), 'admin', 8 FROM c"));
        db::ConnectionPool::releaseThread();
    }
    host.startDataModule();
    const QByteArray file = db::Connection::sqliteFile(settings).toUtf8();

    auto selectData = [&host](int t, int) {
        thread_local norvex::THTTPChatService svc(host);
        qint32 rows = 0, pages = 0;
        const auto packet = svc.SelectData(1, 1, "id", "id, callname, callnumber", "calltask",
                                           "id = " + QByteArray::number(rowOf(t)), "id", rows, pages);
        db::ConnectionPool::releaseThread();
        return packet && rows == 1;
    };
    // A connection of its own for each thread.
    std::vector<sqlite3 *> handles(8, nullptr);
    for (sqlite3 *&h : handles) sqlite3_open_v2(file.constData(), &h, SQLITE_OPEN_READONLY, nullptr);
    auto straight = [&](int t, int) {
        sqlite3 *h = handles[std::size_t(t)];
        const QByteArray id = QByteArray::number(rowOf(t));
        const QByteArray count = "SELECT COUNT(*) FROM calltask\nWHERE id = " + id;
        const QByteArray page =
            "SELECT id, callname, callnumber\nFROM calltask\nWHERE id = " + id + "\nORDER BY id\nLIMIT ? OFFSET ?";
        sqlite3_stmt *c = nullptr, *p = nullptr;
        bool ok = sqlite3_prepare_v2(h, count.constData(), -1, &c, nullptr) == SQLITE_OK &&
                  sqlite3_step(c) == SQLITE_ROW && sqlite3_column_int64(c, 0) == 1;
        ok = ok && sqlite3_prepare_v2(h, page.constData(), -1, &p, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_bind_int(p, 1, 1);
            sqlite3_bind_int64(p, 2, 0);
            int rows = 0;
            while (sqlite3_step(p) == SQLITE_ROW) {
                sqlite3_column_int64(p, 0);
                sqlite3_column_text(p, 1);
                sqlite3_column_text(p, 2);
                ++rows;
            }
            ok = rows == 1;
        }
        sqlite3_finalize(c);
        sqlite3_finalize(p);
        return ok;
    };

    long failed = 0;
    for (const int threads : {1, 8}) { // warm-up: connections, what they keep
        perCall(threads, calls / 10, selectData, failed);
        perCall(threads, calls / 10, straight, failed);
    }
    std::printf("CPU per call, SelectData in this process beside its statements straight in SQLite, %d calls per "
                "thread and run\n",
                calls);
    std::printf("%-6s %-8s %16s %16s %7s  %s\n", "round", "threads", "SelectData us", "SQLite us", "ratio", "machine");
    benchhttp::Rounds one{"SelectData / its statements in SQLite, 1 thread", {}},
        eight{"SelectData / its statements in SQLite, 8 threads", {}};
    for (int round = 1; round <= rounds; ++round)
        for (const int threads : {1, 8}) {
            const double s = perCall(threads, calls, selectData, failed);
            const double q = perCall(threads, calls, straight, failed);
            const double ratio = q > 0 ? s / q : 0;
            (threads == 1 ? one : eight).ratios.push_back(ratio);
            std::printf("%-6d %-8d %16.1f %16.1f %7.2f  %s\n", round, threads, s, q, ratio,
                        benchhttp::loadAverage().c_str());
        }
    std::printf("\nratios (median decides)\n");
    const bool met = one.report(kTarget, false) & eight.report(kTarget, false);
    if (failed) std::printf("%ld calls failed\n", failed);
    for (sqlite3 *h : handles) sqlite3_close(h);
    norvex::DestroyRODataSnapModule1();
    return met && failed == 0 ? 0 : 1;
}
