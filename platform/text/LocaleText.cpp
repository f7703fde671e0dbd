#include "platform/text/LocaleText.h"

namespace text {

QLocale operatorLocale(const QLocale &user) {
    return user.language() == QLocale::C ? QLocale(QLocale::Chinese, QLocale::China) : user;
}

QString withoutTimeZone(const QString &format) {
    QString out;
    out.reserve(format.size());
    bool dropFollowingBlanks = false;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format.at(i);
        if (c == u'\'') {
            // A quoted literal (with '' for a quote) is copied as it stands.
            qsizetype j = i + 1;
            while (j < format.size()) {
                if (format.at(j) == u'\'') {
                    if (j + 1 < format.size() && format.at(j + 1) == u'\'') {
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                ++j;
            }
            out += QStringView(format).mid(i, j - i);
            i = j;
            dropFollowingBlanks = false;
            continue;
        }
        if (c == u't') {
            while (i < format.size() && format.at(i) == u't') ++i;
            // The blank that separated the zone from the time goes with it.
            if (!out.isEmpty() && out.back().isSpace()) {
                while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
            } else {
                dropFollowingBlanks = true;
            }
            continue;
        }
        if (dropFollowingBlanks && c.isSpace()) {
            ++i;
            continue;
        }
        dropFollowingBlanks = false;
        out += c;
        ++i;
    }
    return out.trimmed();
}

QString shortDateText(QDate date, const QLocale &locale) { return locale.toString(date, QLocale::ShortFormat); }

QString longTimeText(QTime time, const QLocale &locale) {
    return locale.toString(time, withoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
}

QString dateTimeText(const QDateTime &dateTime, const QLocale &locale) {
    return shortDateText(dateTime.date(), locale) + u' ' + longTimeText(dateTime.time(), locale);
}

} // namespace text
