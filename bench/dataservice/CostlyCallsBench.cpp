// Costly built-in calls against a short deadline on the real service (its own
// process, [SERVICE] StatementTimeout 2 s by default): each statement of the
// table calls one function, with the longest arguments the limits allow, in
// hundreds of terms of one row (one step of SQLite's machine, where the
// progress handler never runs), through GetCityinfo, Updata and SelectData,
// by a few attackers at once. Meanwhile 16 agents poll GetEventsData every
// second and a few others make a short Updata every quarter second. Targets:
// every costly call ends within the deadline + 0.5 s, every poll within 1 s,
// every short call within 2.5 s; the same short calls and polls on the quiet
// service first are the baseline. The operators' rows (||, =, + on the
// longest value, which no function of ours sees) are measured and printed
// beside them, without a target.
// First, what our functions cost an ordinary query: each over the 300,000
// rows of a table on a pooled connection (our functions) beside the same on a
// plain connection to the same file (SQLite's own), rounds taking turns.
// Target: the median ratio at most 1.5 for the functions written anew (the
// delegated ones, printf and json_extract, are printed without a target).
//   bench_costly_calls [attackers = 2] [deadline s = 2] [pollers = 16] [workers = 4]
#include "bench/remoting/BenchRealService.h"
#include "platform/db/SqliteHandle.h"
#include "platform/remoting/Client.h"

#include <sqlite3.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace benchsvc;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One agent's client: its own connection and session, proved with Userlogin.
class Agent {
public:
    Agent(const QString &url, int n) : channel_(std::make_shared<remoting::TROHTTPClientChannel>(url)) {
        remote_.Channel = channel_;
        auto m = std::make_shared<remoting::BinMessage>();
        m->ClientID = QUuid::createUuid();
        remote_.Message = m;
        svc = remote_.As<IHTTPChatService>();
        QByteArray a, b, c, d, e, f;
        if (!svc->Userlogin(agentName(n).toUtf8(), "pw", a, b, c, d, e, f))
            std::fprintf(stderr, "the login of %s failed\n", qPrintable(agentName(n)));
    }
    bool poll() {
        try {
            remoting::BinMessage m;
            m.ClientID = remote_.Message->ClientID;
            m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("GetEventsData"));
            m.WriteUnicodeString(QStringLiteral("ClientID"), QString());
            m.Finalize();
            channel_->Dispatch(m);
            return true;
        } catch (...) {
            return false;
        }
    }

    std::shared_ptr<IHTTPChatService> svc;

private:
    std::shared_ptr<remoting::TROHTTPClientChannel> channel_;
    remoting::TRORemoteService remote_{QStringLiteral("agent")};
};

struct Costly {
    const char *name;
    const char *term; // {c} stands for a character read from the row, so nothing is folded into one value
};

// One value per term: the arguments depend on the row, so every term does
// its work again.
const Costly kCostly[] = {
    {"replace", "length(replace(printf('%.*c', 16000000, {c}), printf('%.*c', 8000000, {c}) || 'b', ''))"},
    {"instr", "instr(printf('%.*c', 16000000, {c}), printf('%.*c', 8000000, {c}) || 'b')"},
    {"trim", "length(trim(printf('%.*c', 16000000, {c}), printf('%.*c', 1000000, 'b') || {c}))"},
    {"rtrim", "length(rtrim(printf('%.*c', 16000000, {c}), printf('%.*c', 1000000, 'b') || {c}))"},
    {"like", "(printf('%.*c', 16000000, {c}) LIKE '%' || printf('%.*c', 998, {c}) || 'b')"},
    {"glob", "(printf('%.*c', 16000000, {c}) GLOB '*' || printf('%.*c', 998, {c}) || 'b')"},
    {"printf", "length(printf('%.*c', 16000000, {c}))"},
    {"upper", "length(upper(printf('%.*c', 16000000, {c})))"},
    {"hex", "length(hex(zeroblob(8000000 + length({c}))))"},
    {"quote", "length(quote(printf('%.*c', 16000000, {c})))"},
    {"substr", "length(substr(printf('%.*c', 16000000, {c}), -1))"},
    {"randomblob", "length(randomblob(16000000 + length({c})))"},
    {"json", "json_valid('\"' || printf('%.*c', 15000000, {c}) || '\"')"},
    {"soundex", "length(soundex(printf('%.*c', 16000000, {c})))"},
    {"hex(zeroblob)", "length(hex(zeroblob(4000000 + length({c}))))"},
    {"group_concat", "length(group_concat(callname, printf('%.*c', 8000000, {c})))"},
};

// Operators on one value made once (a constant, folded by SQLite): nothing
// of ours runs between them.
struct Operator {
    const char *name;
    const char *term;
    int bytes; // of x
};
const Operator kOperators[] = {
    {"x || x", "((x || x) < x)", 8000000},
    {"x = x", "(x = x)", 16000000},
    {"x + 0", "(x + 0)", 16000000},
};

std::string expand(std::string term, const char *c) {
    for (std::size_t at; (at = term.find("{c}")) != std::string::npos;) term.replace(at, 3, c);
    return term;
}

// n terms summed in one row: a single step of SQLite's machine.
std::string terms(const std::string &term, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " + " : "") + term;
    return out;
}

struct Row {
    std::string what;
    std::string operation;
    double ms = 0;
    bool failed = false; // the call answered an error, as it should past the deadline
};

void print(const char *what, std::vector<double> ms, double target) {
    if (ms.empty()) return std::printf("%-30s none\n", what), void();
    std::sort(ms.begin(), ms.end());
    std::printf("%-30s %5zu calls  min %8.1f  median %8.1f  p99 %8.1f  max %8.1f ms  (target <= %.0f ms)\n", what,
                ms.size(), ms.front(), ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back(),
                target);
}

// One run of a statement to its end, in ms.
double runMs(sqlite3 *h, const char *sql) {
    sqlite3_stmt *st = nullptr;
    const auto t0 = Clock::now();
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
    while (sqlite3_step(st) == SQLITE_ROW) {}
    sqlite3_finalize(st);
    return msSince(t0);
}

struct Ordinary {
    const char *sql;
    bool target;
};
const Ordinary kOrdinary[] = {
    {"select sum(length(upper(callname))) from t", true},
    {"select sum(length(lower(callname))) from t", true},
    {"select sum(length(callname)) from t", true},
    {"select count(*) from t where callname like '%42%'", true},
    {"select count(*) from t where callname like 'name1%'", true},
    {"select count(*) from t where callname glob '*42*'", true},
    {"select sum(instr(callname, '99')) from t", true},
    {"select sum(length(replace(callname, 'e', 'EE'))) from t", true},
    {"select sum(length(substr(callname, 2, 3))) from t", true},
    {"select sum(length(trim(callname, 'n0'))) from t", true},
    {"select sum(length(hex(callname))) from t", true},
    {"select sum(length(printf('%s-%d', callname, rowid))) from t", false},
    {"select count(json_extract('{\"a\":' || rowid || '}', '$.a')) from t", false},
};

// Our functions against SQLite's own on the same rows; false on a miss.
bool ordinaryCosts() {
    QTemporaryDir dir;
    const db::ConnectionSettings settings = testsupport::newSqliteIn(dir.path());
    db::Connection pooled(QStringLiteral("ordinary"));
    pooled.setSettings(settings);
    db::exec(pooled, QStringLiteral("CREATE TABLE t (callname TEXT)"));
    db::exec(pooled, QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
                                    "INSERT INTO t SELECT 'name' || x FROM c"));
    sqlite3 *ours = db::sqliteHandle(pooled.forThisThread());
    sqlite3 *plain = nullptr;
    sqlite3_open_v2(qPrintable(db::Connection::sqliteFile(settings)), &plain, SQLITE_OPEN_READONLY, nullptr);
    std::printf("ordinary queries over 300,000 rows: ours / SQLite's own, 5 rounds taking turns; %s\n",
                benchhttp::loadAverage().c_str());
    bool met = true;
    for (const Ordinary &o : kOrdinary) {
        runMs(ours, o.sql);
        runMs(plain, o.sql);
        std::vector<double> ratio, mine, theirs;
        for (int round = 0; round < 5; ++round) {
            mine.push_back(runMs(ours, o.sql));
            theirs.push_back(runMs(plain, o.sql));
            ratio.push_back(mine.back() / std::max(0.001, theirs.back()));
        }
        std::sort(ratio.begin(), ratio.end());
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
        const bool ok = !o.target || ratio[2] <= 1.5;
        met &= ok;
        std::printf("  %-72s ours %7.1f ms  own %7.1f ms  ratio min %.2f median %.2f max %.2f%s\n", o.sql, mine[2],
                    theirs[2], ratio.front(), ratio[2], ratio.back(),
                    o.target ? (ok ? "" : "  MISSED") : "  (no target)");
    }
    sqlite3_close(plain);
    db::ConnectionPool::releaseThread();
    db::ConnectionPool::closeIdle();
    return met;
}

double load1() {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

} // namespace

int main(int argc, char **argv) {
    const int attackers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const int deadlineS = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const int pollers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 16;
    const int workers = argc > 4 ? std::max(1, std::atoi(argv[4])) : 4;
    constexpr int kTerms = 200; // well past the deadline's work for every row
    const double callTarget = deadlineS * 1000.0 + 500;
    constexpr double kPollTarget = 1000, kWorkerTarget = 2500;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Options o;
    o.agents = attackers + pollers + workers + 1;
    o.calltaskRows = 100;
    o.statementTimeoutS = deadlineS;
    ServerChild service(o); // before this process starts a thread
    static int qargc = 1;
    static char qname[] = "bench_costly_calls";
    static char *qargv[] = {qname, nullptr};
    QCoreApplication app(qargc, qargv);
    norvex::InstallDatabase();
    const bool ordinaryMet = ordinaryCosts();
    const QString url = QStringLiteral("http://127.0.0.1:%1/Bin").arg(service.port());
    std::printf("costly calls, %d terms a row, [SERVICE] StatementTimeout %d s; %d attackers, %d pollers every 1 s, "
                "%d workers every 250 ms; %s\n",
                kTerms, deadlineS, attackers, pollers, workers, benchhttp::loadAverage().c_str());

    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<double> pollMs, workerMs;
    long othersFailed = 0;
    std::vector<std::thread> others;
    for (int i = 0; i < pollers; ++i)
        others.emplace_back([&, i] {
            Agent a(url, attackers + i);
            while (!stop) {
                const auto t0 = Clock::now();
                const bool ok = a.poll();
                const double ms = msSince(t0);
                {
                    std::lock_guard l(m);
                    pollMs.push_back(ms);
                    if (!ok) ++othersFailed;
                }
                std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
            }
        });
    for (int i = 0; i < workers; ++i)
        others.emplace_back([&, i] {
            Agent a(url, attackers + pollers + i);
            const QByteArray sql = "update calltask set callname = callname where id = " + QByteArray::number(i + 2);
            while (!stop) {
                const auto t0 = Clock::now();
                const bool ok = a.svc->Updata(sql);
                const double ms = msSince(t0);
                {
                    std::lock_guard l(m);
                    workerMs.push_back(ms);
                    if (!ok) ++othersFailed;
                }
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(250));
            }
        });

    // The baseline: the same polls and short calls on the quiet service.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::vector<double> quietPolls, quietWorkers;
    {
        std::lock_guard l(m);
        quietPolls.swap(pollMs);
        quietWorkers.swap(workerMs);
    }

    const char *c = "substr(callname, 1, 1)";
    std::vector<Row> rows;
    std::vector<std::thread> attacking;
    std::atomic<double> worstLoad{0};
    for (int a = 0; a < attackers; ++a)
        attacking.emplace_back([&, a] {
            Agent agent(url, a);
            for (const Costly &k : kCostly) {
                const std::string expr = terms(expand(k.term, c), kTerms);
                const QByteArray select =
                    QByteArray::fromStdString("select " + expr + " as v from calltask where id <= 2");
                for (const char *op : {"GetCityinfo", "Updata", "SelectData"}) {
                    const auto t0 = Clock::now();
                    bool failed = true;
                    try {
                        if (op[0] == 'G') {
                            failed = agent.svc->GetCityinfo(select) == nullptr;
                        } else if (op[0] == 'U') {
                            failed = !agent.svc->Updata(select);
                        } else {
                            qint32 n = 0, pages = 0;
                            failed = agent.svc->SelectData(1, 1, "id", QByteArray::fromStdString(expr + " as v"),
                                                           "calltask", "id <= 2", "id", n, pages) == nullptr;
                        }
                    } catch (...) {}
                    const double ms = msSince(t0);
                    const double l = load1();
                    if (l > worstLoad) worstLoad = l;
                    std::lock_guard l2(m);
                    rows.push_back({k.name, op, ms, failed});
                }
            }
        });
    for (auto &t : attacking) t.join();

    // The operators, one attacker, GetCityinfo: how long a row of them takes.
    std::vector<Row> residue;
    std::vector<int> residueTerms;
    {
        Agent agent(url, 0);
        for (const Operator &k : kOperators)
            for (const int n : {100, 240}) {
                const QByteArray select =
                    QByteArray::fromStdString("with c(x) as (select printf('%.*c', " + std::to_string(k.bytes) +
                                              ", '1')) select " + terms(k.term, n) + " as v from c");
                const auto t0 = Clock::now();
                const bool failed = agent.svc->GetCityinfo(select) == nullptr;
                residue.push_back({std::string(k.name) + " x" + std::to_string(n), "GetCityinfo", msSince(t0), failed});
                residueTerms.push_back(n);
            }
    }
    stop = true;
    for (auto &t : others) t.join();

    std::printf("\n%-20s %-12s %10s  %s\n", "costly call", "operation", "ms", "answer");
    bool missed = false;
    std::vector<double> callMs;
    for (const Row &r : rows) {
        const bool ok = r.ms <= callTarget;
        missed |= !ok;
        callMs.push_back(r.ms);
        std::printf("%-20s %-12s %10.0f  %s%s\n", r.what.c_str(), r.operation.c_str(), r.ms,
                    r.failed ? "error" : "answered", ok ? "" : "  MISSED");
    }
    std::printf("\noperators on one long value made once (no target; see docs/access.md)\n");
    for (const Row &r : residue)
        std::printf("%-20s %-12s %10.0f  %s\n", r.what.c_str(), r.operation.c_str(), r.ms,
                    r.failed ? "error" : "answered");
    std::printf("\n");
    print("quiet polls", quietPolls, kPollTarget);
    print("quiet short Updata", quietWorkers, kWorkerTarget);
    print("costly calls", callMs, callTarget);
    print("polls beside them", pollMs, kPollTarget);
    print("short Updata beside them", workerMs, kWorkerTarget);
    const double pollMax = pollMs.empty() ? 0 : *std::max_element(pollMs.begin(), pollMs.end());
    const double workerMax = workerMs.empty() ? 0 : *std::max_element(workerMs.begin(), workerMs.end());
    missed |= !ordinaryMet;
    missed |=
        pollMax > kPollTarget || workerMax > kWorkerTarget || othersFailed > 0 || pollMs.empty() || workerMs.empty();
    std::printf("failed polls and short calls: %ld; highest 1-minute load while attacked %.2f; %s\n", othersFailed,
                worstLoad.load(), benchhttp::loadAverage().c_str());
    std::printf("%s\n", missed ? "MISSED" : "met");
    return missed ? 1 : 0;
}
