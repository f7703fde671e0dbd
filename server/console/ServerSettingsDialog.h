#pragma once
// The server settings dialog: the endpoint's port, the automatic backups, the
// folder for the clients' uploads and start with the session. Its two folders
// are picked through the path picker, whose reply comes to this dialog's caption.
#include "platform/os/CopyData.h"
#include "server/console/PathLabel.h"

#include <QDialog>
#include <QPointer>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QToolButton;

namespace norvex {

class TDBServerMainForm;

class TPortForm : public QDialog {
    Q_OBJECT
public:
    explicit TPortForm(TDBServerMainForm &mainForm);

    QLabel *Label1 = nullptr, *Label2 = nullptr, *Label4 = nullptr;
    PathLabel *Label3 = nullptr; // the backup folder
    QLineEdit *Edit1 = nullptr, *Edit2 = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    QCheckBox *CheckBox1 = nullptr, *CheckBox2 = nullptr;
    QRadioButton *RadioButton1 = nullptr, *RadioButton2 = nullptr;
    QToolButton *SpeedButton1 = nullptr, *SpeedButton2 = nullptr;
    QPushButton *Button2 = nullptr, *Button3 = nullptr;
    os::CopyDataReceiver CopyData;
    // Which folder the next reply fills: false the backup folder, true the upload folder.
    bool PickingRecordDir = false;

    void FormShow();
    void Button2Click();
    void Button3Click();
    void SpeedButton1Click();
    void SpeedButton2Click();
    void HandleCopyData(const os::CopyDataMessage &message);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void restartEndpoint(int port);

    TDBServerMainForm &main_;
};

} // namespace norvex
