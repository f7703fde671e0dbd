#pragma once
// Writes one-sheet .xls workbooks: the BIFF8 record format inside an OLE2
// compound file. No packaged library writes that old format any more, and the
// grid export and the import templates need nothing beyond text and numbers.
//
// Strings are stored as UTF-16, so Chinese text survives exactly. A file is
// either written whole or not at all: the bytes are built in memory first and
// land through a temporary file that replaces the target only when complete.
#include <QByteArray>
#include <QString>

#include <variant>
#include <vector>

namespace spreadsheet {

// What one .xls sheet can hold.
inline constexpr int kXlsMaxRows = 65536;
inline constexpr int kXlsMaxColumns = 256;
inline constexpr int kXlsMaxTextLength = 32767;

class XlsSheet {
public:
    explicit XlsSheet(QString name = QStringLiteral("Sheet1"));

    const QString &name() const { return name_; }

    // Empty text leaves the cell empty. Rows and columns start at 0 and may go
    // past what a sheet holds; writing such a sheet is what gets refused.
    void setText(int row, int column, const QString &text);
    void setNumber(int row, int column, double value);
    // A cell as a grid shows it: text that reads as a plain decimal number and
    // reads back the same (no leading zero, no sign but '-', at most 15
    // significant digits) is stored as a number, anything else as text, so
    // 0571... and 13800138000123456 keep every digit.
    void setGridText(int row, int column, const QString &text);

    int rowCount() const { return int(rows_.size()); }
    int columnCount() const { return columns_; }

    using Cell = std::variant<std::monostate, QString, double>;
    const Cell &cell(int row, int column) const;

private:
    Cell &slot(int row, int column);

    QString name_;
    std::vector<std::vector<Cell>> rows_;
    int columns_ = 0;
};

// True when `text` is one a grid cell would show for the number `*value`
// (see setGridText).
bool readsAsPlainNumber(const QString &text, double *value = nullptr);

// The whole file as bytes; throws kesta::Exception when the sheet is larger
// than a sheet can hold or a text is too long for a cell.
QByteArray xlsFileBytes(const XlsSheet &sheet);

// Writes the file, replacing one that is there only when the new one is
// complete; throws kesta::Exception (nothing written) on any failure.
void writeXlsFile(const QString &path, const XlsSheet &sheet);

} // namespace spreadsheet
