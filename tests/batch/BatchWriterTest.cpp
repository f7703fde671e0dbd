// Batched commits end in the same state as one commit per statement, also when
// a statement fails, and whether the failure undoes only itself or the whole
// transaction.
#include "server/batch/BatchWriter.h"
#include "platform/Exception.h"
#include "tests/batch/BatchFixture.h"

using namespace norvex::batch;

class BatchWriterTest : public batchtest::BatchFixture {
protected:
    // Writes rows 1..total, stopping at the first error; returns written().
    int writeRows(int batchSize, int total, QString *error = nullptr) {
        BatchWriter writer(connection.forThisThread(), batchSize);
        try {
            for (int p = 1; p <= total; ++p) {
                writer.write({QStringLiteral("insert into calltask (callnumber,lineid) values (?,?)"),
                              {QString::number(p), QStringLiteral("801")}});
                writer.commitIfFull();
            }
            writer.finish();
        } catch (const kesta::Exception &e) {
            if (error) *error = e.message();
            writer.finish();
        }
        return writer.written();
    }
    QStringList numbers() {
        QStringList out;
        QSqlQuery q = db::exec(connection, QStringLiteral("select callnumber from calltask order by id"));
        while (q.next()) out << q.value(0).toString();
        return out;
    }
};

TEST_F(BatchWriterTest, FailingRowKeepsTheRowsBeforeIt) {
    for (const char *raise : {"ABORT", "ROLLBACK", "FAIL"}) {
        SCOPED_TRACE(raise);
        db::exec(connection, QStringLiteral("delete from calltask"));
        db::exec(connection, QStringLiteral("drop trigger if exists refuse"));
        db::exec(connection, QStringLiteral("create trigger refuse before insert on calltask when new.callnumber='23' "
                                            "begin select raise(%1, 'row 23 refused'); end")
                                 .arg(QString::fromLatin1(raise)));
        QString error;
        EXPECT_EQ(writeRows(10, 40, &error), 22);
        EXPECT_EQ(error, QStringLiteral("row 23 refused"));
        QStringList expected;
        for (int p = 1; p <= 22; ++p) expected << QString::number(p);
        EXPECT_EQ(numbers(), expected);
    }
}

TEST_F(BatchWriterTest, WritesEveryRowInBatchesAndOneByOne) {
    for (int batch : {1, 7, 1000}) {
        db::exec(connection, QStringLiteral("delete from calltask"));
        EXPECT_EQ(writeRows(batch, 30), 30) << batch;
        EXPECT_EQ(numbers().size(), 30) << batch;
    }
}
