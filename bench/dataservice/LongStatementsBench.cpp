// An agent's SelectData of one page beside strangers' statements that never
// end on their own: each of N strangers (40 by default, each its own account
// and connection) sends the next endless statement as soon as one is stopped.
// The same agent's calls on the quiet server first are the baseline, in the
// same run. Target: every call beside them answered within 2 s.
//   bench_long_statements [strangers = 40] [seconds = 20] [calls per second = 5]
#include "bench/BenchHost.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Query.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Client.h"
#include "platform/remoting/EventRepository.h"
#include "platform/remoting/Server.h"
#include "platform/remoting/Session.h"
#include "server/database/Database.h"
#include "tests/support/FreePort.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The channel and message are set on the caller's remote, which the caller keeps alive with the
// proxy; the password matches the tuser rows the bench inserts, the six outputs are dropped, and a
// failed login is only printed while the proxy is still returned.
std::shared_ptr<IHTTPChatService> agent(const QString &url, const QByteArray &name,
                                        remoting::TRORemoteService &remote) {
    remote.Channel = std::make_shared<remoting::TROHTTPClientChannel>(url);
    remote.Message = std::make_shared<remoting::BinMessage>();
    auto svc = remote.As<IHTTPChatService>();
    QByteArray a, b, c, d, e, f;
    if (!svc->Userlogin(name, "pw", a, b, c, d, e, f)) std::fprintf(stderr, "login of %s failed\n", name.constData());
    return svc;
}

// Milliseconds of each SelectData made at the given rate for the given time.
std::vector<double> pages(IHTTPChatService &svc, int seconds, int perSecond, long &failed) {
    // Page 3 of 20 rows; rows must report the 1000 inserted calltask rows, and a null packet or
    // any other total counts as failed, though its time is still recorded.
    std::vector<double> ms;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        qint32 rows = 0, count = 0;
        auto page = svc.SelectData(20, 3, "id", "id, callname, callnumber", "calltask", "", "", rows, count);
        if (!page || rows != 1000) ++failed;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Each call gets its slot from its own start: at 5 per second that is 200 ms, and a call
        // that takes longer is followed at once by the next; max(1, …) keeps a rate of 0 from
        // dividing by zero.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000 / std::max(1, perSecond)));
    }
    // Sorted so that print can index min, median, p99 and max directly.
    std::sort(ms.begin(), ms.end());
    return ms;
}

void print(const char *what, const std::vector<double> &ms) {
    if (ms.empty()) return;
    // The p99 index is size*99/100 capped at size-1: 100 calls give index 99, 50 calls give 49.
    std::printf("%-22s calls %4zu  min %8.2f  median %8.2f  p99 %8.2f  max %8.2f ms\n", what, ms.size(), ms.front(),
                ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
}

double load() {
    double l[1] = {0};
    // The one-minute load average, or -1 when it cannot be read.
    return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

} // namespace

int main(int argc, char **argv) {
    norvex::InstallDatabase();
    QCoreApplication app(argc, argv);
    const int strangers = argc > 1 ? std::atoi(argv[1]) : 40;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const int rate = argc > 3 ? std::atoi(argv[3]) : 5;

    bench::FreshHost fresh;
    norvex::ServiceHost &host = fresh.host;
    const db::ConnectionSettings &settings = fresh.settings;
    {
        db::Connection direct(QStringLiteral("direct"));
        direct.setSettings(settings);
        db::exec(direct,
                 QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
                                "INSERT INTO calltask (callname, callnumber) SELECT 'name' || x, x FROM c"));
        // x runs from 0 to strangers inclusive, so there are strangers + 1 accounts: agent0 is the
        // measured agent and agent1..agentN are the strangers.
        db::exec(direct,
                 QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
                                "INSERT INTO tuser (aname, apassword) SELECT 'agent' || x, 'pw' FROM c"),
                 {strangers});
    }
    host.startDataModule();
    host.makeEventLog();
    // The server listens on a free port, and every client talks to its /Bin endpoint.
    const int port = testsupport::activateOnFreePort(host.server());
    const QString url = QStringLiteral("http://127.0.0.1:%1/Bin").arg(port);

    remoting::TRORemoteService mine(QStringLiteral("agent"));
    auto svc = agent(url, "agent0", mine);
    long failed = 0;
    std::printf("SelectData of one 20-row page, %d per second, %d s; then beside %d strangers' endless statements "
                "(long after %lld ms, share of %d, deadline %lld s); load %.2f\n",
                rate, seconds, strangers, (long long)db::longStatementTime().count(), db::longStatementShare(),
                (long long)std::chrono::duration_cast<std::chrono::seconds>(db::clientStatementDeadline()).count(),
                load());
    // The quiet baseline lasts a quarter of the run, at least 2 s: 20 s gives 5 s.
    const std::vector<double> quiet = pages(*svc, std::max(2, seconds / 4), rate, failed);

    // The recursive CTE has no bound, so only the server stopping it ends each call.
    const QByteArray endless = "with recursive c(x) as (select 1 union all select x + 1 from c) select max(x) from c";
    std::atomic<bool> stop{false};
    std::atomic<long> stopped{0};
    std::vector<std::thread> running;
    for (int i = 1; i <= strangers; ++i)
        running.emplace_back([&, i] {
            remoting::TRORemoteService remote(QStringLiteral("stranger"));
            auto s = agent(url, "agent" + QByteArray::number(i), remote);
            while (!stop) {
                s->GetCityinfo(endless);
                // Counts every GetCityinfo that returned, that is, every endless statement that
                // was stopped.
                ++stopped;
            }
        });
    // Measuring begins only once as many long statements run as the share allows, checked every 10
    // ms.
    while (db::longStatementsRunning() < db::longStatementShare())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<double> beside = pages(*svc, seconds, rate, failed);
    // Load is read before the strangers are stopped, while they still run.
    const double loaded = load();
    // stop is checked only between calls, so each thread first waits out its current statement's
    // deadline, which is why the joins take that long.
    stop = true;
    std::printf("waiting for the long statements to reach their deadline...\n");
    for (auto &t : running) t.join();

    print("quiet", quiet);
    print("beside long ones", beside);
    std::printf("strangers' statements stopped: %ld; failed pages: %ld; load while beside %.2f\n", stopped.load(),
                failed, loaded);
    // With no calls beside, worst is 1e9, which counts as a miss.
    const double worst = beside.empty() ? 1e9 : beside.back();
    // This is the ratio of the two medians, or 0 when the quiet run is empty or its median is not
    // positive.
    const double ratio =
        quiet.empty() || quiet[quiet.size() / 2] <= 0 ? 0 : beside[beside.size() / 2] / quiet[quiet.size() / 2];
    std::printf("median beside / quiet: %.1f; slowest beside %.0f ms (target <= 2000 ms): %s\n", ratio, worst,
                worst <= 2000 && failed == 0 ? "met" : "MISSED");
    // failed also counts pages from the quiet run.
    return worst <= 2000 && failed == 0 ? 0 : 1;
}
