#pragma once
// The About box: product, version and service lines in a read-only memo.
#include <QDialog>

class QPlainTextEdit;
class QPushButton;

namespace norvex {

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget *parent = nullptr);

    QPlainTextEdit *Memo1 = nullptr;
    QPushButton *Button1 = nullptr;

    void Button1Click();

    static const QStringList &lines();
};

} // namespace norvex
