// The write-ahead log under writers that commit large transactions back to
// back, beside the same writes on plain connections with SQLite's own
// automatic checkpoint, in the same run, on the same machine:
//   writers  2, 4 and 8 threads, each updating its own 20,000 call tasks in one
//            statement after the other (ours: a client's statement under the
//            fence on a connection of the pool, given back after each, as
//            Updata runs it), for `seconds`; then the same with an outside
//            reader that holds one snapshot for `hold` seconds from the first
//            second on, the writers going on for 6 s after its release.
//            Sampled every 2 ms: the log's file (stat) and the log itself (the
//            frames the last commit reported). Printed: their peaks, the
//            transactions committed, the longest write, the longest a write
//            waited on a checkpoint; with the reader, the time from its release
//            until the log is back within 16 MiB, the log's peak after that,
//            and the time from the writers' end until the file is cut.
//   restart  a database whose log of several hundred MB another program left:
//            the first connection's open (recovery included), the first write,
//            and (ours) when the file is cut.
// The baseline's checkpoint is the call SQLite's automatic checkpoint makes
// (sqlite3_wal_checkpoint after a commit past 1,000 frames), timed in the same
// hook. Targets (ours): the file's peak <= 64 MiB without the reader, the
// log's <= 64 MiB after its release; the log back within 5 s of the release
// and the file cut within 5 s of the writers' end; the open <= 5 s and the
// first write <= 1 s after a restart; no write waits more than 150 ms on a
// checkpoint. Non-zero exit on a miss.
//   bench_wal [seconds per run = 8] [rounds = 3] [hold s = 8] [restart log MiB = 400]
#include "platform/db/ClientStatement.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Query.h"
#include "platform/db/WalCheckpointer.h"
#include "server/database/Database.h"
#include "tests/support/SqliteSettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRowsPerWriter = 20'000;
constexpr double kMiB = 1 << 20;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

qint64 sizeOf(const QByteArray &path) {
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 ? qint64(st.st_size) : 0;
}

void raise(std::atomic<double> &a, double v) {
    double cur = a.load();
    while (v > cur && !a.compare_exchange_weak(cur, v)) {}
}

// The statement each writer sends: its own rows, each given a new text.
QByteArray updateOf(int writer) {
    const int first = writer * kRowsPerWriter + 1;
    return QStringLiteral("update calltask set ots = hex(randomblob(40)) || id where id between %1 and %2")
        .arg(first)
        .arg(first + kRowsPerWriter - 1)
        .toUtf8();
}

void check(sqlite3 *db, int rc, const char *what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    std::exit(2);
}

void execPlain(sqlite3 *db, const char *sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

// ---- the baseline: plain connections, SQLite's automatic checkpoint ----------

std::atomic<double> g_plainCheckpointMs{0};
std::atomic<int> g_plainFrames{0}; // in the log after the last commit

int automaticCheckpoint(void *, sqlite3 *db, const char *name, int frames) {
    g_plainFrames = frames;
    if (frames < 1000) return SQLITE_OK;
    const auto t0 = Clock::now();
    sqlite3_wal_checkpoint(db, name);
    raise(g_plainCheckpointMs, msSince(t0));
    return SQLITE_OK;
}

sqlite3 *openPlain(const QByteArray &file) {
    sqlite3 *db = nullptr;
    check(db, sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE, nullptr), "open");
    sqlite3_busy_timeout(db, 30000); // as long as our statements' deadline
    sqlite3_wal_hook(db, &automaticCheckpoint, nullptr);
    execPlain(db, "PRAGMA journal_mode=WAL");
    return db;
}

// ---- one run -----------------------------------------------------------------

struct Run {
    double peakFileMiB = 0;
    double peakLogMiB = 0;
    int commits = 0;
    int failures = 0;
    double longestWriteMs = 0;
    double checkpointWaitMs = 0; // the longest a write waited on a checkpoint
    double quietCutMs = 0;       // ours: the longest cut of the file once nobody wrote
    double backAfterMs = -1;     // from the reader's release to the log within 16 MiB; -1: never
    double peakLogAfterMiB = 0;  // after that
    double fileCutMs = -1;       // from the writers' end to the file within 16 MiB; -1: not within 10 s
};

enum class Side { Ours, Plain };

struct Database {
    QTemporaryDir dir;
    db::ConnectionSettings settings;
    QByteArray file;
};

// A new database with rows for `writers` writers and an empty log.
void prepare(Database &d, int writers) {
    d.settings = testsupport::sqliteIn(d.dir.path(), QStringLiteral("wal"));
    d.file = QFile::encodeName(db::Connection::sqliteFile(d.settings));
    {
        db::Connection c(QStringLiteral("prepare"));
        c.setSettings(d.settings);
        db::exec(c, QStringLiteral("BEGIN"));
        db::exec(c, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                   "INSERT INTO calltask (callname, callnumber, address, lineid, creuser) "
                                   "SELECT 'name ' || i, '138' || printf('%08d', i), 'some address ' || i, "
                                   "CAST(800 + i % 50 AS TEXT), 'admin' FROM n")
                        .arg(writers * kRowsPerWriter));
        db::exec(c, QStringLiteral("COMMIT"));
        db::exec(c, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    db::ConnectionPool::releaseThread();
    db::ConnectionPool::closeIdle();
}

Run runWriters(Side side, int writers, double seconds, double holdSeconds) {
    Database d;
    prepare(d, writers);
    const QByteArray wal = d.file + "-wal";
    Run r;
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0}, failures{0};
    std::atomic<double> longest{0};
    std::mutex firstErrorMutex;
    QString firstError;
    g_plainCheckpointMs = 0;
    g_plainFrames = 0;
    db::resetWalFigures();

    // Ours keeps a connection open beside the writers, as the server does, so
    // the pool and its checkpointer live through the run.
    db::Connection keeper(QStringLiteral("keeper"));
    keeper.setSettings(d.settings);
    if (side == Side::Ours) keeper.open();

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const QByteArray sql = updateOf(w);
            if (side == Side::Ours) {
                db::Connection c(QStringLiteral("writer%1").arg(w));
                c.setSettings(d.settings);
                while (!stop) {
                    const auto t0 = Clock::now();
                    bool ok = false;
                    QString error;
                    try {
                        QSqlDatabase h = c.forThisThread();
                        const db::ClientStatementGuard fence(h);
                        QSqlQuery q(h);
                        ok = db::prepareStatement(q, QString::fromUtf8(sql)) && q.exec();
                        if (!ok) error = db::errorText(q.lastError());
                    } catch (const std::exception &e) {
                        error = QString::fromUtf8(e.what());
                    }
                    db::ConnectionPool::releaseThread();
                    raise(longest, msSince(t0));
                    if (ok) {
                        ++commits;
                    } else {
                        ++failures;
                        std::lock_guard l(firstErrorMutex);
                        if (firstError.isEmpty()) firstError = error;
                    }
                }
            } else {
                sqlite3 *h = openPlain(d.file);
                while (!stop) {
                    const auto t0 = Clock::now();
                    const int rc = sqlite3_exec(h, sql.constData(), nullptr, nullptr, nullptr);
                    raise(longest, msSince(t0));
                    if (rc == SQLITE_OK) {
                        ++commits;
                    } else {
                        ++failures;
                        std::lock_guard l(firstErrorMutex);
                        if (firstError.isEmpty()) firstError = QString::fromUtf8(sqlite3_errmsg(h));
                    }
                }
                sqlite3_close_v2(h);
            }
        });
    }

    // The outside reader: one snapshot held from the first second on.
    std::atomic<bool> released{holdSeconds <= 0};
    Clock::time_point releasedAt;
    std::thread reader;
    if (holdSeconds > 0) {
        reader = std::thread([&] {
            sqlite3 *h = nullptr;
            check(h, sqlite3_open_v2(d.file.constData(), &h, SQLITE_OPEN_READONLY, nullptr), "open reader");
            sqlite3_busy_timeout(h, 30000);
            std::this_thread::sleep_for(1s);
            execPlain(h, "BEGIN");
            execPlain(h, "SELECT count(*) FROM calltask");
            std::this_thread::sleep_for(std::chrono::duration<double>(holdSeconds));
            execPlain(h, "COMMIT");
            sqlite3_close_v2(h);
            releasedAt = Clock::now();
            released = true;
        });
    }

    const auto logMiB = [&] {
        const double bytes =
            side == Side::Ours ? double(db::walLogSize(keeper.forThisThread())) : double(g_plainFrames) * (4096 + 24);
        return bytes / kMiB;
    };
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    bool back = false;
    while (Clock::now() < end || (holdSeconds > 0 && !released)) {
        const double file = double(sizeOf(wal)) / kMiB;
        const double log = logMiB();
        r.peakFileMiB = std::max(r.peakFileMiB, file);
        r.peakLogMiB = std::max(r.peakLogMiB, log);
        if (released && holdSeconds > 0) {
            if (!back && log * kMiB <= db::kWalSizeLimit) {
                back = true;
                r.backAfterMs = msSince(releasedAt);
            } else if (back) {
                r.peakLogAfterMiB = std::max(r.peakLogAfterMiB, log);
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    stop = true;
    for (auto &t : threads) t.join();
    if (reader.joinable()) reader.join();
    // Without writes the file goes back too.
    const auto stopped = Clock::now();
    if (side == Side::Ours) {
        while (sizeOf(wal) > db::kWalSizeLimit && msSince(stopped) < 10000) std::this_thread::sleep_for(2ms);
        if (sizeOf(wal) <= db::kWalSizeLimit) r.fileCutMs = msSince(stopped);
    }
    keeper.close();
    db::ConnectionPool::releaseThread();
    db::ConnectionPool::closeIdle();

    r.commits = commits;
    r.failures = failures;
    r.longestWriteMs = longest;
    if (side == Side::Ours) {
        const db::WalFigures f = db::walFigures();
        // A write waits either for the checkpointer to start the log over or
        // for the write lock it holds meanwhile.
        r.checkpointWaitMs = std::max(std::chrono::duration<double, std::milli>(f.longestWriterWait).count(),
                                      std::chrono::duration<double, std::milli>(f.longestRestart).count());
        r.quietCutMs = std::chrono::duration<double, std::milli>(f.longestCut).count();
    } else {
        r.checkpointWaitMs = g_plainCheckpointMs;
    }
    if (!firstError.isEmpty()) std::printf("    (a write failed: %s)\n", qPrintable(firstError));
    if (side == Side::Ours) {
        const db::WalFigures f = db::walFigures();
        std::printf("      ours: %lld checkpoints, %lld starts over, %lld cuts, %lld waits; longest wait %.1f ms, "
                    "start over %.1f ms, cut %.1f ms\n",
                    f.checkpoints, f.restarts, f.truncations, f.writerWaits, f.longestWriterWait.count() / 1000.0,
                    f.longestRestart.count() / 1000.0, f.longestCut.count() / 1000.0);
    }
    return r;
}

// ---- restart on a large log ----------------------------------------------------

struct Restart {
    double openMs = 0;
    double firstWriteMs = 0;
    double cutAfterMs = -1; // from the open; -1: not waited for (the baseline)
};

// A database whose log holds `mib` MiB that a plain connection, its
// checkpoints off, committed and left behind.
void makeLargeLog(const QString &folder, int mib) {
    const db::ConnectionSettings s = testsupport::sqliteIn(folder, QStringLiteral("wal"));
    {
        db::Connection c(QStringLiteral("make"));
        c.setSettings(s);
        c.open();
    }
    db::ConnectionPool::releaseThread();
    db::ConnectionPool::closeIdle();
    const QByteArray file = QFile::encodeName(db::Connection::sqliteFile(s));
    sqlite3 *h = nullptr;
    check(h, sqlite3_open_v2(file.constData(), &h, SQLITE_OPEN_READWRITE, nullptr), "open");
    sqlite3_db_config(h, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    execPlain(h, "PRAGMA wal_autocheckpoint=0");
    while (sizeOf(file + "-wal") < qint64(mib) * (1 << 20))
        execPlain(h, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                     "INSERT INTO calltask (callname, ots) SELECT 'restart ' || i, hex(randomblob(200)) FROM n");
    sqlite3_close_v2(h);
}

void copyDatabase(const QString &from, const QString &to) {
    for (const char *suffix : {".db", ".db-wal"}) {
        const QString name = QStringLiteral("/wal") + QLatin1String(suffix);
        if (!QFile::copy(from + name, to + name)) {
            std::fprintf(stderr, "cannot copy %s\n", qPrintable(from + name));
            std::exit(2);
        }
    }
}

Restart runRestart(Side side, const QString &original) {
    QTemporaryDir dir;
    copyDatabase(original, dir.path());
    const db::ConnectionSettings s = testsupport::sqliteIn(dir.path(), QStringLiteral("wal"));
    const QByteArray file = QFile::encodeName(db::Connection::sqliteFile(s));
    const QByteArray wal = file + "-wal";
    const char *write = "update calltask set ots = 'first' where id = 1";
    Restart r;
    if (side == Side::Ours) {
        db::Connection c(QStringLiteral("restart"));
        c.setSettings(s);
        const auto t0 = Clock::now();
        c.open();
        r.openMs = msSince(t0);
        const auto t1 = Clock::now();
        {
            QSqlDatabase h = c.forThisThread();
            const db::ClientStatementGuard fence(h);
            QSqlQuery q(h);
            if (!db::prepareStatement(q, QString::fromLatin1(write)) || !q.exec()) {
                std::fprintf(stderr, "the first write failed: %s\n", qPrintable(db::errorText(q.lastError())));
                std::exit(2);
            }
        }
        r.firstWriteMs = msSince(t1);
        while (sizeOf(wal) > db::kWalSizeLimit && msSince(t0) < 120000) std::this_thread::sleep_for(2ms);
        r.cutAfterMs = msSince(t0);
        c.close();
        db::ConnectionPool::releaseThread();
        db::ConnectionPool::closeIdle();
    } else {
        const auto t0 = Clock::now();
        sqlite3 *h = openPlain(file);
        r.openMs = msSince(t0);
        const auto t1 = Clock::now();
        execPlain(h, write);
        r.firstWriteMs = msSince(t1);
        sqlite3_close_v2(h);
    }
    return r;
}

struct Target {
    std::string what;
    bool met;
};

} // namespace

int main(int argc, char **argv) {
    norvex::InstallDatabase();
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 8.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const double hold = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 8.0;
    const int restartMiB = argc > 4 ? std::max(32, std::atoi(argv[4])) : 400;
    std::printf(
        "bench_wal: %.0f s per run, %d rounds, reader holds %.0f s, restart on a %d MiB log; %u CPUs; load %s\n",
        seconds, rounds, hold, restartMiB, std::thread::hardware_concurrency(), load().c_str());

    std::vector<Target> targets;
    double longestWaitOurs = 0, longestWaitPlain = 0, longestQuietCut = 0;

    std::printf("\n%-5s %-7s %-6s | %8s %8s %7s %8s %7s %8s %8s %8s | %8s %8s %7s %8s %7s | %5s  %s\n", "round",
                "writers", "reader", "file MiB", "log MiB", "commits", "write ms", "ckpt ms", "back ms", "log after",
                "cut ms", "file MiB", "log MiB", "commits", "write ms", "ckpt ms", "file", "load");
    std::printf("%-20s | %-78s | %-52s | %5s\n", "", "ours", "plain (SQLite's automatic checkpoint)", "ratio");
    struct Series {
        std::vector<double> peakOurs, peakRatio, backOurs, cutOurs;
        int failuresOurs = 0;
    };
    std::vector<Series> series(6);
    for (int round = 0; round < rounds; ++round) {
        int k = 0;
        for (const bool withReader : {false, true}) {
            for (const int writers : {2, 4, 8}) {
                Series &s = series[k++];
                const double runSeconds = withReader ? 1 + hold + 6 : seconds;
                const double holdSeconds = withReader ? hold : 0;
                Run ours, plain;
                // Each round starts with the other side.
                if (round % 2 == 0) {
                    ours = runWriters(Side::Ours, writers, runSeconds, holdSeconds);
                    plain = runWriters(Side::Plain, writers, runSeconds, holdSeconds);
                } else {
                    plain = runWriters(Side::Plain, writers, runSeconds, holdSeconds);
                    ours = runWriters(Side::Ours, writers, runSeconds, holdSeconds);
                }
                longestWaitOurs = std::max(longestWaitOurs, ours.checkpointWaitMs);
                longestQuietCut = std::max(longestQuietCut, ours.quietCutMs);
                longestWaitPlain = std::max(longestWaitPlain, plain.checkpointWaitMs);
                s.peakOurs.push_back(withReader ? ours.peakLogAfterMiB : ours.peakFileMiB);
                s.peakRatio.push_back(ours.peakFileMiB / std::max(plain.peakFileMiB, 0.001));
                s.failuresOurs += ours.failures;
                if (withReader) {
                    s.backOurs.push_back(ours.backAfterMs < 0 ? 1e9 : ours.backAfterMs);
                    s.cutOurs.push_back(ours.fileCutMs < 0 ? 1e9 : ours.fileCutMs);
                }
                std::printf("%-5d %-7d %-6s | %8.1f %8.1f %7d %8.0f %7.1f %8.0f %8.1f %8.0f | %8.1f %8.1f %7d %8.0f "
                            "%7.1f | %5.2f  %s\n",
                            round + 1, writers, withReader ? "yes" : "no", ours.peakFileMiB, ours.peakLogMiB,
                            ours.commits, ours.longestWriteMs, ours.checkpointWaitMs, ours.backAfterMs,
                            ours.peakLogAfterMiB, ours.fileCutMs, plain.peakFileMiB, plain.peakLogMiB, plain.commits,
                            plain.longestWriteMs, plain.checkpointWaitMs,
                            ours.peakFileMiB / std::max(plain.peakFileMiB, 0.001), load().c_str());
                std::fflush(stdout);
            }
        }
    }

    std::printf("\nrestart on a %d MiB log:\n", restartMiB);
    QTemporaryDir original;
    makeLargeLog(original.path(), restartMiB);
    std::printf("%-5s | %9s %14s %10s | %9s %14s | %s\n", "round", "open ms", "first write ms", "file cut",
                "plain open", "first write ms", "load");
    std::vector<double> openOurs, writeOurs, cutOurs, writeRatio;
    for (int round = 0; round < rounds; ++round) {
        Restart ours, plain;
        if (round % 2 == 0) {
            ours = runRestart(Side::Ours, original.path());
            plain = runRestart(Side::Plain, original.path());
        } else {
            plain = runRestart(Side::Plain, original.path());
            ours = runRestart(Side::Ours, original.path());
        }
        openOurs.push_back(ours.openMs);
        writeOurs.push_back(ours.firstWriteMs);
        cutOurs.push_back(ours.cutAfterMs);
        writeRatio.push_back(ours.firstWriteMs / std::max(plain.firstWriteMs, 0.001));
        std::printf("%-5d | %9.0f %14.1f %10.0f | %9.0f %14.1f | %s\n", round + 1, ours.openMs, ours.firstWriteMs,
                    ours.cutAfterMs, plain.openMs, plain.firstWriteMs, load().c_str());
        std::fflush(stdout);
    }

    std::printf("\nsummary (ours; min / median / max over the rounds):\n");
    const char *names[] = {"2 writers",          "4 writers",          "8 writers",
                           "2 writers + reader", "4 writers + reader", "8 writers + reader"};
    for (int k = 0; k < 6; ++k) {
        const Series &s = series[k];
        const auto [lo, hi] = std::minmax_element(s.peakOurs.begin(), s.peakOurs.end());
        const auto [rlo, rhi] = std::minmax_element(s.peakRatio.begin(), s.peakRatio.end());
        std::printf("  %-19s %s %.1f / %.1f / %.1f MiB (file's peak of the plain one's: %.2f / %.2f / %.2f)", names[k],
                    k >= 3 ? "log's peak after the release" : "file's peak", *lo, median(s.peakOurs), *hi, *rlo,
                    median(s.peakRatio), *rhi);
        targets.push_back(
            {std::string(names[k]) + (k >= 3 ? ": log's peak after the release" : ": file's peak") + " <= 64 MiB",
             *hi <= 64});
        if (k >= 3) {
            const auto [blo, bhi] = std::minmax_element(s.backOurs.begin(), s.backOurs.end());
            const auto [clo, chi] = std::minmax_element(s.cutOurs.begin(), s.cutOurs.end());
            std::printf("; log back within 16 MiB %.0f / %.0f / %.0f ms after the release; file cut %.0f / %.0f / "
                        "%.0f ms after the writers' end",
                        *blo, median(s.backOurs), *bhi, *clo, median(s.cutOurs), *chi);
            targets.push_back({std::string(names[k]) + ": log back within 5 s of the release", *bhi <= 5000});
            targets.push_back({std::string(names[k]) + ": file cut within 5 s of the writers' end", *chi <= 5000});
        }
        if (s.failuresOurs) std::printf("; %d writes FAILED", s.failuresOurs);
        targets.push_back({std::string(names[k]) + ": no write fails", s.failuresOurs == 0});
        std::printf("\n");
    }
    const auto [olo, ohi] = std::minmax_element(openOurs.begin(), openOurs.end());
    const auto [wlo, whi] = std::minmax_element(writeOurs.begin(), writeOurs.end());
    const auto [clo, chi] = std::minmax_element(cutOurs.begin(), cutOurs.end());
    const auto [xlo, xhi] = std::minmax_element(writeRatio.begin(), writeRatio.end());
    std::printf("  restart: open %.0f / %.0f / %.0f ms; first write %.1f / %.1f / %.1f ms (of the plain one: %.4f / "
                "%.4f / %.4f); file cut %.0f / %.0f / %.0f ms after the open\n",
                *olo, median(openOurs), *ohi, *wlo, median(writeOurs), *whi, *xlo, median(writeRatio), *xhi, *clo,
                median(cutOurs), *chi);
    std::printf("  longest wait of a write on a checkpoint: ours %.1f ms, plain %.1f ms\n", longestWaitOurs,
                longestWaitPlain);
    std::printf("  longest cut of a file once nobody wrote (ours; it holds the write lock): %.1f ms\n",
                longestQuietCut);
    targets.push_back({"restart: open <= 5 s", *ohi <= 5000});
    targets.push_back({"restart: first write <= 1 s", *whi <= 1000});
    targets.push_back({"no write waits more than 150 ms on a checkpoint", longestWaitOurs <= 150});
    bool met = true;
    for (const Target &t : targets) {
        if (!t.met) std::printf("MISSED: %s\n", t.what.c_str());
        met = met && t.met;
    }
    std::printf("%s; load %s\n", met ? "all targets met" : "targets MISSED", load().c_str());
    return met ? 0 : 1;
}
