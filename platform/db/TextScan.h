#pragma once
// Reads many rows of two columns straight from SQLite, without a QVariant per
// value: for loading a table's keys into memory at the start of a run.
#include <QSqlDatabase>
#include <QString>

#include <functional>

namespace db {

// Runs sql (no parameters) on an open SQLite database and calls row for each
// result row with column 0 as an integer and column 1 as text; text is null
// when column 1 is not text (NULL, a number or a blob). Raises DatabaseError.
void scanTaggedTexts(const QSqlDatabase &database, const QString &sql,
                     const std::function<void(int tag, const QString *text)> &row);

} // namespace db
