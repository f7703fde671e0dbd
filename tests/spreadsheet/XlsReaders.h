#pragma once
// Independent readers of .xls files for the tests: Debian's python3-xlrd,
// gnumeric's ssconvert and FreeXL. Each gives the first sheet as rows of
// cells, a cell written as "t:<text>", "n:<number>" or "" when empty.
#include <QString>
#include <QStringList>

#include <vector>

namespace xlsreaders {

using Rows = std::vector<QStringList>;

// False with `error` set when the reader refused the file.
bool readWithXlrd(const QString &path, Rows *rows, QString *error);
bool readWithFreeXL(const QString &path, Rows *rows, QString *error);
// ssconvert's CSV of the sheet: text as the spreadsheet shows each cell.
bool readWithSsconvert(const QString &path, Rows *rows, QString *error);

} // namespace xlsreaders
