#pragma once
// The server's 8-bit code page, standing in for the system ANSI code page of the
// Windows original: the AnsiString texts of the service, log files and ini files.
//
// It is the site's setting when one is made (setAnsiCodeset), else the locale's
// codeset when that can hold Chinese text, else UTF-8: a server started with no
// locale (codeset ASCII) must not lose its agents' names.
#include <QByteArray>
#include <QString>

namespace text {

// Lenient conversions, for the log and configuration files: what the code page
// cannot hold becomes '?', bytes that do not decode become U+FFFD.
QByteArray toAnsi(const QString &s);
QString fromAnsi(const QByteArray &bytes);

// Checked conversions, for texts that travel to and from clients: a character
// the code page cannot hold, or bytes that are not text in it, raise a
// kesta::Exception (EConvertError) naming the code page; nothing becomes '?'.
QByteArray toAnsiChecked(const QString &s);
QString fromAnsiChecked(const QByteArray &bytes);

// The same conversions with a named ICU converter ("GBK", "UTF-8", ...); an
// unknown name falls back to UTF-8.
QByteArray encodeAs(const QString &s, const char *codeset);
QString decodeAs(const QByteArray &bytes, const char *codeset);
QByteArray encodeChecked(const QString &s, const char *codeset);
QString decodeChecked(const QByteArray &bytes, const char *codeset);

// The code page in use, by the name ICU and the documents know it ("UTF-8", "GBK").
const char *ansiCodeset();

// The locale's codeset as nl_langinfo(CODESET) reports it ("ANSI_X3.4-1968"
// without a locale).
const char *localeCodeset();

// The code page a server in a locale of this codeset uses without a setting:
// the codeset itself when it can hold Chinese text, else "UTF-8".
const char *codesetForLocale(const char *localeCodeset);

// True when the named code page can hold Chinese text.
bool holdsChinese(const char *codeset);

// Sets the code page; empty chooses again from the locale. Throws a
// kesta::Exception for a name ICU does not know or a code page that cannot hold
// Chinese text. Call before the endpoint serves: texts already exchanged are not
// converted again.
void setAnsiCodeset(const QString &name);

} // namespace text
