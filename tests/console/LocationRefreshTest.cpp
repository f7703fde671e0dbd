// The location refresh through the row-source interface, with generated rows
// in place of Data.mdb and the embedded database as the target.
#include "platform/Exception.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/ini/IniFile.h"
#include "platform/mdb/AccessDatabase.h"
#include "server/console/MobileAreaRefresh.h"
#include "server/database/Database.h"
#include "tests/support/SqliteSettings.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using namespace norvex;

namespace {

// Builds row i of the fake dm_mobile table. The number is "13" plus i zero-padded to nine digits,
// so i=7 gives "13000000007" and numbers stay distinct. The city cycles through 300 values, and
// the code is "0" followed by 10 + i % 900, so i=905 gives "015".
QStringList generatedRow(int i) {
    return {QStringLiteral("13%1").arg(i, 9, 10, QLatin1Char('0')), QStringLiteral("城市%1").arg(i % 300),
            QStringLiteral("0%1").arg(10 + i % 900)};
}

// dm_mobile with `count` generated rows; reading row `failAt` fails.
class GeneratedRows : public mdb::RowSource {
public:
    // The default failAt of -1 never matches the reader's counter, which starts at 0 and only
    // grows, so no read fails. Rows in `fixed` stand in for the first fixed.size() generated rows.
    GeneratedRows(int count, int failAt = -1, QList<QStringList> fixed = {})
        : count_(count), failAt_(failAt), fixed_(std::move(fixed)) {}
    // Checks that the refresh asks for exactly dm_mobile and these three columns in this order.
    // Each call returns a new reader starting at row 0 with its own copy of the settings.
    std::unique_ptr<mdb::RowReader> select(const QString &table, const QStringList &columns) override {
        EXPECT_EQ(table, QStringLiteral("dm_mobile"));
        EXPECT_EQ(columns, (QStringList{QStringLiteral("mobilenumber"), QStringLiteral("mobilearea"),
                                        QStringLiteral("areacode")}));
        struct Reader : mdb::RowReader {
            int i = 0, count, failAt;
            QList<QStringList> fixed;
            bool next(QStringList &values) override {
                // The failure check comes before the end check, so rows 0 to failAt-1 are
                // delivered first: with 1000 rows and failAt 600, six hundred rows arrive and then
                // the read throws.
                if (i == failAt) throw kesta::DatabaseError(QStringLiteral("page read error"));
                if (i >= count) return false;
                // A fixed row at an index takes precedence over the generated one.
                values = i < fixed.size() ? fixed[i] : generatedRow(i);
                ++i;
                return true;
            }
        };
        auto r = std::make_unique<Reader>();
        r->count = count_;
        r->failAt = failAt_;
        r->fixed = fixed_;
        return r;
    }

private:
    int count_, failAt_;
    QList<QStringList> fixed_;
};

class LocationRefresh : public ::testing::Test {
protected:
    // The target is an SQLite database in the temporary directory. The source only points at a
    // Data.mdb that is never created there, so its rows come only from a factory given through
    // useSource.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        norvex::InstallDatabase();
        target_.setSettings(testsupport::newSqliteIn(dir_.path()));
        target_.open();
        source_.setDatabase(dir_.path() + QStringLiteral("/Data.mdb"));
    }

    void useSource(std::function<std::unique_ptr<mdb::RowSource>()> make) {
        // The factory ignores the path it is handed and copies `make`, so the source can outlive
        // this call. It must be set before open().
        source_.setFactory([make](const QString &) { return make(); });
        source_.open();
    }

    // Old rows, marked so the test can tell them from new ones.
    void prefill(int n) {
        QSqlDatabase db = target_.forThisThread();
        // All inserts share one transaction; for the threshold case that is 298310 rows. A failed
        // ASSERT here leaves only this helper, not the test.
        ASSERT_TRUE(db.transaction());
        QSqlQuery q(db);
        q.prepare(QStringLiteral("insert into tbmobilelist (num, city, code) values (?, 'old', '0')"));
        for (int i = 0; i < n; ++i) {
            q.bindValue(0, QString::number(i));
            ASSERT_TRUE(q.exec());
        }
        ASSERT_TRUE(db.commit());
    }
    int count(const QString &where = QString()) {
        // The clause goes after a trailing space; an empty `where` counts every row.
        QSqlQuery q = db::exec(target_, QStringLiteral("select count(*) from tbmobilelist ") + where);
        q.next();
        return q.value(0).toInt();
    }
    bool updateDbWritten() const {
        // Reads false when the file or key is absent.
        return ini::IniFile(configFile()).readBool(QStringLiteral("system"), QStringLiteral("updatedb"), false);
    }
    QString configFile() const { return dir_.path() + QStringLiteral("/Serverconfig.ini"); }

    MobileAreaOutcome run() {
        MobileAreaRefresh r;
        r.source = &source_;
        r.target = &target_;
        r.configFile = configFile();
        // Records every balloon text in order, so tests can compare the whole sequence.
        r.balloon = [this](const QString &text) { balloons_ << text; };
        return RefreshMobileAreaTable(r);
    }

    QTemporaryDir dir_;
    db::Connection target_{QStringLiteral("UniConnection1")};
    mdb::AccessConnection source_{QStringLiteral("UniConnection3")};
    QStringList balloons_;
};

// One row below the threshold gets the table emptied and refilled; exactly the threshold leaves it
// untouched. So a refill happens only while the row count is below 298310.
TEST_F(LocationRefresh, ThresholdDecidesWhetherTheTableIsRefilled) {
    const struct {
        int rows;
        MobileAreaOutcome outcome;
    } cases[] = {{kMobileAreaThreshold - 1, MobileAreaOutcome::Copied},
                 {kMobileAreaThreshold, MobileAreaOutcome::AlreadyFilled}};
    EXPECT_EQ(kMobileAreaThreshold, 298310);
    for (const auto &c : cases) {
        // Each case starts from an empty table, a cleared flag and no balloons, so the second case
        // does not see the first one's 1000 rows.
        db::exec(target_, QStringLiteral("delete from tbmobilelist"));
        ini::IniFile(configFile()).writeBool(QStringLiteral("System"), QStringLiteral("updateDB"), false);
        balloons_.clear();
        prefill(c.rows);
        useSource([] { return std::make_unique<GeneratedRows>(1000); });
        EXPECT_EQ(run(), c.outcome) << c.rows;
        if (c.outcome == MobileAreaOutcome::Copied) {
            // Emptied and refilled: only the source's rows remain.
            EXPECT_EQ(count(), 1000);
            EXPECT_EQ(count(QStringLiteral("where city = 'old'")), 0);
            EXPECT_EQ(balloons_, (QStringList{kMobileAreaUpdating, kMobileAreaUpdated}));
            EXPECT_TRUE(updateDbWritten());
        } else {
            EXPECT_EQ(count(), c.rows);
            EXPECT_TRUE(balloons_.isEmpty());
            EXPECT_FALSE(updateDbWritten());
        }
    }
}

// One city holds a quote and one holds text that would close a quoted SQL literal; both must read
// back unchanged. The null code must come back equal to an empty string, and ordering by id checks
// that rows are stored in the order they were read.
TEST_F(LocationRefresh, CopiesTheRowsAsReadQuotesIncluded) {
    const QList<QStringList> rows = {{QStringLiteral("1390000"), QStringLiteral("O'Hare 北京"), QStringLiteral("010")},
                                     {QStringLiteral("1380000"), QStringLiteral("x','y');--"), QString()}};
    // Both rows of the count of 2 come from `fixed`.
    useSource([rows] { return std::make_unique<GeneratedRows>(2, -1, rows); });
    ASSERT_EQ(run(), MobileAreaOutcome::Copied);
    QSqlQuery q = db::exec(target_, QStringLiteral("select num, city, code from tbmobilelist order by id"));
    for (const QStringList &expected : rows) {
        ASSERT_TRUE(q.next());
        EXPECT_EQ((QStringList{q.value(0).toString(), q.value(1).toString(), q.value(2).toString()}), expected);
    }
    EXPECT_FALSE(q.next());
}

TEST_F(LocationRefresh, EmptySourceLeavesTheTableButMarksTheCopyDone) {
    prefill(3);
    useSource([] { return std::make_unique<GeneratedRows>(0); });
    // Nothing is read, yet the run reports Copied and sets the flag, while the three old rows
    // survive.
    EXPECT_EQ(run(), MobileAreaOutcome::Copied);
    EXPECT_EQ(count(QStringLiteral("where city = 'old'")), 3);
    EXPECT_TRUE(updateDbWritten());
    EXPECT_EQ(balloons_, (QStringList{kMobileAreaUpdating, kMobileAreaUpdated}));
}

TEST_F(LocationRefresh, FailureMidwayKeepsThePreviousRows) {
    prefill(5);
    // With 600 rows read before the throw, the test expects neither those rows nor a missing old
    // row, so the clearing and the inserts are undone together.
    useSource([] { return std::make_unique<GeneratedRows>(1000, 600); });
    EXPECT_EQ(run(), MobileAreaOutcome::Failed);
    EXPECT_EQ(count(), 5);
    EXPECT_EQ(count(QStringLiteral("where city = 'old'")), 5);
    EXPECT_FALSE(updateDbWritten()); // the next start tries again
    EXPECT_EQ(balloons_, QStringList{kMobileAreaUpdating});
    // And the next try goes through.
    useSource([] { return std::make_unique<GeneratedRows>(1000); });
    EXPECT_EQ(run(), MobileAreaOutcome::Copied);
    EXPECT_EQ(count(), 1000);
}

TEST_F(LocationRefresh, MissingTableInTheAccessFileIsAFailure) {
    struct NoTable : mdb::RowSource {
        std::unique_ptr<mdb::RowReader> select(const QString &t, const QStringList &) override {
            // Throws from select itself, before any reader exists, and the run still reports
            // Failed.
            throw kesta::DatabaseError(QStringLiteral("The Access database has no table \"%1\".").arg(t));
        }
    };
    prefill(2);
    useSource([] { return std::make_unique<NoTable>(); });
    EXPECT_EQ(run(), MobileAreaOutcome::Failed);
    EXPECT_EQ(count(), 2);
    EXPECT_FALSE(updateDbWritten());
}

TEST_F(LocationRefresh, ClosedSourceReturnsAtOnce) {
    prefill(2);
    // No Data.mdb: the connection never opened.
    EXPECT_THROW(source_.open(), kesta::Exception);
    EXPECT_EQ(run(), MobileAreaOutcome::SourceClosed);
    EXPECT_EQ(count(), 2);
    EXPECT_TRUE(balloons_.isEmpty());
    EXPECT_FALSE(updateDbWritten());
}

TEST_F(LocationRefresh, CancelRollsBack) {
    prefill(4);
    useSource([] { return std::make_unique<GeneratedRows>(50000); });
    // The flag is already set when the run starts; 50000 rows give the copy enough to stop partway
    // through. No balloon callback is given here.
    std::atomic<bool> cancel{true};
    MobileAreaRefresh r;
    r.source = &source_;
    r.target = &target_;
    r.configFile = configFile();
    r.cancel = &cancel;
    EXPECT_EQ(RefreshMobileAreaTable(r), MobileAreaOutcome::Cancelled);
    EXPECT_EQ(count(QStringLiteral("where city = 'old'")), 4);
    EXPECT_FALSE(updateDbWritten());
}

} // namespace
