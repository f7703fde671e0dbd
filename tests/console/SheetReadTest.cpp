// Sheets from outside read through the import window of the running console:
// the field reports' crafted files each end as a clear error, the agents'
// service serves throughout (also while a reader hangs), and the console's
// own memory is not touched by what the reader did.
#include "tests/console/ConsoleFixture.h"

#include "server/batch/CallTaskImportWindow.h"
#include "server/console/BatchMenu.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

using namespace norvex;

namespace {

const QString kCaption = QStringLiteral("批量拨打号码分配");
const QString kFailed = QStringLiteral("读入失败,请重试 errmsg:");

// The most memory the process has held so far (VmHWM), in KiB.
qint64 peakKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

class ConsoleSheets : public ConsoleFixture {
protected:
    // The reader beside the program, as it ships: here the program folder is the test's own.
    void startWithReader(const QString &reader) {
        ASSERT_TRUE(QFile::link(reader, programDir() + QStringLiteral("SheetReader")));
        start();
    }
};

TEST_F(ConsoleSheets, CraftedSheetsEndAsAClearErrorWhileTheServiceServes) {
    startWithReader(QStringLiteral(KESTA_PROGRAM_DIR "/SheetReader"));
    batch::TImportCallTaskForm &form = *w().ImportCallTaskForm;
    sql(QStringLiteral("insert into calltask (callname) values ('kept')"));
    ASSERT_EQ(taskNames(), QStringList{QStringLiteral("kept")});

    const qint64 before = peakKiB();
    ASSERT_GT(before, 0);
    for (const char *name : {"crash-1.xls", "crash-2.xls", "huge-1.xls", "huge-2.xls"}) {
        SCOPED_TRACE(name);
        const QString file =
            QStringLiteral(KESTA_SOURCE_DIR "/tests/spreadsheet/fixtures/xls-faults/") + QLatin1String(name);
        const QStringList seen = reply(kCaption, file);
        ASSERT_EQ(seen.size(), 1);
        EXPECT_TRUE(seen[0].startsWith(kFailed)) << seen[0].toStdString();
        EXPECT_GT(seen[0].size(), kFailed.size() + 2); // with the reason
        EXPECT_EQ(form.Edit1->text(), file);
        EXPECT_EQ(client().Sum(2, 3), 5);
        EXPECT_EQ(taskNames(), QStringList{QStringLiteral("kept")});
    }
    // Those files asked a reader in this process for gigabytes; the reader
    // apart took nothing of the console's.
    EXPECT_LT(peakKiB() - before, 64 * 1024);

    // A sound sheet still reads.
    EXPECT_TRUE(reply(kCaption, QStringLiteral(KESTA_SOURCE_DIR "/fuzz/corpus/sheet_reader/tasks10.xls")).isEmpty());
    EXPECT_EQ(form.previewRowCount(), 11);
}

TEST_F(ConsoleSheets, TheServiceServesWhileAReaderHangsAndTheClockEndsIt) {
    startWithReader(QStringLiteral(MISBEHAVING_READER));
    // A window of its own with a short clock: the console's default waits two minutes.
    batch::BatchEnvironment env = batchEnvironment(w());
    env.sheetReaderLimits.wallSeconds = 3;
    batch::TImportCallTaskForm form(env);
    form.show();
    sql(QStringLiteral("insert into calltask (callname) values ('kept')"));
    ASSERT_EQ(client().Sum(2, 3), 5);

    // While the read goes on, an agent's calls are answered.
    QStringList served;
    QTimer during;
    during.setSingleShot(true);
    QObject::connect(&during, &QTimer::timeout, [&] {
        if (!form.running()) return;
        served << QString::number(client().Sum(2, 3)) << taskNames();
    });
    during.start(100);
    QStringList boxes;
    testsupport::ModalAnswerer modals([&](QWidget *w) {
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            boxes << box->text();
            box->close();
        }
    });
    form.HandleCopyData(home_.path() + QStringLiteral("/hang.xls"));
    EXPECT_EQ(served, (QStringList{QStringLiteral("5"), QStringLiteral("kept")}));
    EXPECT_EQ(boxes, QStringList{kFailed + QStringLiteral("读取超时(超过3秒)")});
    EXPECT_FALSE(form.running());
}

} // namespace
