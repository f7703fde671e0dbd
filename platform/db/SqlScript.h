#pragma once
// Splitting a script of several statements, since a driver runs one at a time.
#include <QString>
#include <QStringList>

namespace db {

// The statements of a script, split at ';' outside quotes, brackets and
// comments; comments are dropped and empty statements skipped. No trigger
// bodies (BEGIN ... END holding ';').
QStringList splitSqlScript(const QString &script);

} // namespace db
