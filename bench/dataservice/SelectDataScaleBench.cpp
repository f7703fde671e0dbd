// SelectData of page 5,000 (20 rows) of a 200,000-row calltask through the
// real endpoint and client proxies, by 1 client and then by 8 at once: the
// calls per second of each, and their ratio (target: 8 clients at least 4
// times one, i.e. queries run side by side instead of one at a time).
//   bench_selectdata_scale [seconds per run = 5] [rows = 200000] [page = 5000]
#include "bench/BenchHost.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Query.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Client.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/Session.h"
#include "server/database/Database.h"
#include "server/service/HTTPChatLibrary_Intf.h"
#include "tests/support/FreePort.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Results of one timed run: calls per second over all clients, the median latency of a single call
// in milliseconds, and the calls that came back empty.
struct Result {
    double perSecond = 0;
    double medianMs = 0;
    long failed = 0;
};

// Starts `clients` threads, each with its own channel and logged-in proxy, releases them together,
// and lets them call SelectData back to back until `seconds` have passed.
Result run(int clients, int seconds, const QString &url, int page) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> done{0}, failed{0};
    // One latency list per client, so each thread appends only to its own vector and needs no
    // lock.
    std::vector<std::vector<double>> lat(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            remoting::TRORemoteService remote(QStringLiteral("bench"));
            remote.Channel = std::make_shared<remoting::TROHTTPClientChannel>(url);
            remote.Message = std::make_shared<remoting::BinMessage>();
            auto svc = remote.As<IHTTPChatService>();
            QByteArray a, b, d, e, f, g;
            // Logs in as the user that main inserts into tuser; the outputs and the result are not
            // looked at.
            svc->Userlogin("bench", "pw", a, b, d, e, f, g);
            auto call = [&] {
                qint32 rows = 0, pages = 0;
                auto packet = svc->SelectData(20, page, "id",
                                              "id, callname, callnumber, address, lineid, creuser, credate, calljg",
                                              "calltask", "", "", rows, pages);
                // A call counts as good only when a packet came back and it is not empty.
                return packet && packet->size() > 0;
            };
            // One untimed call first, so connecting, login and first-query costs stay out of the
            // measured window.
            call();
            while (!go) std::this_thread::yield();
            long n = 0;
            while (!stop) {
                const auto t0 = std::chrono::steady_clock::now();
                if (!call()) ++failed;
                lat[c].push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                ++n;
            }
            done += n;
        });
    // Gives every thread time to connect, log in and make its first call before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    // Measured after `stop` is set; calls still in flight finish and are counted in `done`, so the
    // rate can run slightly high.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto &t : threads) t.join();
    std::vector<double> all;
    for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // Upper median of all clients' latencies together: with 4 samples sorted, index 4 / 2 = 2 is
    // the third.
    return {done / elapsed, all.empty() ? 0 : all[all.size() / 2], failed.load()};
}

} // namespace

int main(int argc, char **argv) {
    norvex::InstallDatabase();
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int rows = argc > 2 ? std::atoi(argv[2]) : 200000;
    const int page = argc > 3 ? std::atoi(argv[3]) : 5000;

    bench::FreshHost fresh;
    norvex::ServiceHost &host = fresh.host;
    const db::ConnectionSettings &settings = fresh.settings;
    {
        db::Connection direct(QStringLiteral("direct"));
        direct.setSettings(settings);
        // The `?` takes `rows`, so the recursive CTE makes exactly that many calltask rows.
        db::exec(direct,
                 QStringLiteral(
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
                     "INSERT INTO calltask (callname, callnumber, address, ots, lineid, creuser, calljg) "
                     "SELECT 'name' || x, '138' || printf('%08d', x), 'No. ' || x || ' Some Road', 'notes ' || x, "
                     "'L' || (x % 10), 'admin', 8 FROM c"),
                 {rows});
        // The account the clients log in with in `run`.
        db::exec(direct, QStringLiteral("INSERT INTO tuser (aname, apassword, lineid) VALUES ('bench', 'pw', '8001')"));
    }
    host.startDataModule();
    host.makeEventLog();
    // The endpoint only opens here, after the data is in place and the data module is started.
    const int port = testsupport::activateOnFreePort(host.server());
    const QString url = QStringLiteral("http://127.0.0.1:%1/Bin").arg(port);

    std::printf("SelectData page %d of 20 rows, %d-row calltask, %d s per run, best of 2 alternating\n", page, rows,
                seconds);
    Result one, eight;
    // Two rounds, 1 client then 8 each time; each count keeps its best calls-per-second on its
    // own, so `one` and `eight` may come from different rounds.
    for (int round = 0; round < 2; ++round) {
        const Result a = run(1, seconds, url, page);
        const Result b = run(8, seconds, url, page);
        // A default Result has perSecond 0, so any run with a positive rate replaces it.
        if (a.perSecond > one.perSecond) one = a;
        if (b.perSecond > eight.perSecond) eight = b;
    }
    // With no successful single-client run the ratio is 0, which is below 4 and reported as
    // missed.
    const double ratio = one.perSecond > 0 ? eight.perSecond / one.perSecond : 0;
    std::printf("%-10s %12s %12s %8s\n", "clients", "calls/s", "median ms", "failed");
    std::printf("%-10d %12.1f %12.2f %8ld\n", 1, one.perSecond, one.medianMs, one.failed);
    std::printf("%-10d %12.1f %12.2f %8ld\n", 8, eight.perSecond, eight.medianMs, eight.failed);
    std::printf("8 clients / 1 client: %.2f (target at least 4): %s\n", ratio, ratio >= 4 ? "met" : "MISSED");
    return ratio >= 4 ? 0 : 1;
}
