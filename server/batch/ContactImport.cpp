#include "server/batch/ContactImport.h"

#include "platform/Exception.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/db/TextScan.h"
#include "platform/text/LocaleText.h"
#include "platform/text/Pinyin.h"

#include <QDateTime>

#include <algorithm>
#include <vector>

namespace norvex::batch {

namespace {

const QString kInsertContact = QStringLiteral(
    "insert into coustinfo (SGroup,pid, sName, Company, Dept, Zhiwu, Zhuyin,sfz,  sAddress,  Phone,Shouji, "
    "Fax,  Otherphone,  Otherphone2, QQ, Email,Web, memo,pinyin,credate,creuser) "
    "values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ");

QString cell(const QStringList &cells, int column) {
    return column < cells.size() ? cells.at(column) : QString();
}

// NOCASE and LIKE fold the ASCII letters only.
QString folded(const QString &s) {
    const auto upper = [](QChar c) { return c >= u'A' && c <= u'Z'; };
    const qsizetype first = std::find_if(s.cbegin(), s.cend(), upper) - s.cbegin();
    if (first == s.size()) return s;   // shared, not copied
    QString f = s;
    for (QChar *c = f.data() + first, *end = f.data() + f.size(); c != end; ++c)
        if (upper(*c)) *c = QChar(c->unicode() + 32);
    return f;
}

// Whether the UTF-8 text SQLite compares is this string exactly: a NUL ends
// NOCASE's comparison early, and a lone surrogate is replaced when bound.
bool comparesAsIs(const QString &s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c.isNull()) return false;
        if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate()) return false;
    }
    return true;
}

} // namespace

ContactIndex::ContactIndex(db::Connection &connection)
    : connection_(connection), usable_(connection.settings().provider == db::kProviderSqlite) {}

void ContactIndex::load() {
    names_.clear();
    numbers_.clear();
    namesComplete_ = true;
    // Each part reads one column's index alone, never the table.
    QString sql = QStringLiteral("select 0,sName from coustinfo where sName is not null");
    for (const char *column : {"Phone", "Shouji", "Fax", "Otherphone", "Otherphone2"})
        sql += QStringLiteral(" union all select 1,%1 from coustinfo where %1 is not null").arg(QLatin1String(column));
    std::vector<QString> names;
    db::scanTaggedTexts(connection_.forThisThread(), sql, [&](int tag, const QString *text) {
        // Only text equals the bound text; a blob never does, but LIKE reads it.
        if (tag == 0) {
            if (text)
                names.push_back(folded(*text));
            else
                namesComplete_ = false;
        } else if (text) {
            numbers_.insert(folded(*text));
        }
    });
    std::sort(names.begin(), names.end());
    for (const QString &n : names) {
        auto it = names_.end();
        if (!names_.empty() && std::prev(it)->first == n)
            ++std::prev(it)->second;
        else
            names_.emplace_hint(it, n, 1);
    }
    loaded_ = true;
}

bool ContactIndex::ready(RowContext &context) {
    if (!usable_) return false;
    if (inRow_ && checkedInRow_) return true;
    try {
        // Changes only when another connection committed: then read again.
        QSqlQuery &v = context.readPrepared({QStringLiteral("PRAGMA data_version"), {}});
        const qint64 version = v.next() ? v.value(0).toLongLong() : -1;
        v.finish();
        if (!loaded_ || version != version_) {
            load();
            version_ = version;
        }
        checkedInRow_ = true;
        return true;
    } catch (const std::exception &) {
        // The database answers instead, and reports its own error.
        usable_ = false;
        return false;
    }
}

std::optional<bool> ContactIndex::sameName(RowContext &context, const QString &name, qint64 &count) {
    // LIKE refuses very long patterns; the database reports that itself.
    if (name.isEmpty() || name.size() > 10000 || name.contains(u'%') || name.contains(u'_') || !comparesAsIs(name)) return std::nullopt;
    if (!ready(context) || !namesComplete_) return std::nullopt;
    const QString key = folded(name);
    auto it = names_.lower_bound(key);
    if (it == names_.end() || it->first != key) return false;
    count = 0;
    for (; it != names_.end() && it->first.startsWith(key); ++it) count += it->second;
    return true;
}

std::optional<bool> ContactIndex::anyNumber(RowContext &context, const QStringList &numbers) {
    for (const QString &n : numbers)
        if (!comparesAsIs(n)) return std::nullopt;
    if (!ready(context)) return std::nullopt;
    for (const QString &n : numbers)
        if (numbers_.contains(folded(n))) return true;
    return false;
}

void ContactIndex::added(const QString &name, const QStringList &numbers) {
    if (!loaded_) return;
    // A null string is bound as NULL, which no comparison matches.
    if (!name.isNull()) {
        if (comparesAsIs(name))
            ++names_[folded(name)];
        else
            loaded_ = false;   // read again as stored
    }
    for (const QString &n : numbers) {
        if (n.isNull()) continue;
        if (comparesAsIs(n))
            numbers_.insert(folded(n));
        else
            loaded_ = false;
    }
}

ContactImportSteps::ContactImportSteps(RowContext &context, Log writeLog, ContactIndex *index)
    : context_(context), log_(std::move(writeLog)), index_(index) {}

bool ContactImportSteps::FindSameName(const QString &column, const QString &name, QString &suffix) {
    // The column is a name in the statement, never a value: only the name column.
    Q_ASSERT(column.compare(QLatin1String("sname"), Qt::CaseInsensitive) == 0);
    const QString col = QStringLiteral("sname");
    Q_UNUSED(column);
    if (index_) {
        qint64 n = 0;
        if (const std::optional<bool> found = index_->sameName(context_, name, n)) {
            if (*found) suffix = QStringLiteral("_00") + QString::number(n);
            return *found;
        }
    }
    try {
        if (!context_.readPrepared({QStringLiteral("Select id from coustinfo where ") + col + QStringLiteral(" =?"), {name}})
                 .next())
            return false;
        QSqlQuery &like = context_.readPrepared(
            {QStringLiteral("Select count(id) from coustinfo where ") + col + QStringLiteral(" like ?"),
             {name + u'%'}});
        const qint64 n = like.next() ? like.value(0).toLongLong() : 0;
        suffix = QStringLiteral("_00") + QString::number(n);
        return true;
    } catch (const std::exception &e) {
        log_(kContactLogSameName + kesta::messageOf(e));
        return false;
    }
}

void ContactImportSteps::LookupGroup(const QString &groupName, QString &parentId, QString &groupId) {
    try {
        QSqlQuery &q = context_.readPrepared({QStringLiteral("select id,pid from  coustgroup where groupname=?"), {groupName}});
        if (q.next()) {
            groupId = q.value(0).toString();
            parentId = q.value(1).toString();
            return;
        }
    } catch (const std::exception &e) {
        log_(kContactLogGroup + kesta::messageOf(e));
    }
    groupId = QStringLiteral("6");
    parentId = QStringLiteral("0");
}

bool ContactImportSteps::HasDuplicatePhone(const QString &mobile, const QString &phone, const QString &fax,
                                           const QString &other, const QString &other2) {
    // Every stored number column against every sheet number; a number given
    // twice is looked up once.
    QVariantList numbers;
    for (const QString *p : {&mobile, &phone, &fax, &other, &other2}) {
        const QString v = p->isEmpty() ? kEmptyNumberPlaceholder : *p;
        if (!numbers.contains(v)) numbers << v;
    }
    if (index_) {
        QStringList texts;
        for (const QVariant &n : std::as_const(numbers)) texts << n.toString();
        if (const std::optional<bool> found = index_->anyNumber(context_, texts)) return *found;
    }
    // One equality per column and number, as first written: the database
    // answers each from the column's index (an IN list here would scan).
    QString sql = QStringLiteral("select id from coustinfo where ");
    QVariantList values;
    for (const char *column : {"phone", "shouji", "fax", "Otherphone", "Otherphone2"}) {
        for (const QVariant &number : std::as_const(numbers)) {
            if (!values.isEmpty()) sql += QStringLiteral(" or ");
            sql += u'(' + QLatin1String(column) + QStringLiteral("=?)");
            values << number;
        }
    }
    try {
        return context_.readPrepared({sql, values}).next();
    } catch (const std::exception &e) {
        log_(kContactLogDuplicate + kesta::messageOf(e));
        return false;
    }
}

bool ContactImportSteps::InsertContact(const QString &groupId, const QString &parentId, const QString &name,
                                       const QStringList &values, const QString &agent) {
    QVariantList v{groupId, parentId, name};
    for (int c = 0; c <= ContactLastStored - ContactFirstStored; ++c) v << cell(values, c);
    v << text::pinyinInitials(name) << text::dateTimeText(QDateTime::currentDateTime()) << agent;
    try {
        context_.write({kInsertContact, v});
        if (index_)
            index_->added(name, {cell(values, ContactPhone - ContactFirstStored), cell(values, ContactMobile - ContactFirstStored),
                                 cell(values, ContactFax - ContactFirstStored),
                                 cell(values, ContactOtherPhone - ContactFirstStored),
                                 cell(values, ContactOtherPhone2 - ContactFirstStored)});
        return true;
    } catch (const std::exception &e) {
        log_(kContactLogInsert + kesta::messageOf(e));
        return false;
    }
}

bool ContactImportSteps::importRow(const QStringList &cells, const QString &agent, const ContactOptions &options) {
    struct RowScope {
        ContactIndex *index;
        explicit RowScope(ContactIndex *i) : index(i) { if (index) index->beginRow(); }
        ~RowScope() { if (index) index->endRow(); }
    } scope(index_);
    if (cell(cells, ContactGroup).isEmpty()) return false;
    QString name = trimControl(cell(cells, ContactName));
    QString suffix;
    if (FindSameName(QStringLiteral("sname"), name, suffix)) {
        if (!options.importSameNames) return false;
        name += suffix;
    }
    QString groupId, parentId;
    LookupGroup(trimControl(cell(cells, ContactGroup)), parentId, groupId);
    if (HasDuplicatePhone(trimControl(cell(cells, ContactMobile)), trimControl(cell(cells, ContactPhone)),
                          trimControl(cell(cells, ContactFax)), trimControl(cell(cells, ContactOtherPhone)),
                          trimControl(cell(cells, ContactOtherPhone2)))
        && !options.importDuplicates)
        return false;
    QStringList stored;
    for (int c = ContactFirstStored; c <= ContactLastStored; ++c) stored << trimControl(cell(cells, c));
    return InsertContact(groupId, parentId, name, stored, agent);
}

void ensureContactIndexes(db::Connection &connection) {
    if (connection.settings().provider != db::kProviderSqlite) return;
    for (const char *sql : {
             "CREATE INDEX IF NOT EXISTS ix_coustinfo_sname ON coustinfo (sName)",
             "CREATE INDEX IF NOT EXISTS ix_coustinfo_phone ON coustinfo (Phone)",
             "CREATE INDEX IF NOT EXISTS ix_coustinfo_shouji ON coustinfo (Shouji)",
             "CREATE INDEX IF NOT EXISTS ix_coustinfo_fax ON coustinfo (Fax)",
             "CREATE INDEX IF NOT EXISTS ix_coustinfo_otherphone ON coustinfo (Otherphone)",
             "CREATE INDEX IF NOT EXISTS ix_coustinfo_otherphone2 ON coustinfo (Otherphone2)",
         })
        db::exec(connection, QString::fromLatin1(sql));
}

} // namespace norvex::batch

namespace norvex::batch {

ContactRunSetup::ContactRunSetup(db::Connection &connection) : connection_(connection) {
    ensureContactIndexes(connection);
    if (connection.settings().provider != db::kProviderSqlite) return;
    QSqlQuery q = db::exec(connection, QStringLiteral("PRAGMA cache_size"));
    if (!q.next()) return;
    cacheSize_ = q.value(0).toString();
    // 64 MiB at most, taken only as pages are read.
    db::exec(connection, QStringLiteral("PRAGMA cache_size=-65536"));
}

ContactRunSetup::~ContactRunSetup() {
    if (cacheSize_.isEmpty()) return;
    try {
        bool ok = false;
        const int pages = cacheSize_.toInt(&ok);
        if (ok) db::exec(connection_, QStringLiteral("PRAGMA cache_size=%1").arg(pages));
    } catch (const std::exception &) {
        // The connection went meanwhile; the next one starts with the default.
    }
}

} // namespace norvex::batch
