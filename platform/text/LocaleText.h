#pragma once
// Dates and times as the user's locale writes them, for the log, the status bar
// and the agents' login times. The long time has no time-zone part: the Windows
// long time format never had one, and the log must not change with the zone.
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTime>

namespace text {

// The locale the operator's texts follow: the user's own, except a bare C or
// POSIX locale (a start by a service manager or a bare shell, LANG=C.UTF-8),
// which writes dates in English words: then the Chinese one, as every other
// text on screen and in the log is Chinese.
QLocale operatorLocale(const QLocale &user);
inline QLocale operatorLocale() { return operatorLocale(QLocale::system()); }

QString shortDateText(QDate date, const QLocale &locale = operatorLocale());
QString longTimeText(QTime time, const QLocale &locale = operatorLocale());
// Short date, a blank, long time.
QString dateTimeText(const QDateTime &dateTime, const QLocale &locale = operatorLocale());

// A Qt time format with its time-zone fields ("t"...) and their separating
// blanks removed; quoted literals stay as they are.
QString withoutTimeZone(const QString &timeFormat);

} // namespace text
