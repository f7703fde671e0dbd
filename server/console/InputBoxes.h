#pragma once
// The modal input boxes, laid out in average character units of their font the
// way classic Windows dialogs were: the plain one and one whose edit hides what
// is typed.
#include <QChar>
#include <QFont>
#include <QFontMetrics>
#include <QSize>
#include <QString>

class QLineEdit;

namespace norvex {

// a * b / c rounded to the nearest integer, halves away from zero (MulDiv);
// -1 when c is 0.
int MulDiv(int a, int b, int c);

// The average width of the letters "A"-"Z" and "a"-"z" (rounded down) and the
// character height of a font.
QSize MeasureAverageCharSize(const QFontMetrics &metrics);
QSize MeasureAverageCharSize(const QFont &font);

// Shows the box modally (window thread only): prompt above an edit of at most
// 255 characters that shows passwordChar for every character (QChar() shows the
// text itself), "确定" (Enter) and "取消" (Esc). On "确定" value becomes the typed
// text and the result is true; otherwise value stays as it was. The children
// are named "Label", "Edit", "OKButton" and "CancelButton".
bool InputQueryMasked(const QString &caption, const QString &prompt, QString &value, QChar passwordChar);

// The standard input box: the same box without the mask. Its edit grows to show
// the value whole (the children are named as above).
bool InputQuery(const QString &caption, const QString &prompt, QString &value);

// Hides what is typed into edit behind passwordChar (not the style's bullet).
void setPasswordCharacter(QLineEdit *edit, QChar passwordChar);

} // namespace norvex
