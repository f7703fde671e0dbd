#pragma once
// Reading the active sheet of an .xls workbook (BIFF5/BIFF8) as the texts a
// spreadsheet program shows: FreeXL reads the cells; the workbook stream itself
// (through libgsf) tells which sheet is active, whether the workbook is
// encrypted, how big its sheets are, what the formulas' results read and the
// shared string table's texts.
#include <QString>
#include <QStringList>
#include <QVector>

namespace spreadsheet {

struct SheetText {
    QString name;
    int columns = 0;
    QVector<QStringList> rows; // every row holds `columns` texts; empty cells empty
};

// Cells a workbook may hold in all its sheets before it counts as too big to read.
inline constexpr qint64 kMaxCells = 12'000'000;

// Reads the sheet the workbook shows when opened. Raises kesta::Exception with a
// plain reason (not an .xls file, damaged or cut short, encrypted, too big).
SheetText readActiveSheet(const QString &path, qint64 maxCells = kMaxCells);

// The text of a number as a spreadsheet shows it in a general cell, whole numbers
// in full: 13800138000, 42, 3.5.
QString numberText(double value);

} // namespace spreadsheet
