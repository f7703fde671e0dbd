#pragma once
// The sheet reader program's answer on its standard output (docs/sheet-reader.md):
// frames of a tag byte, a 32-bit little-endian length and that many bytes.
//   'S'  the sheet: columns (u32), rows (u32), then the sheet's name (UTF-8)
//   'R'  one row: exactly `columns` cells, each a length (u32) and UTF-8 text
//   'E'  the end, empty, after exactly `rows` rows
//   'F'  a failure: the reason (UTF-8)
// Nothing may follow 'E' or 'F'. The reader runs on files from outside, so
// the console reads the answer as untrusted input: every count and length is
// checked against what is left before anything is allocated for it.
#include "platform/spreadsheet/XlsReader.h"

#include <QByteArray>

namespace spreadsheet {

// The largest sheet an .xls can hold (BIFF8): the answer can claim no more.
inline constexpr qint64 kMaxSheetRows = 65536;
inline constexpr qint64 kMaxSheetColumns = 256;

QByteArray sheetHeaderFrame(const QString &name, int columns, int rows);
QByteArray sheetRowFrame(const QStringList &cells);
QByteArray sheetEndFrame();
QByteArray sheetFailureFrame(const QString &reason);

// The sheet of a complete answer. Raises kesta::Exception with the reader's
// own reason for an 'F' frame, or with what is wrong with the answer
// (cut short, malformed, more than maxCells cells).
SheetText decodeSheetFrames(const QByteArray &answer, qint64 maxCells = kMaxCells);

} // namespace spreadsheet
