// The .xls reader on workbooks written by xlwt.
#include "platform/spreadsheet/XlsReader.h"
#include "platform/Exception.h"
#include "tests/batch/BatchFixture.h"

#include <QFile>

using spreadsheet::readActiveSheet;

namespace {

// Returns the message of the exception the reader throws, or "(read)" when the file reads, so a
// wrongly accepted file fails with visible text; a small maxCells exercises the size limit.
QString reasonOf(const QString &path, qint64 maxCells = spreadsheet::kMaxCells) {
    try {
        readActiveSheet(path, maxCells);
    } catch (const kesta::Exception &e) {
        return e.message();
    }
    return QStringLiteral("(read)");
}

} // namespace

TEST(XlsReader, ShowsCellsAsASpreadsheetDoes) {
    const spreadsheet::SheetText sheet = readActiveSheet(batchtest::fixture("cells.xls"));
    ASSERT_EQ(sheet.rows.size(), 6);
    ASSERT_EQ(sheet.columns, 5);
    EXPECT_EQ(sheet.rows[0], QStringList({"姓名", "号码", "数据1", "数据2", "数据3"}));
    // Whole numbers read without a decimal point or exponent, so 13800138000 stays a phone number.
    EXPECT_EQ(sheet.rows[1], QStringList({"张三", "13800138000", "42", "3.5", "-7"}));
    // A date cell reads as a date, a formula as its saved result, a quote as written.
    EXPECT_EQ(sheet.rows[2], QStringList({"李四", "010-1234 5678", "2024-05-06", "27600276000", "O'Brien"}));
    // An empty row is kept, padded to the sheet's five columns with empty strings.
    EXPECT_EQ(sheet.rows[3], QStringList({"", "", "", "", ""}));
    // Short rows are padded too, and the 15-digit number is shown in full.
    EXPECT_EQ(sheet.rows[4], QStringList({"", "0.1", "123456789012345", "", ""}));
    // Percent, decimals and thousands as the cell's format shows them; other formats read as general numbers.
    EXPECT_EQ(sheet.rows[5], QStringList({"50%", "1,234.50", "2.00", "13800138000", "-0.001"}));
}

TEST(XlsReader, ReadsTheActiveSheetNotTheLast) {
    const spreadsheet::SheetText sheet = readActiveSheet(batchtest::fixture("second-active.xls"));
    EXPECT_EQ(sheet.name, QStringLiteral("第二页"));
    ASSERT_EQ(sheet.rows.size(), 2);
    EXPECT_EQ(sheet.rows[0].value(0), QStringLiteral("second sheet"));
    EXPECT_EQ(sheet.rows[1].value(1), QStringLiteral("5"));
}

// Texts split across the records of the shared string table read back whole,
// and so does every text after such a split.
TEST(XlsReader, ReadsTextsSplitAcrossTheSharedStringRecords) {
    // Each line of many-texts.txt is row, column and expected text, separated by tabs; 6000 cells
    // are checked across 3000 rows.
    const spreadsheet::SheetText sheet = readActiveSheet(batchtest::fixture("many-texts.xls"));
    QFile expectedFile(batchtest::fixture("many-texts.txt"));
    ASSERT_TRUE(expectedFile.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(expectedFile.readAll()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 6000);
    ASSERT_EQ(sheet.rows.size(), 3000);
    int wrong = 0;
    for (const QString &line : lines) {
        const QStringList f = line.split(u'\t');
        ASSERT_EQ(f.size(), 3);
        const QString got = sheet.rows[f[0].toInt()].value(f[1].toInt());
        // Every mismatch is counted, but failures are reported only for the first five to keep the
        // output short.
        if (got != f[2] && ++wrong <= 5)
            ADD_FAILURE() << "row " << f[0].toStdString() << " column " << f[1].toStdString() << ": "
                          << got.toStdString() << " instead of " << f[2].toStdString();
    }
    EXPECT_EQ(wrong, 0);
}

// A damaged shared string table is refused as damaged, never read past its end.
TEST(XlsReader, RefusesADamagedSharedStringTable) {
    // The intact file of the same family reads, so the three damaged variants below fail only on
    // their damage; each must give exactly the damaged message, with nothing added.
    EXPECT_EQ(readActiveSheet(batchtest::fixture("sst-ok.xls")).rows.value(2).value(0), QStringLiteral("gamma"));
    for (const char *name : {"sst-count.xls", "sst-long.xls", "sst-index.xls"})
        EXPECT_EQ(reasonOf(batchtest::fixture(name)), QStringLiteral("文件不完整或已损坏")) << name;
}

TEST(XlsReader, NumberTexts) {
    // The cases show up to fifteen significant digits (2/3) and an exponent form from 1e15 upward.
    const std::pair<double, const char *> cases[] = {
        {13800138000.0, "13800138000"},
        {42.0, "42"},
        {-7.0, "-7"},
        {3.5, "3.5"},
        {0.1, "0.1"},
        {1e15, "1e+15"},
        {0.000123, "0.000123"},
        {2.0 / 3.0, "0.666666666666667"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(spreadsheet::numberText(value), QString::fromLatin1(text)) << text;
}

TEST(XlsReader, RefusesWhatItCannotReadWithAReason) {
    QTemporaryDir dir;
    const QString text = dir.path() + QStringLiteral("/notes.xls");
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("name,number\nzhang,13800138000\n");
    }
    const QString zip = dir.path() + QStringLiteral("/book.xls"); // an .xlsx named .xls
    {
        QFile f(zip);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The zip signature begins the file as it begins every .xlsx, so the reader must refuse it
        // as not an .xls.
        f.write(QByteArray("PK\x03\x04", 4) + QByteArray(200, '\0'));
    }
    const QString cut = dir.path() + QStringLiteral("/cut.xls");
    {
        QFile in(batchtest::fixture("big.xls")), out(cut);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
        // Half of a valid workbook is kept, so the header is sound but the data stops short.
        out.write(in.read(in.size() / 2));
    }
    const QString notXls = QStringLiteral("不是Excel 97-2003工作簿(.xls)文件");
    EXPECT_EQ(reasonOf(text), notXls);
    EXPECT_EQ(reasonOf(zip), notXls);
    EXPECT_EQ(reasonOf(dir.path() + QStringLiteral("/missing.xls")), QStringLiteral("文件不存在"));
    EXPECT_EQ(reasonOf(batchtest::fixture("encrypted.xls")),
              QStringLiteral("工作簿有密码保护(已加密),请去掉密码后再导入"));
    // Only the start is fixed because details may follow the damaged message.
    EXPECT_TRUE(reasonOf(cut).startsWith(QStringLiteral("文件不完整或已损坏"))) << reasonOf(cut).toStdString();
    // tasks10.xls holds more than 20 cells, so a limit of 20 refuses it as too big.
    EXPECT_TRUE(reasonOf(batchtest::fixture("tasks10.xls"), 20).startsWith(QStringLiteral("工作表太大")));
}
