#pragma once
// The locale's 8-bit encoding, standing in for the system ANSI code page of the
// Windows original: log files, ini files and texts handed to 8-bit routines.
// Conversions never fail: what the encoding cannot hold becomes '?', bytes that
// do not decode become U+FFFD.
#include <QByteArray>
#include <QString>

namespace text {

QByteArray toAnsi(const QString &s);
QString fromAnsi(const QByteArray &bytes);

// The same conversions with a named ICU converter ("GBK", "UTF-8", ...); an
// unknown name falls back to UTF-8.
QByteArray encodeAs(const QString &s, const char *codeset);
QString decodeAs(const QByteArray &bytes, const char *codeset);

// The locale's codeset name as nl_langinfo(CODESET) reports it, read once.
const char *ansiCodeset();

} // namespace text
