#include "SqliteFixture.h"

#include "platform/Exception.h"
#include "platform/db/Query.h"
#include "platform/db/StoredProc.h"

#include <QList>
#include <QSqlField>

#include <algorithm>

using db::Connection;
using db::StoredProc;

namespace {

struct PageRequest {
    int pageSize = 10;
    int page = 1;
    QString fdName = QStringLiteral("id");
    QString from = QStringLiteral("tbmobilelist");
    QString select = QStringLiteral("id,num,city");
    QString orderBy;
    QString where;
};

// Sets the parameters in the order and with the names the data operation uses.
void setPage(StoredProc &sp, const PageRequest &r) {
    sp.paramByName(QStringLiteral("@PageSize")).value = r.pageSize;
    sp.paramByName(QStringLiteral("@PageCurrent")).value = r.page;
    sp.paramByName(QStringLiteral("@FdName")).value = r.fdName;
    sp.paramByName(QStringLiteral("@fromstr")).value = r.from;
    sp.paramByName(QStringLiteral("@selectstr")).value = r.select;
    sp.paramByName(QStringLiteral("@orderbystr")).value = r.orderBy;
    sp.paramByName(QStringLiteral("@wherestr")).value = r.where;
}

QList<int> ids(db::ResultRows &rows) {
    QList<int> out;
    while (rows.next()) out << rows.value(0).toInt();
    return out;
}

QList<int> range(int from, int to, int step = 1) {
    QList<int> out;
    for (int i = from; step > 0 ? i <= to : i >= to; i += step) out << i;
    return out;
}

} // namespace

// 23 numbers; odd ids are in city A, even ones in city B.
class DbStoredProc : public SqliteFixture {
protected:
    void SetUp() override {
        SqliteFixture::SetUp();
        c.setSettings(sqlite());
        c.open();
        for (int i = 1; i <= 23; ++i)
            db::exec(c, QStringLiteral("insert into tbmobilelist (num, city, code) values (?, ?, '010')"),
                     {QStringLiteral("13%1").arg(i, 5, 10, QLatin1Char('0')),
                      i % 2 ? QStringLiteral("A") : QStringLiteral("B")});
    }

    Connection c{QStringLiteral("sp")};
};

TEST_F(DbStoredProc, PageShowOnePages) {
    struct Case {
        const char *what;
        PageRequest request;
        QList<int> rows;
        int countRows, countPage;
        bool anyOrder = false; // no order asked: only the set of rows is fixed
    };
    const auto req = [](int size, int page) {
        PageRequest r;
        r.pageSize = size;
        r.page = page;
        return r;
    };
    PageRequest descending = req(5, 1);
    descending.orderBy = QStringLiteral("id desc");
    PageRequest cityA = req(5, 3);
    cityA.where = QStringLiteral("city='A'");
    PageRequest none = req(10, 1);
    none.where = QStringLiteral("id > 100");
    PageRequest blankOrder = req(5, 2);
    blankOrder.orderBy = QStringLiteral("  ");
    blankOrder.where = QStringLiteral("  ");
    PageRequest join = req(10, 3);
    join.from = QStringLiteral("tbmobilelist a join tbmobilelist b on b.id = a.id + 1");
    join.select = QStringLiteral("a.id, b.num");
    join.fdName = QStringLiteral("a.id");
    PageRequest unordered = req(30, 1);
    unordered.fdName = QString();
    PageRequest orOnly = req(10, 1);
    orOnly.where = QStringLiteral("id = 1 or id = 2");

    const Case cases[] = {
        {"first page", req(10, 1), range(1, 10), 23, 3},
        {"last, partial page", req(10, 3), range(21, 23), 23, 3},
        {"beyond the end", req(10, 4), {}, 23, 3},
        {"page 0 counts as the first", req(10, 0), range(1, 10), 23, 3},
        {"pages round up", req(5, 5), range(21, 23), 23, 5},
        {"one page holds all", req(23, 1), range(1, 23), 23, 1},
        {"blank where and order: every row, by the key", blankOrder, range(6, 10), 23, 5},
        {"order given", descending, range(23, 19, -1), 23, 5},
        {"condition", cityA, {21, 23}, 12, 3},
        {"condition with or", orOnly, {1, 2}, 2, 1},
        {"nothing selected", none, {}, 0, 0},
        {"join", join, {21, 22}, 22, 3},
        {"no order at all", unordered, range(1, 23), 23, 1, true},
    };
    StoredProc sp(c, QStringLiteral("PageShowOne;1"));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        setPage(sp, k.request);
        db::ResultRows &rows = sp.execute();
        QList<int> got = ids(rows);
        if (k.anyOrder) std::sort(got.begin(), got.end());
        EXPECT_EQ(got, k.rows);
        EXPECT_EQ(sp.paramByName(QStringLiteral("@CountRows")).asInteger(), k.countRows);
        EXPECT_EQ(sp.paramByName(QStringLiteral("@CountPage")).asInteger(), k.countPage);
    }
}

TEST_F(DbStoredProc, EmptyPageStillDescribesItsColumns) {
    StoredProc sp(c, QStringLiteral("PageShowOne"));
    PageRequest r;
    r.page = 9;
    setPage(sp, r);
    db::ResultRows &rows = sp.execute();
    ASSERT_EQ(rows.columnCount(), 3);
    EXPECT_EQ(rows.columns().fieldName(0), QStringLiteral("id"));
    EXPECT_EQ(rows.columns().fieldName(2), QStringLiteral("city"));
    EXPECT_EQ(rows.columns().field(0).metaType().id(), QMetaType::Int);
    EXPECT_EQ(rows.columns().field(1).metaType().id(), QMetaType::QString);
    EXPECT_FALSE(rows.next());
}

TEST_F(DbStoredProc, ParametersByName) {
    StoredProc sp(c, QStringLiteral("PageShowOne;1"));
    EXPECT_EQ(sp.params().size(), 9);
    EXPECT_EQ(&sp.paramByName(QStringLiteral("@pagesize")), &sp.paramByName(QStringLiteral("PAGESIZE")));
    EXPECT_TRUE(sp.paramByName(QStringLiteral("@CountRows")).isOutput());
    EXPECT_FALSE(sp.paramByName(QStringLiteral("@wherestr")).isOutput());

    try {
        sp.paramByName(QStringLiteral("x"));
        ADD_FAILURE() << "found";
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.className(), QStringLiteral("EDatabaseError"));
        EXPECT_EQ(e.message(), QStringLiteral("Parameter 'x' not found"));
    }

    StoredProc missing(c, QStringLiteral("NoSuchProc"));
    try {
        missing.paramByName(QStringLiteral("@PageSize"));
        ADD_FAILURE() << "found";
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Could not find stored procedure 'NoSuchProc'."));
    }
}

TEST_F(DbStoredProc, FailuresRaiseTheDriverText) {
    struct Case {
        const char *what;
        PageRequest request;
        QString message;
    };
    PageRequest badColumn;
    badColumn.where = QStringLiteral("nosuch = 1");
    PageRequest badTable;
    badTable.from = QStringLiteral("nosuch");
    const Case cases[] = {
        {"unknown column", badColumn, QStringLiteral("no such column: nosuch")},
        {"unknown table", badTable, QStringLiteral("no such table: nosuch")},
        {"page size 0",
         [] {
             PageRequest r;
             r.pageSize = 0;
             return r;
         }(),
         QStringLiteral("PageShowOne: @PageSize must be at least 1")},
    };
    StoredProc sp(c, QStringLiteral("PageShowOne"));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        setPage(sp, k.request);
        try {
            sp.execute();
            ADD_FAILURE() << "ran";
        } catch (const kesta::Exception &e) {
            EXPECT_EQ(e.className(), QStringLiteral("EDatabaseError"));
            EXPECT_EQ(e.message(), k.message);
        }
    }
}

// A procedure that leaves an output unset: the caller must be able to tell.
TEST_F(DbStoredProc, NullOutputIsDetectable) {
    db::ProcParam rowsOut;
    rowsOut.name = QStringLiteral("@CountRows");
    rowsOut.direction = db::ParamDirection::Output;
    rowsOut.type = QMetaType(QMetaType::Int);
    db::ProcParam pagesOut = rowsOut;
    pagesOut.name = QStringLiteral("@CountPage");
    StoredProc::registerSqliteProcedure(QStringLiteral("HalfDone"), {rowsOut, pagesOut},
                                        [](QSqlDatabase &db, QList<db::ProcParam> &params) {
                                            params[0].value = 7;
                                            return db::ResultRows(db::exec(db, QStringLiteral("select 1 as one")));
                                        });

    StoredProc sp(c, QStringLiteral("halfdone;1"));
    sp.paramByName(QStringLiteral("CountPage")).value = 5; // left from an earlier run
    db::ResultRows &rows = sp.execute();
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.value(QStringLiteral("one")).toInt(), 1);
    EXPECT_EQ(sp.paramByName(QStringLiteral("@CountRows")).asInteger(), 7);
    const db::ProcParam &pages = sp.paramByName(QStringLiteral("@CountPage"));
    EXPECT_TRUE(pages.isNull());
    try {
        (void)pages.asInteger();
        ADD_FAILURE() << "converted";
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.className(), QStringLiteral("EVariantTypeCastError"));
    }
    StoredProc::unregisterSqliteProcedure(QStringLiteral("HalfDone"));
}

TEST(DbResultRows, HeldRowsReadForwardOnce) {
    QSqlRecord columns;
    columns.append(QSqlField(QStringLiteral("id"), QMetaType(QMetaType::Int)));
    columns.append(QSqlField(QStringLiteral("name"), QMetaType(QMetaType::QString)));
    db::ResultRows rows(columns, {{1, QStringLiteral("a")}, {2, QVariant()}});
    EXPECT_FALSE(rows.value(0).isValid()); // before the first row
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.value(QStringLiteral("NAME")).toString(), QStringLiteral("a"));
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.record().value(0).toInt(), 2);
    EXPECT_TRUE(rows.value(1).isNull());
    EXPECT_FALSE(rows.next());
    EXPECT_FALSE(rows.next());
    EXPECT_FALSE(rows.value(0).isValid());
}
