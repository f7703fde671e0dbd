#include "server/console/AboutBox.h"

#include <QFont>
#include <QPlainTextEdit>
#include <QPushButton>

namespace norvex {

const QStringList &TAboutForm::lines() {
    static const QStringList text = {
        QStringLiteral("  +++Product information+++"),
        QStringLiteral("Product name: Recording telephone or Business "),
        QStringLiteral("telephone"),
        QStringLiteral("Software version: 1.0.0"),
        QStringLiteral("Release date: 2017-04-08"),
        QString(),
        QStringLiteral("   +++Customer service+++"),
        QStringLiteral("For installation, updates and support"),
        QStringLiteral("please contact your Kesta dealer."),
        QString(),
        QStringLiteral("   +++Legal+++"),
        QStringLiteral("This program is protected by copyright."),
        QStringLiteral("Unauthorised copying or distribution"),
        QStringLiteral("is prohibited."),
    };
    return text;
}

TAboutForm::TAboutForm(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutForm"));
    setWindowTitle(QStringLiteral("关于"));
    // A dialog border with the system menu only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(420, 350);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setGeometry(8, 8, 404, 300);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setPlainText(lines().join(QLatin1Char('\n')));
    QFont memoFont(QStringLiteral("Tahoma"));
    memoFont.setPixelSize(16);
    Memo1->setFont(memoFont);
    QPalette pal = Memo1->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::Button)); // the button face, as a label would look
    Memo1->setPalette(pal);

    Button1 = new QPushButton(QStringLiteral("确定"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(172, 316, 75, 25);
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
}

void TAboutForm::Button1Click() { accept(); }

} // namespace norvex
