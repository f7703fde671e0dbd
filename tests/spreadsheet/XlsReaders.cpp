/*
 * Turns an .xls file into rows of cell strings so that tests can compare the same file as seen by
 * three readers. xlrd runs as a python3 child process that prints the first sheet as JSON, FreeXL
 * is called in this process cell by cell, and ssconvert converts to CSV in a temporary directory,
 * which parseCsv splits. The first two readers tag each cell with its kind through the same
 * formatting, while ssconvert's cells are the shown text without a tag. Every reader ends with
 * trim, so differences in padding never decide a comparison.
 */
#include "tests/spreadsheet/XlsReaders.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <freexl.h>

#include <cmath>

namespace xlsreaders {

namespace {

// Seventeen significant digits give back the exact double, and 'g' drops trailing zeros, so 801
// becomes "n:801" and 3.25 becomes "n:3.25" in both readers.
QString number(double d) { return QStringLiteral("n:") + QString::number(d, 'g', 17); }

// Drops empty cells at the end of each row and empty rows at the end, as the
// readers differ in how far they pad.
void trim(Rows *rows) {
    // For example {"a", "", ""} becomes {"a"}, and rows left empty at the end are removed. Empty
    // rows in the middle stay, so row positions are kept.
    for (auto &r : *rows)
        while (!r.isEmpty() && r.last().isEmpty()) r.removeLast();
    while (!rows->empty() && rows->back().isEmpty()) rows->pop_back();
}

} // namespace

bool readWithXlrd(const QString &path, Rows *rows, QString *error) {
    // Reads sheet index 0, whatever its name. Cell kinds other than text, number and empty come
    // out as '?' with str() of the value. The sheet name is printed, but this code does not read
    // it.
    static const char *script = R"(
import json, sys, xlrd
book = xlrd.open_workbook(sys.argv[1])
sh = book.sheet_by_index(0)
out = []
for r in range(sh.nrows):
    row = []
    for c in range(sh.ncols):
        cell = sh.cell(r, c)
        if cell.ctype == xlrd.XL_CELL_TEXT: row.append(['t', cell.value])
        elif cell.ctype == xlrd.XL_CELL_NUMBER: row.append(['n', cell.value])
        elif cell.ctype == xlrd.XL_CELL_EMPTY: row.append(['', ''])
        else: row.append(['?', str(cell.value)])
    out.append(row)
sys.stdout.write(json.dumps({'name': sh.name, 'rows': out}))
)";
    QProcess p;
    // The script goes through -c and the path is its own argv entry (sys.argv[1]), so no shell
    // ever parses the file name.
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(script), path});
    // Waits up to two minutes. A timeout or a non-zero exit reports python's stderr, such as an
    // xlrd traceback, as the error.
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        *error = QString::fromUtf8(p.readAllStandardError());
        return false;
    }
    const QJsonArray all = QJsonDocument::fromJson(p.readAllStandardOutput())[QStringLiteral("rows")].toArray();
    rows->clear();
    for (const auto &r : all) {
        QStringList cells;
        for (const auto &c : r.toArray()) {
            const QJsonArray pair = c.toArray();
            const QString kind = pair[0].toString();
            if (kind == QLatin1String("t"))
                cells << QStringLiteral("t:") + pair[1].toString();
            else if (kind == QLatin1String("n"))
                cells << number(pair[1].toDouble());
            else if (kind.isEmpty())
                cells << QString();
            else
                cells << QStringLiteral("?:") + pair[1].toString();
        }
        rows->push_back(cells);
    }
    trim(rows);
    return true;
}

bool readWithFreeXL(const QString &path, Rows *rows, QString *error) {
    const void *handle = nullptr;
    // encodeName gives the local 8-bit form of the path, so file names such as 导出.xls reach the C
    // library.
    if (freexl_open(QFile::encodeName(path).constData(), &handle) != FREEXL_OK) {
        *error = QStringLiteral("freexl_open failed");
        return false;
    }
    unsigned int nrows = 0;
    unsigned short ncols = 0;
    // Once ok is false, both loops stop at their next test, so no cell is read after the first
    // failure.
    bool ok = freexl_select_active_worksheet(handle, 0) == FREEXL_OK &&
              freexl_worksheet_dimensions(handle, &nrows, &ncols) == FREEXL_OK;
    rows->clear();
    for (unsigned r = 0; ok && r < nrows; ++r) {
        QStringList cells;
        for (unsigned short c = 0; ok && c < ncols; ++c) {
            FreeXL_CellValue v;
            // The row read so far is still pushed below. The file is closed and false is returned
            // with the rows gathered up to this point.
            if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK) {
                ok = false;
                break;
            }
            switch (v.type) {
            case FREEXL_CELL_INT:
                // Integer cells go through the same double formatting, so an integer 801 and a
                // double 801 both read "n:801".
                cells << number(v.value.int_value);
                break;
            case FREEXL_CELL_DOUBLE:
                cells << number(v.value.double_value);
                break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
                cells << QStringLiteral("t:") + QString::fromUtf8(v.value.text_value);
                break;
            case FREEXL_CELL_NULL:
                cells << QString();
                break;
            default:
                cells << QStringLiteral("?:") + QString::fromUtf8(v.value.text_value);
                break;
            }
        }
        rows->push_back(cells);
    }
    freexl_close(handle);
    if (!ok) *error = QStringLiteral("freexl could not read a cell");
    trim(rows);
    return ok;
}

// ssconvert's CSV: fields separated by commas, quoted when they hold a comma,
// a quote or a line break, quotes doubled inside.
static Rows parseCsv(const QString &csv) {
    // A small state machine. For the line a,"b,""c""" followed by a newline, the result is the row
    // {a, b,"c"}: the quote turns on quoted mode, the inner comma is kept, each doubled quote adds
    // one quote, and the last quote ends quoted mode.
    Rows rows;
    QStringList row;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < csv.size(); ++i) {
        const QChar c = csv[i];
        if (quoted) {
            if (c == u'"' && i + 1 < csv.size() && csv[i + 1] == u'"') {
                field += u'"';
                ++i;
            } else if (c == u'"')
                quoted = false;
            else
                field += c;
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            row << field;
            field.clear();
        } else if (c == u'\n') {
            row << field;
            field.clear();
            rows.push_back(row);
            row.clear();
        } else if (c != u'\r') {
            field += c;
        }
    }
    // A last line without a trailing newline is still kept. A file that ends in a newline adds no
    // extra empty row.
    if (!field.isEmpty() || !row.isEmpty()) {
        row << field;
        rows.push_back(row);
    }
    return rows;
}

bool readWithSsconvert(const QString &path, Rows *rows, QString *error) {
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("out.csv"));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With HOME set to the temporary directory, anything ssconvert writes under HOME is removed
    // along with the CSV.
    env.insert(QStringLiteral("HOME"), dir.path());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("ssconvert"), {QStringLiteral("--export-type=Gnumeric_stf:stf_csv"), path, csv});
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        *error = QString::fromUtf8(p.readAllStandardError());
        return false;
    }
    QFile f(csv);
    // ssconvert can exit with 0 and still write no file, so the file's absence is reported on its
    // own.
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("ssconvert wrote nothing: ") + QString::fromUtf8(p.readAllStandardError());
        return false;
    }
    // Gnumeric shows a negative number with the minus sign U+2212.
    *rows = parseCsv(QString::fromUtf8(f.readAll()).replace(QChar(0x2212), u'-'));
    trim(rows);
    return true;
}

} // namespace xlsreaders
