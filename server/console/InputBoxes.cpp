#include "server/console/InputBoxes.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>

#include <climits>
#include <cstdlib>

namespace norvex {

namespace {

// The edit's mask character comes from the style; this one answers with ours.
class PasswordCharStyle : public QProxyStyle {
public:
    explicit PasswordCharStyle(QChar c) : ch_(c) {}
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *ret) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return ch_.unicode();
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }

private:
    QChar ch_;
};

} // namespace

void setPasswordCharacter(QLineEdit *edit, QChar passwordChar) {
    auto *style = new PasswordCharStyle(passwordChar);
    style->setParent(edit);
    edit->setStyle(style);
    edit->setEchoMode(QLineEdit::Password);
}

int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    const long long p = static_cast<long long>(a) * b;
    const long long q =
        (std::llabs(p) + std::llabs(static_cast<long long>(c)) / 2) / std::llabs(static_cast<long long>(c));
    const long long r = ((p < 0) != (c < 0)) ? -q : q;
    return (r > INT_MAX || r < INT_MIN) ? -1 : static_cast<int>(r);
}

QSize MeasureAverageCharSize(const QFontMetrics &metrics) {
    static const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return QSize(metrics.horizontalAdvance(letters) / 52, metrics.height());
}

QSize MeasureAverageCharSize(const QFont &font) { return MeasureAverageCharSize(QFontMetrics(font)); }

namespace {

// The box of both input routines. The edit is 164 units wide, or wider in whole
// units where its value would not show whole, up to what the screen holds; the
// prompt wraps at the edit's width and the buttons stay centred under it.
bool inputBox(const char *objectName, const QString &caption, const QString &prompt, QString &value,
              QChar passwordChar) {
    // Built anew on each call and gone on return, whatever happens.
    QDialog form(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    form.setObjectName(QString::fromLatin1(objectName));
    form.setWindowTitle(caption);
    form.setModal(true);

    const QSize avg = MeasureAverageCharSize(form.font());
    const int x = qMax(1, avg.width()), y = avg.height();

    auto *edit = new QLineEdit(&form);
    edit->setObjectName(QStringLiteral("Edit"));
    if (!passwordChar.isNull()) {
        setPasswordCharacter(edit, passwordChar);
    }
    edit->setMaxLength(255);
    edit->setText(value);
    edit->selectAll();

    // The edit's frame and margins: its size hint is 17 "x" wide inside them.
    const QFontMetrics fm = edit->fontMetrics();
    const int chrome = edit->sizeHint().width() - 17 * fm.horizontalAdvance(QLatin1Char('x'));
    // The text, the cursor after it and one character of room.
    const int needed = fm.horizontalAdvance(edit->displayText()) + chrome + 1 + x;
    int editUnits = qMax(164, (needed * 4 + x - 1) / x);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        editUnits = qMin(editUnits, qMax(164, (screen->availableGeometry().width() - 40) * 4 / x - 16));
    const int spare = (editUnits - 164) / 2;
    const int clientWidth = MulDiv(editUnits + 16, x, 4);
    const int editWidth = MulDiv(editUnits, x, 4);

    auto *label = new QLabel(prompt, &form);
    label->setObjectName(QStringLiteral("Label"));
    label->setWordWrap(true);
    // As an auto-sized label: as wide as its text up to the edit's width, as high
    // as the text wraps at that width.
    const QRect textRect =
        label->fontMetrics().boundingRect(QRect(0, 0, editWidth, INT_MAX / 4), Qt::TextWordWrap, prompt);
    const int labelWidth = qMin(textRect.width(), editWidth);
    const int labelHeight = qMax(label->heightForWidth(labelWidth), textRect.height());
    label->setGeometry(MulDiv(8, x, 4), MulDiv(8, y, 8), labelWidth, labelHeight);

    edit->setGeometry(label->x(), label->y() + label->height() + 5, editWidth, edit->sizeHint().height());

    const int buttonTop = edit->y() + edit->height() + 15;
    const int buttonWidth = MulDiv(50, x, 4), buttonHeight = MulDiv(14, y, 8);

    auto *ok = new QPushButton(QStringLiteral("确定"), &form);
    ok->setObjectName(QStringLiteral("OKButton"));
    ok->setDefault(true);
    ok->setGeometry(MulDiv(38 + spare, x, 4), buttonTop, buttonWidth, buttonHeight);
    QObject::connect(ok, &QPushButton::clicked, &form, &QDialog::accept);

    // Esc and the close box reject the dialog as this button does.
    auto *cancel = new QPushButton(QStringLiteral("取消"), &form);
    cancel->setObjectName(QStringLiteral("CancelButton"));
    cancel->setGeometry(MulDiv(92 + spare, x, 4), buttonTop, buttonWidth, buttonHeight);
    QObject::connect(cancel, &QPushButton::clicked, &form, &QDialog::reject);

    form.setFixedSize(clientWidth, cancel->y() + cancel->height() + 13);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        form.move(screen->geometry().center() - QPoint(form.width() / 2, form.height() / 2));
    edit->setFocus();

    if (form.exec() != QDialog::Accepted) return false;
    value = edit->text();
    return true;
}

} // namespace

bool InputQueryMasked(const QString &caption, const QString &prompt, QString &value, QChar passwordChar) {
    return inputBox("InputQueryMaskedForm", caption, prompt, value, passwordChar);
}

bool InputQuery(const QString &caption, const QString &prompt, QString &value) {
    return inputBox("InputQueryForm", caption, prompt, value, QChar());
}

} // namespace norvex
