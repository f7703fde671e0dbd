// SelectData against paging procedures that break their contract. These
// replace the SQLite PageShowOne, so they live in a program of their own.
#include "tests/dataservice/DataFixture.h"

#include "platform/db/StoredProc.h"

using namespace dstest;
using db::ParamDirection;
using db::ProcParam;

namespace {

ProcParam declared(const char *name, ParamDirection dir, QMetaType::Type type) {
    ProcParam p;
    p.name = QString::fromLatin1(name);
    p.direction = dir;
    p.type = QMetaType(type);
    p.sqlType = QStringLiteral("int");
    return p;
}

QList<ProcParam> allBut(const QString &missing) {
    using D = ParamDirection;
    QList<ProcParam> all{
        declared("@PageSize", D::Input, QMetaType::Int),       declared("@PageCurrent", D::Input, QMetaType::Int),
        declared("@FdName", D::Input, QMetaType::QString),     declared("@fromstr", D::Input, QMetaType::QString),
        declared("@selectstr", D::Input, QMetaType::QString),  declared("@orderbystr", D::Input, QMetaType::QString),
        declared("@wherestr", D::Input, QMetaType::QString),   declared("@CountRows", D::InputOutput, QMetaType::Int),
        declared("@CountPage", D::InputOutput, QMetaType::Int)};
    all.removeIf([&](const ProcParam &p) { return p.name == missing; });
    return all;
}

// A procedure that answers one fixed page and sets the counts it is given.
db::SqliteProcedureBody body(QVariant rows, QVariant pages) {
    return [rows, pages](QSqlDatabase &d, QList<ProcParam> &params) {
        for (ProcParam &p : params) {
            if (p.name == QLatin1String("@CountRows")) p.value = rows;
            if (p.name == QLatin1String("@CountPage")) p.value = pages;
        }
        return db::ResultRows(db::exec(d, QStringLiteral("select id, callname from calltask order by id")));
    };
}

} // namespace

TEST_F(DataModuleTest, SelectDataFailsOnAProcedureThatBreaksItsContract) {
    addTasks(2);
    struct Case {
        QString missing;
        QVariant rows, pages;
        QString log;
    };
    const QList<Case> cases{
        {QStringLiteral("@wherestr"), 2, 1, QStringLiteral("SelectData:Parameter '@wherestr' not found")},
        {QStringLiteral("@PageSize"), 2, 1, QStringLiteral("SelectData:Parameter '@PageSize' not found")},
        {QStringLiteral("@CountPage"), 2, 1, QStringLiteral("SelectData:Parameter '@CountPage' not found")},
        {QString(), QVariant(), 1,
         QStringLiteral("SelectData:Could not convert variant of type (Null) into type (Integer)")},
        {QString(), 2, QVariant(),
         QStringLiteral("SelectData:Could not convert variant of type (Null) into type (Integer)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log.toStdString());
        db::StoredProc::registerSqliteProcedure(QStringLiteral("PageShowOne"), allBut(c.missing),
                                                body(c.rows, c.pages));
        qint32 rows = -5, pages = -5;
        EXPECT_FALSE(svc.SelectData(20, 1, "id", "id", "calltask", "", "", rows, pages));
        EXPECT_EQ(rows, -5);
        EXPECT_EQ(pages, -5);
        ASSERT_FALSE(console.log().isEmpty());
        EXPECT_EQ(console.log().last(), c.log);
    }
    // The contract kept: the page arrives.
    db::StoredProc::registerSqliteProcedure(QStringLiteral("PageShowOne"), allBut({}), body(2, 1));
    qint32 rows = 0, pages = 0;
    auto page = svc.SelectData(20, 1, "id", "id", "calltask", "", "", rows, pages);
    ASSERT_TRUE(page);
    provider::ClientDataSet cds;
    cds.loadBinary(page.get());
    EXPECT_EQ(cds.rowCount(), 2);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(pages, 1);
}
