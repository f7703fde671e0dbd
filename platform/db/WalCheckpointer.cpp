#include "platform/db/WalCheckpointer.h"

#include "platform/db/ClientStatement.h"
#include "platform/db/SqliteHandle.h"
#include "platform/db/SqliteMemory.h"

#include <QByteArray>
#include <QFile>
#include <QHash>

#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace db {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using namespace std::chrono_literals;

// SQLite's automatic checkpoint runs every this many frames; small writes are
// copied back at the same rhythm.
constexpr int kCheckpointFrames = 1000;
// A reader that keeps the log from being copied back this long holds it:
// writers stop waiting until it is done.
constexpr auto kHeldAfter = kWalMostWait / 2;
// How often the checkpointer looks without being told: while the log holds
// something, and when it is at rest (another process may write).
constexpr auto kBusyLook = 200ms;
constexpr auto kIdleLook = 1s;
// While writers wait for a cut, the checkpointer tries again this soon.
constexpr auto kHurryLook = 1ms;
// A waiting writer looks at the statement clock this often.
constexpr auto kWaitSlice = 5ms;
// Another connection's checkpoint (another process's) is left to finish.
constexpr auto kRefusedLook = 10ms;
// The log's file is cut once no writer of this process committed for this
// long: cutting a file holds the write lock for a time that grows with its
// size.
constexpr auto kQuietAfter = 1s;

// What the connections and the checkpointer of one database file share.
struct WalState {
    std::mutex m;
    std::condition_variable work; // the checkpointer: a commit, a request, the end
    std::condition_variable turn; // waiting writers: a commit freed the write lock, or the log was cut
    bool asked = false;           // checkpointSoon; under m
    std::atomic<long long> commits{0};
    std::atomic<int> frames{0}; // in the log, as last seen
    std::atomic<int> pressureFrames{INT_MAX};
    std::atomic<int> frameSize{4096 + 24};
    std::atomic<bool> held{false};                // a reader keeps the log
    std::atomic<int> running{0};                  // checkpointers
    std::atomic<Clock::rep> lastCommit{0};        // of a connection of this process
    std::atomic<Clock::rep> lastCommitOnClock{0}; // the same on the statement clock
};

bool pressed(const WalState &s) {
    return s.running.load() > 0 && !s.held.load() && s.frames.load() >= s.pressureFrames.load();
}

// Taking the mutex once orders a change before the next look of every waiter.
void tell(WalState &s, std::condition_variable &cv) {
    { std::lock_guard l(s.m); }
    cv.notify_all();
}

std::mutex g_statesMutex;
// One small record per database file, kept for the process's life: the
// connections' hooks point at it.
QHash<QByteArray, WalState *> &states() {
    static auto *h = new QHash<QByteArray, WalState *>;
    return *h;
}

QByteArray fileOf(sqlite3 *db) {
    const char *name = db ? sqlite3_db_filename(db, "main") : nullptr;
    return name ? QByteArray(name) : QByteArray();
}

WalState *stateOf(sqlite3 *db, bool create) {
    const QByteArray file = fileOf(db);
    if (file.isEmpty()) return nullptr;
    std::lock_guard l(g_statesMutex);
    auto it = states().find(file);
    if (it != states().end()) return it.value();
    return create ? states().insert(file, new WalState).value() : nullptr;
}

int pageSizeOf(sqlite3 *db) {
    sqlite3_stmt *st = nullptr;
    int size = 4096;
    if (sqlite3_prepare_v2(db, "PRAGMA main.page_size", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        size = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return size > 0 ? size : 4096;
}

std::atomic<long long> g_checkpoints{0};
std::atomic<long long> g_restarts{0};
std::atomic<long long> g_truncations{0};
std::atomic<long long> g_writerWaits{0};
std::atomic<long long> g_longestWaitUs{0};
std::atomic<long long> g_longestRestartUs{0};
std::atomic<long long> g_longestCutUs{0};
std::atomic<int> g_running{0};

void raiseTo(std::atomic<long long> &a, long long v) {
    long long cur = a.load();
    while (v > cur && !a.compare_exchange_weak(cur, v)) {}
}

// When the statement running on this thread first waited for a checkpointer,
// on the statement clock. It waits at most kWalMostWait past that or past the
// last commit of another writer, whichever is later: while another writer
// holds the write lock, the statement would wait for it anyway.
thread_local Clock::time_point t_firstWait;

Clock::time_point at(const std::atomic<Clock::rep> &t) { return Clock::time_point(Clock::duration(t.load())); }

bool park(WalState &s) {
    if (!pressed(s)) return false;
    const auto start = statementClockNow();
    if (t_firstWait == Clock::time_point()) t_firstWait = start;
    const auto until = [&] { return std::max(t_firstWait, at(s.lastCommitOnClock)) + kWalMostWait; };
    if (start >= until()) return false;
    const auto startReal = Clock::now();
    {
        std::unique_lock l(s.m);
        s.work.notify_all();
        for (;;) {
            if (!pressed(s)) break;
            const auto left = until() - statementClockNow();
            if (left <= Clock::duration::zero()) break;
            // In slices: the statement clock may be one the tests move.
            s.turn.wait_for(l, std::min<Clock::duration>(left, kWaitSlice));
        }
    }
    const auto end = Clock::now();
    ++g_writerWaits;
    // What it waited with the write lock free: for the checkpointer alone.
    const auto free = end - std::max(startReal, at(s.lastCommit));
    raiseTo(g_longestWaitUs, duration_cast<microseconds>(std::max(free, Clock::duration::zero())).count());
    return true;
}

// SQLite calls it after every commit, the connection's locks released, with
// the frames the log now holds.
int onCommit(void *ctx, sqlite3 *, const char *, int frames) {
    WalState &s = *static_cast<WalState *>(ctx);
    s.frames = frames;
    s.lastCommit = Clock::now().time_since_epoch().count();
    s.lastCommitOnClock = statementClockNow().time_since_epoch().count();
    ++s.commits;
    { std::lock_guard l(s.m); }
    s.work.notify_all();
    s.turn.notify_all();
    return SQLITE_OK;
}

qint64 walFileSize(sqlite3 *db) {
    const char *name = sqlite3_db_filename(db, "main");
    const char *wal = name ? sqlite3_filename_wal(name) : nullptr;
    struct stat st {};
    // By name: a descriptor of the file, once closed, would drop our locks.
    return wal && ::stat(wal, &st) == 0 ? qint64(st.st_size) : 0;
}

} // namespace

void installWalBound(sqlite3 *db) {
    WalState *s = stateOf(db, true);
    if (!s) return;
    // A writer never cuts the file at its commit (SQLite would, to the
    // journal_size_limit, on the first commit after the log started over):
    // the checkpointer does, when nobody writes.
    sqlite3_exec(db, "PRAGMA journal_size_limit=-1", nullptr, nullptr, nullptr);
    // A frame is a page and its header of 24 bytes.
    s->frameSize = pageSizeOf(db) + 24;
    s->pressureFrames = int(kWalPressureSize / s->frameSize);
    sqlite3_wal_hook(db, &onCommit, s);
}

qint64 walLogSize(const QSqlDatabase &db) {
    WalState *s = stateOf(sqliteHandle(db), false);
    return s ? qint64(s->frames.load()) * s->frameSize.load() : 0;
}

struct WalCheckpointer::Impl {
    QByteArray file;
    std::atomic<bool> stopping{false};
    std::mutex handleMutex; // the connection and the state, while the thread has them
    sqlite3 *handle = nullptr;
    WalState *state = nullptr;
    std::thread thread;

    void run();
    void loop(WalState &s, sqlite3 *h);
};

void WalCheckpointer::Impl::run() {
    configureSqliteMemory();
    sqlite3 *h = nullptr;
    if (sqlite3_open_v2(file.constData(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(h);
        return;
    }
    // No busy handler: a truncating checkpoint that found a writer or a reader
    // in its way gives up at once instead of holding the write lock meanwhile.
    sqlite3_busy_handler(h, nullptr, nullptr);
    sqlite3_wal_hook(h, nullptr, nullptr);
    // A read opens the log (and reads it in, when no connection has yet).
    sqlite3_exec(h, "SELECT 1 FROM main.sqlite_schema LIMIT 1", nullptr, nullptr, nullptr);
    WalState *s = stateOf(h, true);
    {
        std::lock_guard l(handleMutex);
        handle = h;
        state = s;
    }
    ++s->running;
    ++g_running;
    loop(*s, h);
    --s->running;
    --g_running;
    tell(*s, s->turn);
    {
        std::lock_guard l(handleMutex);
        handle = nullptr;
    }
    sqlite3_close_v2(h);
}

void WalCheckpointer::Impl::loop(WalState &s, sqlite3 *h) {
    int looked = 0;       // frames in the log at the last look
    int startedOver = -1; // its frames when it was made ready to start over
    auto lastLook = Clock::now() - kIdleLook;
    bool atRest = false;  // the last look found the log copied back and its file within kWalSizeLimit
    bool refused = false; // the last look found another connection checkpointing
    auto heldSince = Clock::time_point::max(); // since when a reader keeps the log
    for (;;) {
        {
            std::unique_lock l(s.m);
            if (refused) s.work.wait_until(l, lastLook + kRefusedLook, [&] { return stopping.load(); });
            const bool hurry = pressed(s);
            const auto next = lastLook + (hurry ? Clock::duration(kHurryLook) : atRest ? kIdleLook : kBusyLook);
            s.work.wait_until(l, next, [&] {
                if (stopping || s.asked) return true;
                if (hurry) return false;
                const int f = s.frames.load();
                return pressed(s) || (f >= looked ? f - looked : f) >= kCheckpointFrames;
            });
            s.asked = false;
        }
        if (stopping) return;

        const long long seen = s.commits.load();
        int logFrames = 0, copied = 0;
        const int rc = sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
        lastLook = Clock::now();
        ++g_checkpoints;
        if (stopping) return;
        refused = rc != SQLITE_OK; // another connection's checkpoint runs
        if (refused) {
            atRest = false;
            continue;
        }
        looked = logFrames;
        // A log made ready to start over holds nothing the next writer keeps:
        // it writes from the start again.
        if (logFrames != startedOver) startedOver = -1;
        if (s.commits.load() == seen) s.frames = startedOver >= 0 ? 0 : logFrames;
        const bool allCopied = copied >= logFrames;
        qint64 size = walFileSize(h);
        // Only when no commit came since the passive checkpoint: then the
        // next one has nothing to copy while it holds the write lock, which
        // it takes only when it is free, and gives up at once on a reader
        // still in the log.
        if (allCopied && s.commits.load() == seen) {
            if (pressed(s)) {
                // Writers wait: no reader is left in the log, so the next
                // writer starts it over, in the file as it is.
                const auto t0 = Clock::now();
                if (sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr) == SQLITE_OK) {
                    ++g_restarts;
                    startedOver = logFrames;
                    s.frames = 0;
                }
                raiseTo(g_longestRestartUs, duration_cast<microseconds>(Clock::now() - t0).count());
            } else if (size > kWalSizeLimit && lastLook - at(s.lastCommit) >= kQuietAfter) {
                // Nobody writes: the space goes back.
                const auto t0 = Clock::now();
                if (sqlite3_wal_checkpoint_v2(h, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK) {
                    ++g_truncations;
                    startedOver = -1;
                    looked = 0;
                    s.frames = 0;
                    size = 0;
                }
                raiseTo(g_longestCutUs, duration_cast<microseconds>(Clock::now() - t0).count());
            }
        }
        // Writers wait only for what the checkpointer can do, not for a reader
        // that may hold the log for long.
        if (allCopied) {
            heldSince = Clock::time_point::max();
            s.held = false;
        } else if (s.frames.load() < s.pressureFrames.load()) {
            heldSince = Clock::time_point::max();
        } else if (heldSince == Clock::time_point::max()) {
            heldSince = lastLook;
        } else if (lastLook - heldSince >= kHeldAfter) {
            s.held = true;
        }
        atRest = allCopied && size <= kWalSizeLimit;
        tell(s, s.turn);
    }
}

WalCheckpointer::WalCheckpointer(const QString &file) : d_(std::make_unique<Impl>()) {
    d_->file = QFile::encodeName(file);
    d_->thread = std::thread([d = d_.get()] { d->run(); });
}

WalCheckpointer::~WalCheckpointer() {
    d_->stopping = true;
    {
        std::lock_guard l(d_->handleMutex);
        if (d_->handle) sqlite3_interrupt(d_->handle);
        if (d_->state) tell(*d_->state, d_->state->work);
    }
    d_->thread.join();
}

void checkpointSoon(const QSqlDatabase &db) {
    WalState *s = stateOf(sqliteHandle(db), false);
    if (!s) return;
    {
        std::lock_guard l(s->m);
        s->asked = true;
    }
    s->work.notify_all();
}

void beforeStatement(sqlite3_stmt *statement) {
    t_firstWait = Clock::time_point();
    sqlite3 *db = statement ? sqlite3_db_handle(statement) : nullptr;
    // A statement that only reads, or one inside a transaction that holds
    // the log already, would only keep the checkpointer waiting.
    if (!db || sqlite3_stmt_readonly(statement) || sqlite3_txn_state(db, nullptr) != SQLITE_TXN_NONE) return;
    if (WalState *s = stateOf(db, false)) park(*s);
}

bool waitForCheckpointer(sqlite3 *db) {
    WalState *s = stateOf(db, false);
    return s && park(*s);
}

void waitForCommit(sqlite3 *db, std::chrono::microseconds most) {
    WalState *s = stateOf(db, false);
    if (!s) {
        std::this_thread::sleep_for(most);
        return;
    }
    std::unique_lock l(s->m);
    s->turn.wait_for(l, most);
}

WalFigures walFigures() {
    WalFigures f;
    f.checkpoints = g_checkpoints.load();
    f.restarts = g_restarts.load();
    f.truncations = g_truncations.load();
    f.writerWaits = g_writerWaits.load();
    f.longestWriterWait = microseconds(g_longestWaitUs.load());
    f.longestRestart = microseconds(g_longestRestartUs.load());
    f.longestCut = microseconds(g_longestCutUs.load());
    f.running = g_running.load();
    return f;
}

void resetWalFigures() {
    g_checkpoints = 0;
    g_restarts = 0;
    g_truncations = 0;
    g_writerWaits = 0;
    g_longestWaitUs = 0;
    g_longestRestartUs = 0;
    g_longestCutUs = 0;
}

} // namespace db
