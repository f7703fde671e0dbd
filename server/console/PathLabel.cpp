/*
 * Breaks the text into lines wherever the next character would pass the contents width, and counts
 * how many line spacings fit the contents height. When more lines are needed than fit, the first
 * lines are kept and the last shows "…" plus as much of the path's end as fits. Painting and the
 * tooltip both work from these same counts.
 */
#include "server/console/PathLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace norvex {

QStringList PathLabel::wrapped() const {
    const QFontMetrics fm = fontMetrics();
    const int width = contentsRect().width();
    QStringList lines;
    QString line;
    for (const QChar c : text()) {
        // The check needs a non-empty line, so a character wider than the label still gets a line
        // of its own.
        if (!line.isEmpty() && fm.horizontalAdvance(line + c) > width) {
            lines << line;
            line.clear();
        }
        line += c;
    }
    if (!line.isEmpty()) lines << line;
    return lines;
}

// Never below one line. For example, height 40 with spacing 16 gives 2.
int PathLabel::lineCapacity() const { return qMax(1, contentsRect().height() / fontMetrics().lineSpacing()); }

bool PathLabel::isElided() const { return wrapped().size() > lineCapacity(); }

QStringList PathLabel::displayedLines() const {
    QStringList lines = wrapped();
    const int capacity = lineCapacity();
    if (lines.size() <= capacity) return lines;
    // The first lines as they come; the last one ends with the path's end (the
    // folder's own name), after "…".
    lines = lines.mid(0, capacity - 1);
    const QFontMetrics fm = fontMetrics();
    const int width = contentsRect().width();
    const QString path = text();
    QString tail;
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        if (fm.horizontalAdvance(QStringLiteral("…") + path.at(i) + tail) > width) break;
        tail.prepend(path.at(i));
    }
    lines << QStringLiteral("…") + tail;
    return lines;
}

void PathLabel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const QRect r = contentsRect();
    const int spacing = fontMetrics().lineSpacing();
    int y = r.top();
    for (const QString &line : displayedLines()) {
        style()->drawItemText(&p, QRect(r.left(), y, r.width(), spacing), Qt::AlignLeft | Qt::AlignTop, palette(),
                              isEnabled(), line, foregroundRole());
        y += spacing;
    }
}

bool PathLabel::event(QEvent *event) {
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        if (isElided())
            QToolTip::showText(help->globalPos(), text(), this);
        else
            QToolTip::hideText();
        // The tooltip event is consumed here, so QLabel never shows a tip of its own.
        return true;
    }
    return QLabel::event(event);
}

} // namespace norvex
