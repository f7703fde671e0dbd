// The endpoint under load from outside the process: wrk (4 threads, 64
// keep-alive connections) posting one operation at a time, each beside a
// bare libmicrohttpd echo with default settings (BenchHttp.h) carrying the
// same bodies, one right after the other in the same round; the ratio is
// taken within the round. The real service on the embedded database, the
// login check on, 64 agents that proved themselves and logged in; each
// request of wrk speaks for one of them in turn.
//   - Sum, GetEventsData, CheckConnect, SendMessage (to everybody): memory
//     only; target at least 0.7 of the echo over /Bin, 0.5 over /SOAP.
//   - SelectData of one row: reported beside the same statements straight
//     in SQLite (the count and the page PageShowOne runs), by as many threads
//     as there are cores; no target.
// Also: this process's CPU per request for each side.
//   bench_http_load [seconds per run = 3] [rounds = 3] [connections = 64]
#include "BenchRealService.h"
#include "BenchWrk.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <sqlite3.h>

#include <ctime>
#include <map>

using namespace benchhttp;
using namespace benchsvc;

namespace {

using benchwrk::Load;
using benchwrk::writeScript;

Load wrk(const QString &url, const QString &script, int seconds, int connections) {
    return benchwrk::wrk(url, script, seconds, connections, benchwrk::ownCpuMicros);
}

// The statements SelectData's PageShowOne runs for one row, straight in
// SQLite: threads at once, each with a connection of its own, for seconds.
double straightInSqlite(const QString &file, const std::vector<int> &ids, int threads, int seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            sqlite3 *db = nullptr;
            sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_stmt *count = nullptr, *page = nullptr;
            sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM calltask WHERE id = ?", -1, &count, nullptr);
            sqlite3_prepare_v2(
                db, "SELECT id, callname, callnumber FROM calltask WHERE id = ? ORDER BY id LIMIT ? OFFSET ?", -1,
                &page, nullptr);
            long n = 0;
            for (std::size_t k = std::size_t(t); !stop; k += std::size_t(threads)) {
                const int id = ids[k % ids.size()];
                sqlite3_bind_int(count, 1, id);
                while (sqlite3_step(count) == SQLITE_ROW) sqlite3_column_int64(count, 0);
                sqlite3_reset(count);
                sqlite3_bind_int(page, 1, id);
                sqlite3_bind_int(page, 2, 1);
                sqlite3_bind_int(page, 3, 0);
                while (sqlite3_step(page) == SQLITE_ROW) sqlite3_column_text(page, 1);
                sqlite3_reset(page);
                ++n;
            }
            done += n;
            sqlite3_finalize(count);
            sqlite3_finalize(page);
            sqlite3_close(db);
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto &t : ts) t.join();
    return double(done) / seconds;
}

} // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int connections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 64;
    // Only the runs whose label holds this text ("SendMessage", "over /SOAP"), to chase one figure.
    const std::string only = argc > 4 ? argv[4] : "";
    constexpr int kAgents = 64;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    raiseDescriptorLimit();
    QCoreApplication app(argc, argv);
    RealService service(Options{kAgents, 10000, 20000});
    EchoServer echo;
    const int echoPort = echo.port();

    // The agents: Userlogin and Login, each on its own session.
    std::vector<QUuid> ids(kAgents);
    for (QUuid &id : ids) id = QUuid::createUuid();
    {
        HttpLoad setup(service.port(), kAgents,
                       post("/Bin", binRequest(ids[0], QStringLiteral("Sum"), [](remoting::BinMessage &m) {
                                m.WriteInteger(QStringLiteral("A"), 1);
                                m.WriteInteger(QStringLiteral("B"), 2);
                            })));
        const LoadResult r = setup.run(
            [&](int i, int k) { return k == 0 ? userlogin(ids[std::size_t(i)], i) : login(ids[std::size_t(i)], i); }, 2,
            [](int, int, const Answer &a) { return a.status == 200 && !readBinAnswer(a.start).exception; });
        if (r.failed) {
            std::fprintf(stderr, "%ld of the agents' logins failed\n", r.failed);
            return 2;
        }
    }
    auto drain = [&] {
        HttpLoad all(service.port(), kAgents, getEventsData(ids[0]));
        all.run([&](int i, int) { return getEventsData(ids[std::size_t(i)]); }, 1);
    };
    drain();

    // The operations, each as every agent sends it, in both formats.
    using Values = std::function<void(remoting::IROMessage &)>;
    struct Operation {
        const char *name;
        bool memoryOnly;
        std::function<Values(int agent)> values;
    };
    const QString text = QString::fromUtf8("下午三点开会，请准时参加");
    const Operation operations[] = {
        {"Sum", true,
         [](int i) -> Values {
             return [i](remoting::IROMessage &m) {
                 m.WriteInteger(QStringLiteral("A"), i);
                 m.WriteInteger(QStringLiteral("B"), 22);
             };
         }},
        {"GetEventsData", true,
         [](int) -> Values {
             return [](remoting::IROMessage &m) { m.WriteUnicodeString(QStringLiteral("ClientID"), QString()); };
         }},
        {"CheckConnect", true,
         [](int i) -> Values {
             return
                 [i](remoting::IROMessage &m) { m.WriteAnsiString(QStringLiteral("Userid"), agentName(i).toUtf8()); };
         }},
        {"SendMessage", true,
         [&](int) -> Values {
             return [&](remoting::IROMessage &m) {
                 m.WriteUnicodeString(QStringLiteral("aMessageText"), text);
                 m.WriteUnicodeString(QStringLiteral("aDestination"), QString());
             };
         }},
        {"SelectData", false,
         [](int i) -> Values { return [i](remoting::IROMessage &m) { writeOneRowSelect(m, i); }; }},
    };
    struct Format {
        const char *name, *path, *type;
        double target;
    };
    const Format formats[] = {{"Bin", "/Bin", "application/octet-stream", 0.7},
                              {"SOAP", "/SOAP", "text/xml; charset=utf-8", 0.5}};

    QTemporaryDir dir;
    struct Run {
        std::string label;
        QString script, echoScript, url;
        double target; // 0: reported only
        Rounds rounds;
    };
    std::vector<Run> runs;
    for (const Format &f : formats)
        for (const Operation &op : operations) {
            std::vector<std::string> bodies;
            for (int i = 0; i < kAgents; ++i) {
                const QString name = QString::fromLatin1(op.name);
                bodies.push_back(
                    std::string(f.name) == "Bin"
                        ? binRequest(ids[std::size_t(i)], name, [&](remoting::BinMessage &m) { op.values(i)(m); })
                        : soapRequest(ids[std::size_t(i)], name, op.values(i)));
            }
            const QString tag = QStringLiteral("%1-%2").arg(QLatin1String(f.name), QLatin1String(op.name));
            Run r;
            r.label = std::string(op.name) + " over " + f.path;
            r.script = writeScript(dir, tag, bodies, f.type);
            r.echoScript = writeScript(dir, tag + QStringLiteral("-echo"), bodies, f.type);
            r.url = QStringLiteral("http://127.0.0.1:%1%2").arg(service.port()).arg(QLatin1String(f.path));
            r.target = op.memoryOnly ? f.target : 0;
            r.rounds.name = r.label + " / echo";
            if (r.label.find(only) != std::string::npos) runs.push_back(std::move(r));
        }
    const QString echoUrl = QStringLiteral("http://127.0.0.1:%1/Echo").arg(echoPort);

    std::vector<int> selectIds;
    for (int i = 0; i < kAgents; ++i) selectIds.push_back(1 + i * 97);
    Rounds sqliteRounds{"SelectData over /Bin / straight SQLite", {}};

    std::printf("wrk -t4 -c%d, %d s per run, %d rounds; the echo and the operation one after the other\n", connections,
                seconds, rounds);
    std::printf("%-6s %-26s %11s %9s %11s %9s %7s %5s  %s\n", "round", "", "echo req/s", "echo CPU", "req/s", "CPU",
                "ratio", "bad", "machine");
    bool met = true;
    for (int round = 1; round <= rounds; ++round) {
        for (Run &r : runs) {
            const Load e = wrk(echoUrl, r.echoScript, seconds, connections);
            const Load s = wrk(r.url, r.script, seconds, connections);
            const double ratio = e.rps > 0 ? s.rps / e.rps : 0;
            r.rounds.ratios.push_back(ratio);
            std::printf("%-6d %-26s %11.0f %7.1fus %11.0f %7.1fus %7.2f %5ld  %s\n", round, r.label.c_str(), e.rps,
                        e.cpuPerRequest, s.rps, s.cpuPerRequest, ratio, s.bad, loadAverage().c_str());
            if (s.bad) met = false;
            if (r.label.rfind("SendMessage", 0) == 0) drain(); // the next round's collections start empty
            if (r.label == "SelectData over /Bin") {
                const double q = straightInSqlite(service.databaseFile(), selectIds, int(cores()), seconds);
                sqliteRounds.ratios.push_back(q > 0 ? s.rps / q : 0);
                std::printf("%-6d %-26s %11.0f %9s %11.0f %9s %7.2f\n", round, "  the same, straight SQLite", q, "",
                            s.rps, "", q > 0 ? s.rps / q : 0);
            }
        }
    }
    std::printf("\nratios (median decides)\n");
    for (const Run &r : runs) {
        if (r.target > 0)
            met = r.rounds.report(r.target, true) && met;
        else
            std::printf("%-44s min %.2f  median %.2f  max %.2f   (reported only)\n", r.rounds.name.c_str(),
                        r.rounds.min(), r.rounds.median(), r.rounds.max());
    }
    if (!sqliteRounds.ratios.empty())
        std::printf("%-44s min %.2f  median %.2f  max %.2f   (reported only)\n", sqliteRounds.name.c_str(),
                    sqliteRounds.min(), sqliteRounds.median(), sqliteRounds.max());
    return met ? 0 : 1;
}
