#pragma once
// A label that shows a folder: broken across its lines anywhere (a path has no
// blanks to wrap at), and, where even that does not fit, its beginning and its
// end with "…" between and the whole path as the label's tip. text() stays the
// whole path.
#include <QLabel>
#include <QStringList>

namespace norvex {

class PathLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    // The lines as drawn now.
    QStringList displayedLines() const;
    // True when the path does not fit whole and the tip shows it.
    bool isElided() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    QStringList wrapped() const;
    int lineCapacity() const;
};

} // namespace norvex
