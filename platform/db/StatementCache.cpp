#include "platform/db/StatementCache.h"

#include "platform/Exception.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Query.h"
#include "platform/db/SqliteHandle.h"

#include <QHash>
#include <QSqlQuery>
#include <QSqlResult>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace db {

namespace {

std::atomic<int> g_perConnection{128};

// Tables' facts kept per connection; past this many they are all derived anew.
constexpr qsizetype kMaxFacts = 256;

struct Kept;

struct Statement {
    QString sql;
    QSqlQuery query;
    std::shared_ptr<const void> fence;   // what it was checked under (statementFence)
    bool busy = false;                   // its rows are out
};

using Order = std::list<std::shared_ptr<Statement>>;   // the most recently used first

struct Kept {
    Order order;
    QHash<QString, Order::iterator> bySql;
    std::optional<QSqlQuery> schemaVersion;   // PRAGMA schema_version, prepared on first use
    qint64 factsVersion = -1;
    QHash<QString, std::shared_ptr<const void>> facts;

    void forget(const QString &sql) {
        const auto it = bySql.constFind(sql);
        if (it == bySql.cend()) return;
        order.erase(it.value());
        bySql.erase(it);
    }
};

std::mutex g_mutex;
std::unordered_map<::sqlite3 *, std::shared_ptr<Kept>> &kept() {
    static auto *m = new std::unordered_map<::sqlite3 *, std::shared_ptr<Kept>>;   // outlives every thread
    return *m;
}

// Only the pool's connections keep anything: the pool drops it before it
// closes one, and Qt cannot close a connection whose statements live on.
std::shared_ptr<Kept> keptFor(const QSqlDatabase &db) {
    ::sqlite3 *h = sqliteHandle(db);
    if (!h || !db.connectionName().startsWith(ConnectionPool::namePrefix())) return nullptr;
    std::lock_guard l(g_mutex);
    std::shared_ptr<Kept> &k = kept()[h];
    if (!k) k = std::make_shared<Kept>();
    return k;
}

::sqlite3_stmt *statementOf(const QSqlQuery &q) {
    const QSqlResult *r = q.result();
    if (!r) return nullptr;
    const QVariant v = r->handle();
    if (!v.isValid() || std::strcmp(v.typeName(), "sqlite3_stmt*") != 0) return nullptr;
    return *static_cast<::sqlite3_stmt *const *>(v.constData());
}

bool bindAndRun(QSqlQuery &q, const QVariantList &values) {
    for (const QVariant &v : values) q.addBindValue(v);
    return q.exec();
}

// Back to how it was prepared: no open read, no values, in SQLite or in Qt's
// copy of them (which the statement would otherwise keep alive).
void resetStatement(Statement &s) {
    s.query.finish();
    if (::sqlite3_stmt *st = statementOf(s.query)) {
        const int parameters = ::sqlite3_bind_parameter_count(st);
        ::sqlite3_clear_bindings(st);
        for (int i = 0; i < parameters; ++i) s.query.bindValue(i, QVariant());
    }
    s.busy = false;
}

// The rows of a kept statement hold it until the last copy of them goes.
ResultRows leased(const std::shared_ptr<Statement> &s) {
    s->busy = true;
    struct Lease {
        explicit Lease(std::shared_ptr<Statement> s) : statement(std::move(s)) {}
        ~Lease() { resetStatement(*statement); }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        const std::shared_ptr<Statement> statement;
    };
    const auto lease = std::make_shared<Lease>(s);
    return ResultRows(std::shared_ptr<QSqlQuery>(lease, &s->query));
}

kesta::Exception failure(const QSqlQuery &q) { return kesta::DatabaseError(errorText(q.lastError())); }

qint64 schemaVersion(Kept &k, const QSqlDatabase &db) {
    if (!k.schemaVersion) {
        k.schemaVersion.emplace(db);
        k.schemaVersion->setForwardOnly(true);
        if (!k.schemaVersion->prepare(QStringLiteral("PRAGMA schema_version"))) {
            k.schemaVersion.reset();
            return -1;
        }
    }
    QSqlQuery &q = *k.schemaVersion;
    const bool read = q.exec() && q.next();
    const qint64 version = read ? q.value(0).toLongLong() : -1;
    q.finish();
    if (!read) k.schemaVersion.reset();   // prepared afresh next time
    return version;
}

} // namespace

ResultRows execCached(const QSqlDatabase &db, const QString &statement, const QVariantList &values) {
    const QString sql = ownStatement(db, statement);
    const std::shared_ptr<Kept> k = keptFor(db);
    if (!k) return ResultRows(exec(db, sql, values));
    const std::shared_ptr<const void> fence = statementFence(db);
    if (const auto it = k->bySql.constFind(sql); it != k->bySql.cend()) {
        const std::shared_ptr<Statement> s = *it.value();
        if (!s->busy && s->fence == fence) {
            k->order.splice(k->order.begin(), k->order, it.value());
            if (::sqlite3_stmt *st = statementOf(s->query); st && ::sqlite3_bind_parameter_count(st) != int(values.size()))
                throw kesta::DatabaseError(QStringLiteral("Parameter count mismatch"));
            if (bindAndRun(s->query, values)) return leased(s);
            // Prepared afresh below, through the check: after a change of
            // the schema SQLite prepares a kept statement again by itself,
            // under the guard's strictest reading, which may refuse it.
            resetStatement(*s);
            k->forget(sql);
        } else if (!s->busy) {
            k->forget(sql);   // checked under another fence: the check runs again
        }
    }
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!prepareStatement(q, sql) || !bindAndRun(q, values)) throw failure(q);
    ::sqlite3_stmt *st = statementOf(q);
    if (!st || !::sqlite3_stmt_readonly(st) || k->bySql.contains(sql)) return ResultRows(std::move(q));
    const auto s = std::make_shared<Statement>(Statement{sql, std::move(q), fence, false});
    k->order.push_front(s);
    k->bySql.insert(sql, k->order.begin());
    // Past the bound the least recently used goes; one whose rows are still
    // out lives on with them and is finalized when they are dropped.
    while (k->order.size() > std::size_t(std::max(1, g_perConnection.load()))) k->forget(k->order.back()->sql);
    return leased(s);
}

std::shared_ptr<const void> schemaFacts(const QSqlDatabase &db, const QString &key,
                                        const std::function<std::shared_ptr<const void>()> &make) {
    const std::shared_ptr<Kept> k = keptFor(db);
    // Inside a transaction the schema may still be rolled back to a version
    // whose number another connection's change then takes again: nothing
    // derived there is kept.
    if (!k || !::sqlite3_get_autocommit(sqliteHandle(db))) return make();
    const qint64 version = schemaVersion(*k, db);
    if (version < 0) return make();
    if (version != k->factsVersion) {
        k->facts.clear();
        k->factsVersion = version;
    }
    if (const auto it = k->facts.constFind(key); it != k->facts.cend()) return it.value();
    std::shared_ptr<const void> facts = make();
    if (k->facts.size() >= kMaxFacts) k->facts.clear();
    k->facts.insert(key, facts);
    return facts;
}

void dropCached(const QSqlDatabase &db) {
    ::sqlite3 *h = sqliteHandle(db);
    if (!h) return;
    std::shared_ptr<Kept> gone;
    {
        std::lock_guard l(g_mutex);
        const auto it = kept().find(h);
        if (it == kept().end()) return;
        gone = std::move(it->second);
        kept().erase(it);
    }
    // Statements whose rows are out are finalized with them; the rest now.
}

int cachedStatementsPerConnection() { return g_perConnection.load(); }

void setCachedStatementsPerConnection(int n) { g_perConnection = n > 0 ? n : 128; }

} // namespace db
