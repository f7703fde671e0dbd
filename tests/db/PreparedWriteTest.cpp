// A prepared write stores each value as a statement run through Qt would.
#include "SqliteFixture.h"

#include "platform/Exception.h"
#include "platform/db/PreparedWrite.h"
#include "platform/db/Query.h"

#include <QDateTime>
#include <QSqlQuery>

namespace {

using PreparedWriteTest = SqliteFixture;

TEST_F(PreparedWriteTest, ValuesAreStoredAsQtBindsThem) {
    db::Connection c(QStringLiteral("prepared"));
    c.setSettings(sqlite());
    db::exec(c, QStringLiteral("CREATE TABLE kept (how TEXT, v)"));
    const QVariantList values{QString(),
                              QStringLiteral(""),
                              QStringLiteral("文本 'quoted'"),
                              42,
                              qint64(1) << 40,
                              2.5,
                              true,
                              QByteArray("\x00\x01", 2),
                              QVariant(),
                              QDateTime(QDate(2024, 5, 17), QTime(13, 45, 30, 250))};
    db::PreparedWrite write(c.forThisThread(), QStringLiteral("INSERT INTO kept VALUES ('prepared', ?)"));
    for (const QVariant &v : values) {
        write.run(QVariantList{v});
        db::exec(c, QStringLiteral("INSERT INTO kept VALUES ('qt', ?)"), {v});
    }
    const auto stored = [&](const char *how) {
        QStringList out;
        QSqlQuery q =
            db::exec(c, QStringLiteral("SELECT typeof(v) || ':' || quote(v) FROM kept WHERE how = ? ORDER BY rowid"),
                     {QString::fromLatin1(how)});
        while (q.next()) out << q.value(0).toString();
        return out;
    };
    EXPECT_EQ(stored("prepared"), stored("qt"));
    EXPECT_EQ(stored("prepared").size(), values.size());
}

TEST_F(PreparedWriteTest, TextsFillEveryMarkerAndAFailureSaysWhy) {
    db::Connection c(QStringLiteral("prepared"));
    c.setSettings(sqlite());
    db::exec(c, QStringLiteral("CREATE TABLE kept (a NOT NULL, b UNIQUE)"));
    db::PreparedWrite write(c.forThisThread(), QStringLiteral("INSERT INTO kept VALUES (?, ?)"));
    write.run(QStringList{QStringLiteral("x")}); // b: an empty text, not NULL
    QSqlQuery q = db::exec(c, QStringLiteral("SELECT quote(b) FROM kept"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("''"));
    try {
        write.run(QStringList{QStringLiteral("y")});
        FAIL() << "a second empty b was stored";
    } catch (const kesta::Exception &e) {
        EXPECT_EQ(e.className(), QStringLiteral("EDatabaseError"));
        EXPECT_TRUE(e.message().contains(QStringLiteral("UNIQUE"))) << e.what();
    }
    // The statement runs on after a failure.
    write.run(QStringList{QStringLiteral("z"), QStringLiteral("b")});
    QSqlQuery n = db::exec(c, QStringLiteral("SELECT count(*) FROM kept"));
    ASSERT_TRUE(n.next());
    EXPECT_EQ(n.value(0).toInt(), 2);
}

} // namespace
