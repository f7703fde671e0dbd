/*
 * Scans the raw bytes once, jumping from each '<' past comments, CDATA, processing instructions,
 * declarations and end tags, and counting in each start tag the '=' signs outside quoted values. A
 * construct without its end marker runs to the end of the input. The scan returns as soon as one
 * tag exceeds the limit, so such input gives limit + 1.
 */
#include "platform/remoting/XmlLimits.h"

#include <algorithm>

namespace remoting {

namespace {

// Position just past the end marker searched from `from`, or the end of xml.
qsizetype skipPast(const QByteArray &xml, qsizetype from, const char *marker, qsizetype markerLength) {
    const qsizetype at = xml.indexOf(QByteArrayView(marker, markerLength), from);
    // A missing marker gives the end of xml, which ends the outer loop.
    return at < 0 ? xml.size() : at + markerLength;
}

bool startsAt(const QByteArray &xml, qsizetype i, const char *s, qsizetype n) {
    return xml.size() - i >= n && QByteArrayView(xml.constData() + i, n) == QByteArrayView(s, n);
}

} // namespace

int maxAttributesPerElement(const QByteArray &xml, int limit) {
    int most = 0;
    qsizetype i = 0;
    const qsizetype n = xml.size();
    while (i < n) {
        const qsizetype lt = xml.indexOf('<', i);
        if (lt < 0) break;
        // The longer markers are tested before the plain "<!": otherwise a comment like "<!-- a>b
        // -->" would resume inside it at "b -->".
        if (startsAt(xml, lt, "<!--", 4)) {
            i = skipPast(xml, lt + 4, "-->", 3);
        } else if (startsAt(xml, lt, "<![CDATA[", 9)) {
            i = skipPast(xml, lt + 9, "]]>", 3);
        } else if (startsAt(xml, lt, "<?", 2)) {
            i = skipPast(xml, lt + 2, "?>", 2);
        } else if (startsAt(xml, lt, "<!", 2) || startsAt(xml, lt, "</", 2)) {
            i = skipPast(xml, lt + 2, ">", 1);
        } else {
            // A start tag: every '=' outside a quoted value begins an attribute.
            int count = 0;
            char quote = 0;
            qsizetype j = lt + 1;
            for (; j < n; ++j) {
                const char c = xml[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    // Example: with limit 64, the 65th '=' of a tag returns 65 at once.
                    if (++count > limit) return count;
                } else if (c == '>') {
                    break;
                }
            }
            most = std::max(most, count);
            // An unterminated tag leaves j at n, so i passes the end and the loop stops.
            i = j + 1;
        }
    }
    return most;
}

} // namespace remoting
