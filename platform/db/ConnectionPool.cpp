#include "platform/db/ConnectionPool.h"

#include "platform/Exception.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/Connection.h"
#include "platform/db/StatementCache.h"
#include "platform/db/WalCheckpointer.h"
#include "platform/os/Cpus.h"

#include <QCryptographicHash>
#include <QHash>
#include <QSqlDriver>
#include <QThread>
#include <QThreadStorage>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace db {

namespace {

// From the CPUs the process may run on: a server confined to a few cores
// keeps no more connections open than it can keep busy.
// Three per CPU: two for the workers that run short calls (two per CPU), one
// for the long-running share (a third of the pool), so a short call never
// waits for a connection a long one holds.
int defaultMax() { return std::max(6, 3 * os::usableCpus()); }

std::atomic<int> g_max{defaultMax()};
// How long a thread waits for a free connection.
constexpr std::chrono::seconds kWait{30};
std::atomic<unsigned> g_serial{0};

const QString kPrefix = QStringLiteral("kesta-pool#");

// Threads waiting for a connection are served in the order they came: a
// thread that runs on (a worker that asks again at once) would otherwise take
// every connection given back before a waiting one is even woken.
struct Waiter {
    std::condition_variable turn;
};

struct Pool {
    std::mutex mutex;
    std::vector<QSqlDatabase> idle;
    int open = 0; // taken and free
    std::deque<Waiter *> waiters;
    // Under mutex: wakes the first waiter when there is something for it.
    void wakeFirst() {
        if (!waiters.empty() && (!idle.empty() || open < g_max.load())) waiters.front()->turn.notify_one();
    }
    QString sqliteFile; // empty: not SQLite
    // Started with the first connection of a SQLite database, ended with its
    // last one; one at a time, so starting and stopping take turns.
    std::mutex checkpointerMutex;
    std::unique_ptr<WalCheckpointer> checkpointer;
};

std::mutex g_poolsMutex;
QHash<QByteArray, std::shared_ptr<Pool>> &pools() {
    static auto *p = new QHash<QByteArray, std::shared_ptr<Pool>>; // outlives every thread
    return *p;
}

// Set as the process exits: no checkpointer starts any more.
std::atomic<bool> g_exiting{false};

void stopCheckpointers();

// Brings the checkpointer in line with the connections open: called after
// every change of their number, outside the pool's mutex (ending the
// checkpointer waits for its thread).
void settleCheckpointer(Pool &p) {
    std::lock_guard c(p.checkpointerMutex);
    int open;
    QString file;
    {
        std::lock_guard g(p.mutex);
        open = p.open;
        file = p.sqliteFile;
    }
    if (file.isEmpty()) return;
    if (open > 0 && !p.checkpointer && !g_exiting) {
        // The pools outlive the program's objects: the threads end with the
        // program, before the libraries they use are torn down.
        static const bool once = std::atexit(&stopCheckpointers) == 0;
        (void)once;
        p.checkpointer = std::make_unique<WalCheckpointer>(file);
    }
    if (open == 0 || g_exiting) p.checkpointer.reset();
}

void stopCheckpointers() {
    g_exiting = true;
    std::vector<std::shared_ptr<Pool>> all;
    {
        std::lock_guard l(g_poolsMutex);
        for (const auto &p : std::as_const(pools())) all.push_back(p);
    }
    for (const auto &p : all) settleCheckpointer(*p);
}

// What tells one database from another: the provider and where it is, and who
// logs in. Hashed, so the password is not kept in the clear a second time.
QByteArray keyOf(const ConnectionSettings &s) {
    const QString file = Connection::sqliteFile(s);
    const QString where =
        !file.isEmpty() ? QStringLiteral("sqlite\n") + file
                        : s.provider.trimmed().toLower() + QLatin1Char('\n') + Connection::sqlServerConnectString(s);
    // A thread asks for the same database call after call: the last answer is
    // kept, for a file only (the other text holds the password).
    if (file.isEmpty()) return QCryptographicHash::hash(where.toUtf8(), QCryptographicHash::Sha256);
    thread_local QString lastWhere;
    thread_local QByteArray lastKey;
    if (where != lastWhere || lastKey.isEmpty()) {
        lastKey = QCryptographicHash::hash(where.toUtf8(), QCryptographicHash::Sha256);
        lastWhere = where;
    }
    return lastKey;
}

std::shared_ptr<Pool> poolOf(const QByteArray &key) {
    std::lock_guard l(g_poolsMutex);
    auto &p = pools()[key];
    if (!p) p = std::make_shared<Pool>();
    return p;
}

// A connection leaves a thread without thread affinity, so the next thread may
// take it over; Qt Sql refuses a connection that belongs to another thread.
void detach(QSqlDatabase &db) {
    if (QSqlDriver *d = db.driver()) d->moveToThread(nullptr);
}
void adopt(QSqlDatabase &db) {
    if (QSqlDriver *d = db.driver()) d->moveToThread(QThread::currentThread());
}

void closeOne(QSqlDatabase &db) {
    dropCached(db); // Qt cannot close a connection whose statements live on
    forgetConnection(db);
    const QString name = db.connectionName();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

struct Lease {
    QByteArray key;
    std::shared_ptr<Pool> pool;
    QSqlDatabase db;
};

void drop(Lease &l);

void putBack(Lease &l) {
    // A client's statement must not leave anything behind for the next user.
    if (!readyForReuse(l.db)) {
        drop(l);
        return;
    }
    detach(l.db);
    std::lock_guard g(l.pool->mutex);
    l.pool->idle.push_back(std::move(l.db));
    l.pool->wakeFirst();
}

// Drops a connection for good (broken, or its thread ends).
void drop(Lease &l) {
    closeOne(l.db);
    {
        std::lock_guard g(l.pool->mutex);
        --l.pool->open;
        l.pool->wakeFirst();
    }
    settleCheckpointer(*l.pool);
}

struct ThreadLeases {
    std::vector<Lease> leases;
    // Qt runs this as the thread finishes, on that thread: its connections are
    // closed there, as Qt Sql requires.
    ~ThreadLeases() {
        for (Lease &l : leases) drop(l);
    }
};

QThreadStorage<ThreadLeases *> &storage() {
    static auto *s = new QThreadStorage<ThreadLeases *>;
    return *s;
}

ThreadLeases *threadLeases(bool create) {
    QThreadStorage<ThreadLeases *> &s = storage();
    if (!s.hasLocalData()) {
        if (!create) return nullptr;
        s.setLocalData(new ThreadLeases);
    }
    return s.localData();
}

} // namespace

QString ConnectionPool::namePrefix() { return kPrefix; }

int ConnectionPool::maxPerDatabase() { return g_max.load(); }

void ConnectionPool::setMaxPerDatabase(int n) { g_max = n > 0 ? n : defaultMax(); }

QSqlDatabase ConnectionPool::lease(const ConnectionSettings &s, int loginTimeout) {
    const QByteArray key = keyOf(s);
    ThreadLeases *mine = threadLeases(true);
    for (auto it = mine->leases.begin(); it != mine->leases.end(); ++it) {
        if (it->key != key) continue;
        if (it->db.isOpen()) return it->db;
        drop(*it);
        mine->leases.erase(it);
        break;
    }

    std::shared_ptr<Pool> pool = poolOf(key);
    std::unique_lock l(pool->mutex);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    Waiter me;
    bool queued = false;
    // Leaves the line once served (or given up); the next one may be served too.
    const auto leaveLine = [&] {
        if (!queued) return;
        std::erase(pool->waiters, &me);
        queued = false;
        pool->wakeFirst();
    };
    for (;;) {
        const bool myTurn = queued ? pool->waiters.front() == &me : pool->waiters.empty();
        if (myTurn && !pool->idle.empty()) {
            leaveLine();
            QSqlDatabase db = std::move(pool->idle.back());
            pool->idle.pop_back();
            l.unlock();
            adopt(db);
            Lease lease{key, pool, db};
            if (!db.isOpen()) { // closed under us: open a fresh one in its place
                drop(lease);
                l.lock();
                continue;
            }
            mine->leases.push_back(std::move(lease));
            return db;
        }
        if (myTurn && pool->open < g_max.load()) {
            leaveLine();
            ++pool->open;
            l.unlock();
            try {
                QSqlDatabase db = Connection::openNew(kPrefix + QString::number(++g_serial), s, loginTimeout);
                secureConnection(db);
                mine->leases.push_back(Lease{key, pool, db});
                if (sqliteHandle(db)) {
                    {
                        std::lock_guard g(pool->mutex);
                        pool->sqliteFile = Connection::sqliteFile(s);
                    }
                    settleCheckpointer(*pool);
                }
                return db;
            } catch (...) {
                {
                    std::lock_guard g(pool->mutex);
                    --pool->open;
                    pool->wakeFirst();
                }
                settleCheckpointer(*pool);
                throw;
            }
        }
        if (!queued) {
            pool->waiters.push_back(&me);
            queued = true;
        }
        if (me.turn.wait_until(l, deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline &&
            !(pool->waiters.front() == &me && (!pool->idle.empty() || pool->open < g_max.load()))) {
            leaveLine();
            throw kesta::DatabaseError(
                QStringLiteral("No database connection came free in time: all %1 are in use").arg(pool->open));
        }
    }
}

void ConnectionPool::giveBack(const ConnectionSettings &s) {
    ThreadLeases *mine = threadLeases(false);
    if (!mine) return;
    const QByteArray key = keyOf(s);
    for (auto it = mine->leases.begin(); it != mine->leases.end(); ++it) {
        if (it->key != key) continue;
        putBack(*it);
        mine->leases.erase(it);
        return;
    }
}

void ConnectionPool::releaseThread() {
    ThreadLeases *mine = threadLeases(false);
    if (!mine) return;
    for (Lease &l : mine->leases) putBack(l);
    mine->leases.clear();
}

int ConnectionPool::openCount() {
    std::lock_guard l(g_poolsMutex);
    int n = 0;
    for (const auto &p : std::as_const(pools())) {
        std::lock_guard g(p->mutex);
        n += p->open;
    }
    return n;
}

void ConnectionPool::closeIdle() {
    std::vector<std::shared_ptr<Pool>> all;
    {
        std::lock_guard l(g_poolsMutex);
        for (const auto &p : std::as_const(pools())) all.push_back(p);
    }
    for (const auto &p : all) {
        std::vector<QSqlDatabase> idle;
        {
            std::lock_guard g(p->mutex);
            idle.swap(p->idle);
            p->open -= int(idle.size());
        }
        for (QSqlDatabase &db : idle) {
            adopt(db);
            closeOne(db);
        }
        {
            std::lock_guard g(p->mutex);
            p->wakeFirst();
        }
        settleCheckpointer(*p);
    }
}

} // namespace db
