#pragma once
// Comparisons that ignore the case of the letters A-Z only, as the agents'
// identifiers and executable names are compared: every other character,
// accented and Chinese letters included, must match exactly.
#include <QString>

namespace text {

inline QString upperAscii(QString s) {
    for (QChar &c : s)
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) c = QChar(c.unicode() - 'a' + 'A');
    return s;
}

inline bool sameTextAscii(const QString &a, const QString &b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode(), y = b[i].unicode();
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - u'a' + u'A');
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - u'a' + u'A');
        if (x != y) return false;
    }
    return true;
}

} // namespace text
