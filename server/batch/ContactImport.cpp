#include "server/batch/ContactImport.h"

#include "platform/Exception.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/text/Pinyin.h"

#include <QDateTime>
#include <QRegularExpression>

namespace norvex::batch {

namespace {

const QString kInsertContact = QStringLiteral(
    "insert into main.coustinfo (SGroup,pid, sName, Company, Dept, Zhiwu, Zhuyin,sfz,  sAddress,  Phone,Shouji, "
    "Fax,  Otherphone,  Otherphone2, QQ, Email,Web, memo,pinyin,credate,creuser) "
    "values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ");

// The count of names that begin with `name`, answered from the column's
// index: the LIKE of the pool's connections is our own (ClientFunctions.h),
// which SQLite's planner does not narrow to a range by itself, so the range
// the prefix spans is given too. The column compares without case, ASCII
// letters only, as LIKE does; the range's end is the prefix with its last
// character folded and one higher.
Statement prefixCount(const QString &col, const QString &name) {
    const QString head = QStringLiteral("Select count(id) from main.coustinfo where ") + col;
    QString prefix = name.left(name.indexOf(QRegularExpression(QStringLiteral("[%_]"))));
    QList<uint> end = prefix.toUcs4();
    for (uint &c : end)
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (end.isEmpty()) return {head + QStringLiteral(" like ?"), {name + u'%'}};
    uint &last = end.last();
    last = last == 0xD7FF ? 0xE000 : last + 1;
    if (last > 0x10FFFF)
        return {head + QStringLiteral(" >= ? and ") + col + QStringLiteral(" like ?"), {prefix, name + u'%'}};
    return {head + QStringLiteral(" >= ? and ") + col + QStringLiteral(" < ? and ") + col + QStringLiteral(" like ?"),
            {prefix, QString::fromUcs4(reinterpret_cast<const char32_t *>(end.constData()), end.size()), name + u'%'}};
}

QString cell(const QStringList &cells, int column) { return column < cells.size() ? cells.at(column) : QString(); }

} // namespace

ContactImportSteps::ContactImportSteps(RowContext &context, Log writeLog)
    : context_(context), log_(std::move(writeLog)) {}

bool ContactImportSteps::FindSameName(const QString &column, const QString &name, QString &suffix) {
    // The column is a name in the statement, never a value: only the name column.
    Q_ASSERT(column.compare(QLatin1String("sname"), Qt::CaseInsensitive) == 0);
    const QString col = QStringLiteral("sname");
    Q_UNUSED(column);
    try {
        if (!context_
                 .readPrepared(
                     {QStringLiteral("Select id from main.coustinfo where ") + col + QStringLiteral(" =?"), {name}})
                 .next())
            return false;
        QSqlQuery &like = context_.readPrepared(prefixCount(col, name));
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
        QSqlQuery &q = context_.readPrepared(
            {QStringLiteral("select id,pid from  main.coustgroup where groupname=?"), {groupName}});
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
    // One equality per column and number, as first written: the database
    // answers each from the column's index (an IN list here would scan).
    QString sql = QStringLiteral("select id from main.coustinfo where ");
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
    v << text::pinyinInitials(name) << context_.dateTimeValue(QDateTime::currentDateTime()) << agent;
    try {
        context_.write({kInsertContact, v});
        return true;
    } catch (const std::exception &e) {
        log_(kContactLogInsert + kesta::messageOf(e));
        return false;
    }
}

bool ContactImportSteps::importRow(const QStringList &cells, const QString &agent, const ContactOptions &options) {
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
                          trimControl(cell(cells, ContactOtherPhone2))) &&
        !options.importDuplicates)
        return false;
    QStringList stored;
    for (int c = ContactFirstStored; c <= ContactLastStored; ++c) stored << trimControl(cell(cells, c));
    return InsertContact(groupId, parentId, name, stored, agent);
}

void ensureContactIndexes(db::Connection &connection) {
    if (connection.settings().provider != db::kProviderSqlite) return;
    for (const char *sql : {
             "CREATE INDEX IF NOT EXISTS main.ix_coustinfo_sname ON coustinfo (sName)",
             "CREATE INDEX IF NOT EXISTS main.ix_coustinfo_phone ON coustinfo (Phone)",
             "CREATE INDEX IF NOT EXISTS main.ix_coustinfo_shouji ON coustinfo (Shouji)",
             "CREATE INDEX IF NOT EXISTS main.ix_coustinfo_fax ON coustinfo (Fax)",
             "CREATE INDEX IF NOT EXISTS main.ix_coustinfo_otherphone ON coustinfo (Otherphone)",
             "CREATE INDEX IF NOT EXISTS main.ix_coustinfo_otherphone2 ON coustinfo (Otherphone2)",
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
