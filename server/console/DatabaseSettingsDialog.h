#pragma once
// The database settings dialog: test, save and close. Opened from the menu, or
// at start-up when the console's connection cannot be opened; in that second case
// closing it without a successful save ends the program.
#include "platform/db/Connection.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace norvex {

class TDBServerMainForm;

class TDatasetForm : public QDialog {
    Q_OBJECT
public:
    explicit TDatasetForm(TDBServerMainForm &mainForm);

    QLabel *Image1 = nullptr;
    QComboBox *ComboBox1 = nullptr;
    QLineEdit *Edit1 = nullptr, *Edit2 = nullptr, *Edit3 = nullptr, *Edit4 = nullptr;
    QPushButton *Button1 = nullptr, *Button2 = nullptr, *Button3 = nullptr;

    // Shows what the console connection holds (the password in plain text behind
    // the password character).
    void fillFrom(const db::ConnectionSettings &s);

    void Button1Click();
    void Button2Click();
    void Button3Click();

    // Every way of closing (the buttons, the close box) ends here.
    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    db::ConnectionSettings typedSettings() const;
    // Puts the typed settings on the console connection and opens it once;
    // shows the error and answers false when that fails. Without mayCreate a
    // SQLite database file that does not exist fails (naming it) instead of
    // being made.
    bool tryTypedSettings(bool mayCreate);
    // Asks (是/否, 否 the default) whether the missing database file is to be made.
    bool askCreateDatabase(const QString &file);
    void FormClose();

    TDBServerMainForm &main_;
};

} // namespace norvex
