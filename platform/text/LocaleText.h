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

QString shortDateText(QDate date, const QLocale &locale = QLocale::system());
QString longTimeText(QTime time, const QLocale &locale = QLocale::system());
// Short date, a blank, long time.
QString dateTimeText(const QDateTime &dateTime, const QLocale &locale = QLocale::system());

// A Qt time format with its time-zone fields ("t"...) and their separating
// blanks removed; quoted literals stay as they are.
QString withoutTimeZone(const QString &timeFormat);

} // namespace text
