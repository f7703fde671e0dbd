#pragma once
// The row steps of the contact import: the same-name rule, the group lookup,
// the duplicate-number rule and the insert, each a statement of its own with
// its values bound. Kept apart from the window so the rules can be tested and
// timed without one.
//
// The lookups use the indexes on the name and the five number columns: the
// prefix count is a LIKE the database answers from the name index, and the
// duplicate test compares each stored column with each of the row's distinct
// numbers, every comparison answered from that column's index.
#include "server/batch/BatchToolDialog.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace norvex::batch {

// The sheet's columns (preview columns) the import reads.
enum ContactColumn {
    ContactName = 0,
    ContactGroup = 1,
    ContactFirstStored = 2, // Company; columns 2 to 16 go to the table in order
    ContactPhone = 8,
    ContactMobile = 9,
    ContactFax = 10,
    ContactOtherPhone = 11,
    ContactOtherPhone2 = 12,
    ContactLastStored = 16, // memo
};

inline const QString kContactLogSameName = QStringLiteral("导入名片，查询相同名称出错：");
inline const QString kContactLogGroup = QStringLiteral("导入名片，查询分组出错：");
inline const QString kContactLogDuplicate = QStringLiteral("导入名称，查询重复电话：");
inline const QString kContactLogInsert = QStringLiteral("导入联系人写入出错:");
inline const QString kContactLogRun = QStringLiteral("批量导入联系人异常：详细信息--");

// Stands for an empty number in the duplicate test, so that an empty cell
// matches no stored empty number.
inline const QString kEmptyNumberPlaceholder = QStringLiteral("NU::");

struct ContactOptions {
    bool importSameNames = false;  // CheckBox3 "导入姓名相同的联系人"
    bool importDuplicates = false; // CheckBox2 "导入电话号码重复的联系人"
};

class ContactImportSteps {
public:
    using Log = std::function<void(const QString &)>;
    ContactImportSteps(RowContext &context, Log writeLog);

    // True when a contact of that name exists; suffix is then "_00" followed by
    // the number of contacts whose name begins with it.
    bool FindSameName(const QString &column, const QString &name, QString &suffix);
    // Always fills both; "0" and "6" when the group is unknown or the query fails.
    void LookupGroup(const QString &groupName, QString &parentId, QString &groupId);
    // The numbers in the order mobile, phone, fax, other phone, other phone 2.
    bool HasDuplicatePhone(const QString &mobile, const QString &phone, const QString &fax, const QString &other,
                           const QString &other2);
    // values: preview columns 2 to 16, trimmed. True when the row was stored.
    bool InsertContact(const QString &groupId, const QString &parentId, const QString &name, const QStringList &values,
                       const QString &agent);

    // One row of the run (the sheet's cells, untrimmed): true when a contact
    // was stored. Rows without a group name, same names and duplicates that the
    // options exclude are passed over.
    bool importRow(const QStringList &cells, const QString &agent, const ContactOptions &options);

private:
    RowContext &context_;
    Log log_;
};

// The indexes the lookups rely on, made when an older database lacks them
// (SQLite only; a SQL Server schema is made outside the program).
void ensureContactIndexes(db::Connection &connection);

// For the length of an import run (SQLite only): the indexes above, and a page
// cache that holds the name and number indexes of a large table, so the
// lookups of each row do not go to the file; the cache is set back after.
class ContactRunSetup {
public:
    explicit ContactRunSetup(db::Connection &connection);
    ~ContactRunSetup();
    ContactRunSetup(const ContactRunSetup &) = delete;
    ContactRunSetup &operator=(const ContactRunSetup &) = delete;

private:
    db::Connection &connection_;
    QString cacheSize_; // as it was; empty when untouched
};

} // namespace norvex::batch
