#include "platform/db/StatementCache.h"

#include "platform/Exception.h"
#include "platform/db/ClientStatement.h"
#include "platform/db/ConnectionPool.h"
#include "platform/db/Query.h"
#include "platform/db/SqliteHandle.h"

#include <QHash>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlResult>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

namespace db {

namespace {

std::atomic<int> g_perConnection{128};

// Tables' facts kept per connection; past this many they are all derived anew.
constexpr qsizetype kMaxFacts = 256;

// A statement is prepared by Qt's driver (through prepareStatement, so a
// client's statement is checked), which owns it and finalizes it when the
// connection closes; it is bound, stepped and read here, straight in SQLite.
struct Statement {
    QString sql;
    QSqlQuery owner;                   // prepared, never run through Qt
    std::shared_ptr<const void> fence; // what it was checked under (statementFence)
    bool busy = false;                 // its rows are out
    // The columns as Qt's driver describes them, kept while what decides
    // them stays the same: the statement as prepared, the first row's types.
    QSqlRecord columns;
    int describedAt = -1; // SQLite's count of preparing it again
    QList<int> firstTypes;
};

using Order = std::list<std::shared_ptr<Statement>>; // the most recently used first

struct Kept {
    Order order;
    QHash<QString, Order::iterator> bySql;
    std::optional<QSqlQuery> schemaVersion; // PRAGMA schema_version, prepared on first use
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
    static auto *m = new std::unordered_map<::sqlite3 *, std::shared_ptr<Kept>>; // outlives every thread
    return *m;
}

// Only the pool's connections keep anything: the pool drops it before it
// closes one.
std::shared_ptr<Kept> keptFor(const QSqlDatabase &db) {
    ::sqlite3 *h = sqliteHandle(db);
    if (!h || !db.connectionName().startsWith(ConnectionPool::namePrefix())) return nullptr;
    std::lock_guard l(g_mutex);
    std::shared_ptr<Kept> &k = kept()[h];
    if (!k) k = std::make_shared<Kept>();
    return k;
}

// The values bound here as Qt's driver binds them; false for a kind this
// does not bind (the statement then runs through Qt).
bool bindable(const QVariantList &values) {
    for (const QVariant &v : values) {
        switch (v.typeId()) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::Bool:
        case QMetaType::Double:
        case QMetaType::QString:
        case QMetaType::QByteArray:
            break;
        default:
            return false;
        }
    }
    return true;
}

bool isNull(const QVariant &v) {
    if (!v.isValid() || v.isNull()) return true;
    if (v.typeId() == QMetaType::QString) return static_cast<const QString *>(v.constData())->isNull();
    if (v.typeId() == QMetaType::QByteArray) return static_cast<const QByteArray *>(v.constData())->isNull();
    return false;
}

int bind(::sqlite3_stmt *st, const QVariantList &values) {
    for (int i = 0; i < int(values.size()); ++i) {
        const QVariant &v = values.at(i);
        int rc;
        if (isNull(v)) {
            rc = ::sqlite3_bind_null(st, i + 1);
        } else {
            switch (v.typeId()) {
            case QMetaType::QByteArray: {
                const auto *b = static_cast<const QByteArray *>(v.constData());
                rc = ::sqlite3_bind_blob(st, i + 1, b->constData(), int(b->size()), SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::Int:
            case QMetaType::Bool:
                rc = ::sqlite3_bind_int(st, i + 1, v.toInt());
                break;
            case QMetaType::Double:
                rc = ::sqlite3_bind_double(st, i + 1, v.toDouble());
                break;
            case QMetaType::UInt:
            case QMetaType::LongLong:
                rc = ::sqlite3_bind_int64(st, i + 1, v.toLongLong());
                break;
            default: {
                const auto *t = static_cast<const QString *>(v.constData());
                rc = ::sqlite3_bind_text16(st, i + 1, t->utf16(), int(t->size() * 2), SQLITE_TRANSIENT);
                break;
            }
            }
        }
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// A value as Qt's driver reads it.
QVariant valueOf(::sqlite3_stmt *st, int i) {
    switch (::sqlite3_column_type(st, i)) {
    case SQLITE_BLOB: {
        const char *p = static_cast<const char *>(::sqlite3_column_blob(st, i));
        return QByteArray(p, ::sqlite3_column_bytes(st, i));
    }
    case SQLITE_INTEGER:
        return QVariant(qint64(::sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
        return ::sqlite3_column_double(st, i);
    case SQLITE_NULL:
        return QVariant(QMetaType::fromType<QString>());
    default: {
        const auto *t = static_cast<const QChar *>(::sqlite3_column_text16(st, i));
        return QString(t, ::sqlite3_column_bytes16(st, i) / qsizetype(sizeof(QChar)));
    }
    }
}

// The kind Qt's driver gives a declared column type.
QMetaType::Type kindOfDeclared(const QString &declared) {
    const QString t = declared.toLower();
    if (t == QLatin1String("integer") || t == QLatin1String("int")) return QMetaType::Int;
    if (t == QLatin1String("double") || t == QLatin1String("float") || t == QLatin1String("real") ||
        t.startsWith(QLatin1String("numeric")))
        return QMetaType::Double;
    if (t == QLatin1String("blob")) return QMetaType::QByteArray;
    if (t == QLatin1String("boolean") || t == QLatin1String("bool")) return QMetaType::Bool;
    return QMetaType::QString;
}

// The columns as Qt's driver describes them after the first step: declared
// types where there are, else the first row's (none for an empty result).
const QSqlRecord &describe(Statement &s, ::sqlite3_stmt *st, bool empty) {
    const int n = ::sqlite3_column_count(st);
    QList<int> types(n, -1);
    if (!empty)
        for (int i = 0; i < n; ++i) types[i] = ::sqlite3_column_type(st, i);
    const int prepared = ::sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (prepared == s.describedAt && types == s.firstTypes) return s.columns;
    auto text = [](const void *p) { return QString::fromUtf16(static_cast<const char16_t *>(p)); };
    QSqlRecord r;
    for (int i = 0; i < n; ++i) {
        const QString declared = text(::sqlite3_column_decltype16(st, i));
        QMetaType::Type kind = QMetaType::UnknownType;
        if (!declared.isEmpty()) {
            kind = kindOfDeclared(declared);
        } else {
            switch (types[i]) {
            case SQLITE_INTEGER:
                kind = QMetaType::Int;
                break;
            case SQLITE_FLOAT:
                kind = QMetaType::Double;
                break;
            case SQLITE_BLOB:
                kind = QMetaType::QByteArray;
                break;
            case SQLITE_TEXT:
                kind = QMetaType::QString;
                break;
            default:
                break;
            }
        }
        QSqlField f(text(::sqlite3_column_name16(st, i)).remove(QLatin1Char('"')), QMetaType(kind),
                    text(::sqlite3_column_table_name16(st, i)).remove(QLatin1Char('"')));
        f.setSqlType(types[i]);
        r.append(f);
    }
    s.columns = r;
    s.describedAt = prepared;
    s.firstTypes = types;
    return s.columns;
}

// Back to how it was prepared: no open read, no values.
void resetStatement(Statement &s) {
    if (::sqlite3_stmt *st = sqliteStatement(s.owner)) {
        ::sqlite3_reset(st);
        ::sqlite3_clear_bindings(st);
    }
    s.busy = false;
}

// The rows of one run: the first row was stepped to by the run itself, as
// Qt's driver does; the statement is reset once the rows are done (which
// ends its read of the database) and again when the rows are dropped.
class StatementRows : public RowSource {
public:
    StatementRows(std::shared_ptr<Statement> s, bool firstRow)
        : s_(std::move(s)), st_(sqliteStatement(s_->owner)), pending_(firstRow), done_(!firstRow) {}
    ~StatementRows() override { resetStatement(*s_); }
    StatementRows(const StatementRows &) = delete;
    StatementRows &operator=(const StatementRows &) = delete;

    bool next() override {
        onRow_ = false;
        if (pending_) {
            pending_ = false;
            onRow_ = true;
            return true;
        }
        if (done_) return false;
        st_ = sqliteStatement(s_->owner);
        if (st_ && ::sqlite3_step(st_) == SQLITE_ROW) {
            onRow_ = true;
            return true;
        }
        done_ = true;
        if (st_) ::sqlite3_reset(st_);
        return false;
    }
    QVariant value(int column) const override {
        if (!onRow_ || !st_ || column < 0 || column >= ::sqlite3_column_count(st_)) return {};
        return valueOf(st_, column);
    }

private:
    std::shared_ptr<Statement> s_;
    ::sqlite3_stmt *st_;
    bool pending_, done_, onRow_ = false;
};

struct Failure {
    int code;
    QString text;
};

// Binds, takes the first step and hands out the rows; on failure the
// statement is reset and the database's text given back.
std::variant<ResultRows, Failure> run(const std::shared_ptr<Statement> &s, const QSqlDatabase &db,
                                      const QVariantList &values) {
    ::sqlite3_stmt *st = sqliteStatement(s->owner);
    if (!st) return Failure{SQLITE_MISUSE, QStringLiteral("No query")};
    ::sqlite3_reset(st);
    if (::sqlite3_bind_parameter_count(st) != int(values.size()))
        return Failure{SQLITE_RANGE, QStringLiteral("Parameter count mismatch")};
    int rc = bind(st, values);
    if (rc == SQLITE_OK) rc = ::sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        // In the words Qt's driver would have given (and the fence's reason
        // for an interruption).
        const QString text = errorText(QSqlError(
            QString(), QString::fromUtf16(static_cast<const char16_t *>(::sqlite3_errmsg16(sqliteHandle(db))))));
        resetStatement(*s);
        return Failure{rc, text};
    }
    s->busy = true;
    const QSqlRecord &columns = describe(*s, st, rc == SQLITE_DONE);
    if (rc == SQLITE_DONE) ::sqlite3_reset(st);
    return ResultRows(columns, std::make_shared<StatementRows>(s, rc == SQLITE_ROW));
}

qint64 schemaVersion(Kept &k, const QSqlDatabase &db) {
    if (!k.schemaVersion) {
        k.schemaVersion.emplace(db);
        if (!k.schemaVersion->prepare(QStringLiteral("PRAGMA schema_version"))) {
            k.schemaVersion.reset();
            return -1;
        }
    }
    ::sqlite3_stmt *st = sqliteStatement(*k.schemaVersion);
    const bool read = st && ::sqlite3_step(st) == SQLITE_ROW;
    const qint64 version = read ? ::sqlite3_column_int64(st, 0) : -1;
    if (st) ::sqlite3_reset(st);
    if (!read) k.schemaVersion.reset(); // prepared afresh next time
    return version;
}

} // namespace

ResultRows execCached(const QSqlDatabase &db, const QString &statement, const QVariantList &values) {
    const QString sql = ownStatement(db, statement);
    const std::shared_ptr<Kept> k = bindable(values) ? keptFor(db) : nullptr;
    if (!k) return ResultRows(exec(db, sql, values));
    const std::shared_ptr<const void> fence = statementFence(db);
    if (const auto it = k->bySql.constFind(sql); it != k->bySql.cend()) {
        const std::shared_ptr<Statement> s = *it.value();
        if (!s->busy && s->fence == fence) {
            k->order.splice(k->order.begin(), k->order, it.value());
            auto rows = run(s, db, values);
            if (auto *r = std::get_if<ResultRows>(&rows)) return std::move(*r);
            k->forget(sql);
            // After a change of the schema SQLite prepares a kept statement
            // again by itself, under the guard's strictest reading, which may
            // refuse it; so one that failed as a preparation fails is
            // prepared afresh below, through the check. Other failures (an
            // interruption, no memory, a busy database) are the call's.
            const int code = std::get<Failure>(rows).code & 0xff;
            if (code != SQLITE_ERROR && code != SQLITE_AUTH && code != SQLITE_SCHEMA)
                throw kesta::DatabaseError(std::get<Failure>(rows).text);
        } else if (!s->busy) {
            k->forget(sql); // checked under another fence: the check runs again
        }
    }
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!prepareStatement(q, sql)) throw kesta::DatabaseError(errorText(q.lastError()));
    ::sqlite3_stmt *st = sqliteStatement(q);
    const bool keep = st && ::sqlite3_stmt_readonly(st) && !k->bySql.contains(sql);
    const auto s = std::make_shared<Statement>();
    s->sql = sql;
    s->owner = std::move(q);
    s->fence = fence;
    auto rows = run(s, db, values);
    if (auto *f = std::get_if<Failure>(&rows)) throw kesta::DatabaseError(f->text);
    if (keep) {
        k->order.push_front(s);
        k->bySql.insert(sql, k->order.begin());
        // Past the bound the least recently used goes; one whose rows are
        // still out lives on with them and is finalized when they are dropped.
        while (k->order.size() > std::size_t(std::max(1, g_perConnection.load()))) k->forget(k->order.back()->sql);
    }
    return std::move(std::get<ResultRows>(rows));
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
