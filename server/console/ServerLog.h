#pragma once
// The server's daily log: "<profile>/Velmaro.NET/Log/SaverLog<yyyy-mm-dd>.log",
// one line per entry, "<date and time>--<text>" with CR LF, in the locale's
// 8-bit encoding. Safe from any thread: each entry is appended whole with one
// write, so entries of other threads or processes never cut into it. The
// folder and its files are the owner's only (0700, 0600).
#include <QDateTime>
#include <QString>

namespace norvex {

// Raises kesta::InOutError with the system's error text when the entry cannot
// be written; nothing is written then.
void writeServerLog(const QString &text);
// The same for a given profile folder and time.
void writeServerLog(const QString &profileDir, const QDateTime &now, const QString &text);

// The day's file for a profile folder.
QString serverLogFile(const QString &profileDir, QDate day);

} // namespace norvex
