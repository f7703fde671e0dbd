// The .xls writer, checked by readers that share no code with it.
#include "platform/spreadsheet/XlsWriter.h"
#include "platform/Exception.h"
#include "tests/spreadsheet/XlsReaders.h"
#include "tests/support/TestFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using spreadsheet::XlsSheet;
using xlsreaders::Rows;

namespace {

// Failure is a non-fatal expectation carrying the reader's error, so the test goes on and compares
// whatever rows came back. The same applies to the two helpers below.
Rows viaXlrd(const QString &path) {
    Rows rows;
    QString error;
    EXPECT_TRUE(xlsreaders::readWithXlrd(path, &rows, &error)) << error.toStdString();
    return rows;
}

Rows viaFreeXL(const QString &path) {
    Rows rows;
    QString error;
    EXPECT_TRUE(xlsreaders::readWithFreeXL(path, &rows, &error)) << error.toStdString();
    return rows;
}

Rows viaSsconvert(const QString &path) {
    Rows rows;
    QString error;
    EXPECT_TRUE(xlsreaders::readWithSsconvert(path, &rows, &error)) << error.toStdString();
    return rows;
}

// One line per row with cells joined by " | ", printed only when a comparison fails.
std::string dump(const Rows &rows) {
    QString s;
    for (const auto &r : rows) s += r.join(QStringLiteral(" | ")) + u'\n';
    return s.toStdString();
}

} // namespace

// A grid's content: a captions row, Chinese text, whole and decimal numbers,
// numbers that only look like numbers, and empty cells between filled ones.
TEST(XlsWriter, GridContentReadsBackInThreeIndependentReaders) {
    const QList<QStringList> grid = {
        {"姓名", "号码", "数据1", "数据2", "数据3", "执行坐席"},
        {"王伟", "13800138000", "杭州市西湖区", "", "备注：\"引号\" 'ä' 😀", "801"},
        {"", "0571-88886666", "3.25", "-12", "", "802"},
        {"李娜", "057188886666", "1234567890123456", "+86", "0", "803"},
    };
    XlsSheet sheet;
    for (int r = 0; r < grid.size(); ++r)
        for (int c = 0; c < grid[r].size(); ++c) sheet.setGridText(r, c, grid[r][c]);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("导出.xls"));
    spreadsheet::writeXlsFile(path, sheet);

    // Which texts became numbers follows the rules checked in WhichGridTextsAreNumbers. "801",
    // "3.25", "-12" and "0" become numbers. "0571-88886666", the leading-zero "057188886666", the
    // 16-digit "1234567890123456" and "+86" stay text.
    const Rows expected = {
        {"t:姓名", "t:号码", "t:数据1", "t:数据2", "t:数据3", "t:执行坐席"},
        {"t:王伟", "n:13800138000", "t:杭州市西湖区", "", "t:备注：\"引号\" 'ä' 😀", "n:801"},
        {"", "t:0571-88886666", "n:3.25", "n:-12", "", "n:802"},
        {"t:李娜", "t:057188886666", "t:1234567890123456", "t:+86", "n:0", "n:803"},
    };
    EXPECT_EQ(viaXlrd(path), expected) << dump(viaXlrd(path));
    EXPECT_EQ(viaFreeXL(path), expected) << dump(viaFreeXL(path));

    // What a spreadsheet program shows is what the grid showed.
    Rows shown;
    // ssconvert gives untagged shown text and trims trailing empty cells, so the expected rows are
    // the grid with its trailing empty cells dropped. "-12" matches only because of the minus-sign
    // replacement in the reader.
    for (const auto &r : grid) {
        QStringList row = r;
        while (!row.isEmpty() && row.last().isEmpty()) row.removeLast();
        shown.push_back(row);
    }
    EXPECT_EQ(viaSsconvert(path), shown) << dump(viaSsconvert(path));
}

// Thousands of distinct strings and long ones push the shared string table
// over many CONTINUE records, with strings split between records.
TEST(XlsWriter, LargeStringTableSplitsAcrossRecords) {
    XlsSheet sheet(QStringLiteral("任务"));
    Rows expected;
    // Column 0 holds 3000 distinct texts, and column 1 repeats one text on every row.
    for (int r = 0; r < 3000; ++r) {
        const QString a = QStringLiteral("联系人%1号码簿条目").arg(r);
        const QString b = QStringLiteral("same text on every row");
        sheet.setText(r, 0, a);
        sheet.setText(r, 1, b);
        expected.push_back({"t:" + a, "t:" + b});
    }
    auto longText = [](int n) {
        QString s;
        // Cycles through 500 consecutive CJK characters from U+4E00, so every character needs more
        // than one byte in UTF-8.
        for (int i = 0; i < n; ++i) s += QChar(0x4E00 + (i % 500));
        return s;
    };
    sheet.setText(3000, 0, longText(4000)); // fills most of a record
    expected.push_back({"t:" + longText(4000)});

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.xls"));
    spreadsheet::writeXlsFile(path, sheet);
    // EXPECT_TRUE on == instead of EXPECT_EQ, so a mismatch does not print thousands of rows.
    EXPECT_TRUE(viaXlrd(path) == expected);
    EXPECT_TRUE(viaFreeXL(path) == expected);

    // Texts longer than a record are split over records. FreeXL 1.0.6 reads a
    // split text from memory it never filled (in files of other writers too),
    // so the other two readers check these.
    sheet.setText(3001, 0, longText(6000));
    sheet.setText(3002, 0, longText(20000));
    expected.push_back({"t:" + longText(6000)});
    expected.push_back({"t:" + longText(20000)});
    // The file is written again to the same path, which replaces the first file.
    spreadsheet::writeXlsFile(path, sheet);
    EXPECT_TRUE(viaXlrd(path) == expected);
    const Rows shown = viaSsconvert(path);
    // Only the two long rows are compared, because ssconvert's shown cells carry no "t:" tag.
    ASSERT_EQ(shown.size(), expected.size());
    EXPECT_EQ(shown[3001], QStringList{longText(6000)});
    EXPECT_EQ(shown[3002], QStringList{longText(20000)});
}

TEST(XlsWriter, SmallAndEmptySheetsOpen) {
    QTemporaryDir dir;
    XlsSheet empty;
    spreadsheet::writeXlsFile(dir.filePath("empty.xls"), empty);
    // A sheet with no cells reads back as no rows at all.
    EXPECT_TRUE(viaXlrd(dir.filePath("empty.xls")).empty());
    EXPECT_TRUE(viaFreeXL(dir.filePath("empty.xls")).empty());

    XlsSheet one;
    one.setNumber(0, 0, 42);
    spreadsheet::writeXlsFile(dir.filePath("one.xls"), one);
    EXPECT_EQ(viaXlrd(dir.filePath("one.xls")), Rows{{"n:42"}});
    EXPECT_EQ(viaSsconvert(dir.filePath("one.xls")), Rows{{"42"}});
}

// The last row a sheet holds is written; one more and nothing is written at
// all, and a file already there keeps its content.
TEST(XlsWriter, RowLimitRefusedWithNothingWritten) {
    QTemporaryDir dir;
    XlsSheet full;
    // Rows before this one read back as empty rows, because trim removes only rows at the end. The
    // count read back is therefore kXlsMaxRows.
    full.setText(spreadsheet::kXlsMaxRows - 1, 0, QStringLiteral("最后一行"));
    const QString fullPath = dir.filePath(QStringLiteral("full.xls"));
    spreadsheet::writeXlsFile(fullPath, full);
    const Rows back = viaXlrd(fullPath);
    ASSERT_EQ(back.size(), size_t(spreadsheet::kXlsMaxRows));
    EXPECT_EQ(back.back(), QStringList{"t:最后一行"});

    XlsSheet tooBig = full;
    // Row index kXlsMaxRows is one past the last row.
    tooBig.setNumber(spreadsheet::kXlsMaxRows, 0, 1);
    const QString fresh = dir.filePath(QStringLiteral("fresh.xls"));
    try {
        spreadsheet::writeXlsFile(fresh, tooBig);
        FAIL() << "a sheet of 65537 rows was written";
    } catch (const kesta::Exception &e) {
        // The message must name both the row count asked for and the limit.
        EXPECT_TRUE(e.message().contains(QStringLiteral("65537"))) << e.what();
        EXPECT_TRUE(e.message().contains(QStringLiteral("65536"))) << e.what();
    }
    EXPECT_FALSE(QFile::exists(fresh));

    const QString existing = dir.filePath(QStringLiteral("existing.xls"));
    testsupport::writeFile(existing, "old content");
    EXPECT_THROW(spreadsheet::writeXlsFile(existing, tooBig), kesta::Exception);
    EXPECT_EQ(testsupport::readFile(existing), QByteArray("old content"));
    // The two files are full.xls and existing.xls. fresh.xls was never created.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2); // no temporary left behind

    XlsSheet wide;
    // Column kXlsMaxColumns is one past the last column, and the text below is one character over
    // the limit. Both are refused, and fresh.xls still does not appear.
    wide.setText(0, spreadsheet::kXlsMaxColumns, QStringLiteral("x"));
    EXPECT_THROW(spreadsheet::writeXlsFile(fresh, wide), kesta::Exception);
    XlsSheet longCell;
    longCell.setText(0, 0, QString(spreadsheet::kXlsMaxTextLength + 1, u'x'));
    EXPECT_THROW(spreadsheet::writeXlsFile(fresh, longCell), kesta::Exception);
    EXPECT_FALSE(QFile::exists(fresh));
}

TEST(XlsWriter, FolderThatCannotBeWrittenIsAnError) {
    XlsSheet sheet;
    sheet.setText(0, 0, QStringLiteral("x"));
    // The parent folder does not exist, so the file cannot be created.
    EXPECT_THROW(spreadsheet::writeXlsFile(QStringLiteral("/nonexistent-folder/x.xls"), sheet), kesta::Exception);
}

TEST(XlsWriter, AFullDiskIsAnErrorAndLeavesTheOldFile) {
    QTemporaryDir dir;
    const QString existing = dir.filePath(QStringLiteral("existing.xls"));
    testsupport::writeFile(existing, "old content");
    XlsSheet sheet;
    sheet.setText(0, 0, QStringLiteral("x")); // a small file: written in one go at the end
    {
        // The limit object lives only in this block, so the checks after it run without it.
        const testsupport::FileSizeLimit full(0);
        EXPECT_THROW(spreadsheet::writeXlsFile(existing, sheet), kesta::Exception);
    }
    EXPECT_EQ(testsupport::readFile(existing), QByteArray("old content"));
    // Hidden is included so that a dot-named temporary file would also be counted.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("existing.xls")});
}

TEST(XlsWriter, WhichGridTextsAreNumbers) {
    struct Case {
        const char *text;
        bool number;
        double value;
    };
    // Accepted texts are canonical ASCII decimals of at most 15 digits: no sign other than '-', no
    // "-0", no leading zeros except "0" itself, no trailing zero after the point, no exponent, no
    // spaces and no separators. "123456789012345" (15 digits) is a number and "1234567890123456"
    // is not. Full-width "１２" is refused.
    const Case cases[] = {
        {"0", true, 0},
        {"801", true, 801},
        {"-12", true, -12},
        {"3.25", true, 3.25},
        {"13800138000", true, 13800138000.0},
        {"123456789012345", true, 123456789012345.0},
        {"1234567890123456", false, 0}, // more digits than a double keeps
        {"0571", false, 0},
        {"00", false, 0},
        {"-0", false, 0},
        {"+5", false, 0},
        {"1.50", false, 0},
        {"1.", false, 0},
        {".5", false, 0},
        {"1e5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"", false, 0},
        {"１２", false, 0},
        {"0.001", true, 0.001},
        {"12,000", false, 0},
    };
    for (const Case &c : cases) {
        // Starts at -1, so a reported number that never set v fails the value check.
        double v = -1;
        EXPECT_EQ(spreadsheet::readsAsPlainNumber(QString::fromUtf8(c.text), &v), c.number) << c.text;
        if (c.number) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// The templates beside the program carry the heading rows of the two imports.
TEST(XlsTemplates, HeadingRowsOfBothImports) {
    const QString dir = QStringLiteral(KESTA_PROGRAM_DIR "/RsFile/");
    const Rows calls = viaXlrd(dir + QStringLiteral("导入任务外呼模板文件.xls"));
    EXPECT_EQ(calls, Rows({{"t:姓名", "t:号码", "t:数据1", "t:数据2", "t:数据3"}}));
    // The contacts template is read with FreeXL and the calls template with xlrd, so the two
    // readers check one template each.
    const Rows contacts = viaFreeXL(dir + QStringLiteral("导入联系人模板文件.xls"));
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].size(), 17); // columns A to Q
    EXPECT_EQ(contacts[0].mid(0, 2), QStringList({"t:姓名", "t:分组"}));
    EXPECT_EQ(contacts[0].mid(8, 5), QStringList({"t:电话", "t:手机", "t:传真", "t:其他电话", "t:其他电话2"}));
    EXPECT_EQ(contacts[0].last(), QStringLiteral("t:备注"));
}
