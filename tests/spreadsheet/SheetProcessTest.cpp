// The sheet read in a process of its own: what the reader program answers,
// how the console decodes that answer, and what becomes of every way the
// reader can go wrong.
#include "platform/spreadsheet/SheetProcess.h"
#include "platform/Exception.h"
#include "platform/spreadsheet/SheetFrames.h"
#include "tests/support/Probes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kReader = QStringLiteral(KESTA_PROGRAM_DIR "/SheetReader");
const QString kFaults = QStringLiteral(KESTA_SOURCE_DIR "/tests/spreadsheet/fixtures/xls-faults/");

using testsupport::errorOf;

QByteArray u32(quint32 v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); }

TEST(SheetFrames, AnAnswerComesBackAsItWasSent) {
    const QStringList first{QStringLiteral("姓名"), QStringLiteral("号码"), QString()};
    const QStringList second{QStringLiteral("张三"), QStringLiteral("13800138000"), QStringLiteral("x")};
    const QByteArray answer = spreadsheet::sheetHeaderFrame(QStringLiteral("任务"), 3, 2) +
                              spreadsheet::sheetRowFrame(first) + spreadsheet::sheetRowFrame(second) +
                              spreadsheet::sheetEndFrame();
    const spreadsheet::SheetText sheet = spreadsheet::decodeSheetFrames(answer);
    EXPECT_EQ(sheet.name, QStringLiteral("任务"));
    EXPECT_EQ(sheet.columns, 3);
    ASSERT_EQ(sheet.rows.size(), 2);
    EXPECT_EQ(sheet.rows[0], first);
    EXPECT_EQ(sheet.rows[1], second);
    // A failure carries the reader's own reason.
    EXPECT_EQ(errorOf([] { spreadsheet::decodeSheetFrames(spreadsheet::sheetFailureFrame(QStringLiteral("已加密"))); }),
              QStringLiteral("已加密"));
}

TEST(SheetFrames, MalformedAnswersAreRefusedBeforeAnythingIsAllocated) {
    const QByteArray header = spreadsheet::sheetHeaderFrame(QStringLiteral("S"), 2, 1);
    const QByteArray row = spreadsheet::sheetRowFrame({QStringLiteral("a"), QStringLiteral("b")});
    const QByteArray end = spreadsheet::sheetEndFrame();
    const struct {
        const char *what;
        QByteArray answer;
        const char *reason;
    } cases[] = {
        {"nothing", QByteArray(), "不完整"},
        {"cut short", (header + row + end).chopped(1), "不完整"},
        {"a frame longer than the answer", QByteArray("R") + u32(0xfffffff0u), "不完整"},
        {"a cell longer than its row", QByteArray("S") + u32(8) + u32(1) + u32(1) + "R" + u32(4) + u32(100) + end,
         "不完整"},
        {"rows without a header", row + end, "行数不符"},
        {"more rows than announced", header + row + row + end, "行数不符"},
        {"fewer rows than announced", header + end, "不完整"},
        {"an end before the announced rows",
         spreadsheet::sheetHeaderFrame(QStringLiteral("S"), 0, 2) + spreadsheet::sheetRowFrame({}) + end + end,
         "行数不符"},
        {"a row with a cell too many", header + spreadsheet::sheetRowFrame({"a", "b", "c"}) + end, "行的长度不符"},
        {"bytes after the end", header + row + end + "x", "结束之后还有数据"},
        {"a second header", header + header + row + end, "重复的表头"},
        {"an unknown frame", QByteArray("Q") + u32(0), "未知的帧"},
        // Claims the largest sheet there is, in a few bytes.
        {"more rows than the answer can hold", spreadsheet::sheetHeaderFrame(QStringLiteral("S"), 256, 100) + end,
         "不完整"},
        {"more columns than a sheet has", spreadsheet::sheetHeaderFrame(QStringLiteral("S"), 257, 1), "太大"},
        {"more rows than a sheet has", spreadsheet::sheetHeaderFrame(QStringLiteral("S"), 0, 65537), "太大"},
        {"rows of no columns beyond the cell limit", spreadsheet::sheetHeaderFrame(QStringLiteral("S"), 0, 60000),
         "太大"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString error = errorOf([&] { spreadsheet::decodeSheetFrames(c.answer, 50000); });
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.reason))) << error.toStdString();
    }
}

// The real reader on the field reports' files: each is refused with a reason,
// quickly, in a reader that stays small.
TEST(SheetReader, CraftedFilesAreRefusedWithAReason) {
    for (const char *name : {"crash-1.xls", "crash-2.xls", "huge-1.xls", "huge-2.xls"}) {
        SCOPED_TRACE(name);
        spreadsheet::SheetReaderLimits small;
        small.memoryBytes = qint64(512) << 20;
        small.cpuSeconds = 20;
        const QString error =
            errorOf([&] { spreadsheet::readActiveSheetApart(kReader, kFaults + QLatin1String(name), small); });
        EXPECT_EQ(error, QStringLiteral("文件不完整或已损坏")) << error.toStdString();
    }
}

// The reader's own guards, in this process: the sizes those files claim (a
// stream longer than the file, rows without columns) are refused before
// anything is allocated for them, and FreeXL never sees their containers.
TEST(SheetReader, ItsOwnGuardsRefuseCraftedFilesBeforeAllocating) {
    const auto peakKiB = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly)) return qint64(-1);
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return qint64(-1);
    };
    const qint64 before = peakKiB();
    for (const char *name : {"crash-1.xls", "crash-2.xls", "huge-1.xls", "huge-2.xls"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(errorOf([&] { spreadsheet::readActiveSheet(kFaults + QLatin1String(name)); }),
                  QStringLiteral("文件不完整或已损坏"));
    }
    EXPECT_LT(peakKiB() - before, 64 * 1024);
}

TEST(SheetReader, ASheetWhoseNameHoldsShellCharactersIsReadAsItIs) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a b;$(touch x)'\".xls"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KESTA_SOURCE_DIR "/fuzz/corpus/sheet_reader/cells.xls"), path));
    const spreadsheet::SheetText sheet = spreadsheet::readActiveSheetApart(kReader, path);
    EXPECT_GT(sheet.rows.size(), 1);
    EXPECT_GT(sheet.columns, 1);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("x"))));
    EXPECT_TRUE(errorOf([&] {
                    spreadsheet::readActiveSheetApart(kReader, dir.filePath(QStringLiteral("no.xls")));
                }).contains(QStringLiteral("不存在")));
}

// Whatever happens to the reader ends as an error with a reason.
TEST(SheetReader, EveryWayTheReaderGoesWrongEndsAsAReason) {
    QTemporaryDir dir;
    spreadsheet::SheetReaderLimits limits;
    limits.memoryBytes = qint64(256) << 20;
    limits.maxAnswerBytes = qint64(1) << 20;
    limits.maxCells = 100000;
    // Tight time limits only where they are the point: a busy machine must
    // not end the others by CPU time or the clock.
    const struct {
        const char *how;
        int cpuSeconds, wallSeconds;
        const char *reason;
    } cases[] = {
        {"segv", 30, 60, "读取程序异常终止(SIGSEGV)"},
        {"spin", 1, 60, "读取超过CPU时间限制(1秒)"},
        {"hang", 30, 3, "读取超时(超过3秒)"},
        {"garbage", 30, 60, "读取程序的回答无效"},
        {"flood", 30, 60, "读取结果超过1MB"},
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's limit fails every allocation once reached, so the
        // eater cannot even say so: it ends by its failed allocation.
        {"eat", 30, 60, "读取程序异常终止(SIGABRT)"},
#else
        {"eat", 30, 60, "no memory after"},
#endif
        {"lie", 30, 60, "工作表太大"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        limits.cpuSeconds = c.cpuSeconds;
        limits.wallSeconds = c.wallSeconds;
        const QString file = dir.filePath(QLatin1String(c.how) + QStringLiteral(".xls"));
        const QString error = errorOf([&] { spreadsheet::readActiveSheetApart(MISBEHAVING_READER, file, limits); });
        EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.reason))) << error.toStdString();
        if (QByteArray(c.how) == "eat" && error.startsWith(QStringLiteral("no memory"))) {
            // Stopped by the limit, well before the machine's memory.
            const int mib = error.section(u' ', 3, 3).toInt();
            EXPECT_GT(mib, 0);
            EXPECT_LT(mib, 256);
        }
    }
    EXPECT_TRUE(errorOf([&] {
                    spreadsheet::readActiveSheetApart(dir.filePath(QStringLiteral("none")), "x.xls");
                }).startsWith(QStringLiteral("无法启动读取程序")));
}

} // namespace
