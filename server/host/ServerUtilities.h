#pragma once
// Small free routines of the server program: the value scramblers, process
// termination by executable name, pinyin initials and the user profile folder.
#include <QByteArray>
#include <QString>

namespace norvex {

// Two upper-case hex digits per character: the low byte of each character
// exclusive-or'd with the scramble table, whose index restarts at 0 per call
// and wraps after eight characters. Table A serves the administrator password,
// table B the stored configuration values.
QString ScramblePassword(const QString &s);
QString ScrambleConfigValue(const QString &s);
// The plain text of a table-B scrambled form; a last odd digit is ignored. A
// pair that is not hexadecimal raises kesta::ConvertError.
QString UnscrambleConfigValue(const QString &s);

// Terminates every process whose executable's file name, or whose whole
// executable path, equals name with ASCII letters compared without case. The
// walk goes in process-list order and ends with the caller if it matches. True
// when the last termination attempt succeeded, false when none was made or the
// last one failed.
// Only processes of this process's own user are signalled, and never its
// parent.
bool KillProcessByName(const QString &name);
// The same, limited further to processes that run this program's own
// executable file: an unrelated program that shares the name is left alone.
// The console's close uses it.
bool KillOwnProcessesByName(const QString &name);

// Pinyin initials of a text in the locale's 8-bit encoding (read up to its
// first zero byte), in the same encoding; at most 255 bytes, never cutting a
// character.
QByteArray GetPinyinInitials(const QByteArray &ansi);

// The user's profile folder without a trailing '/'.
QString GetUserProfileDir();

} // namespace norvex
