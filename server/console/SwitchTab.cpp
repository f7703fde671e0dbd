// The switch and recording settings page. Its tab is never shown; the switch
// connection behind it has no behaviour.
#include "server/console/DBServerMain.h"
#include "server/console/VclSupport.h"
#include "server/host/ServerConfig.h"

#include "platform/Exception.h"
#include "platform/db/Query.h"
#include "platform/ini/IniFile.h"
#include "platform/os/ProgramFolder.h"
#include "server/common/Programs.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QToolButton>

namespace norvex {

// Wires the page's buttons and the N13 action through runHandler, so their errors become message
// boxes.
void TDBServerMainForm::connectSwitchTab() {
    connect(Button2, &QPushButton::clicked, this, [this] { runHandler([this] { Button2Click(); }); });
    connect(Button3, &QPushButton::clicked, this, [this] { runHandler([this] { Button3Click(); }); });
    connect(Button4, &QPushButton::clicked, this, [this] { runHandler([this] { Button4Click(); }); });
    connect(SpeedButton1, &QToolButton::clicked, this, [this] { runHandler([this] { SpeedButton1Click(); }); });
    connect(SpeedButton2, &QToolButton::clicked, this, [this] { runHandler([this] { SpeedButton2Click(); }); });
    connect(N13, &QAction::triggered, this, [this] { runHandler([this] { N13Click(); }); });
    // Never started.
    Timer3.callOnTimeout(this, [this] { runHandler([this] { Timer3Timer(); }); });
}

void TDBServerMainForm::Button2Click() {
    QString dir = Edit6->text();
    // Only one trailing separator is removed: "/data/rec//" becomes "/data/rec/". The trimmed text
    // also goes back into the field, so the saved value matches what is shown.
    if (dir.endsWith(QLatin1Char('/')) || dir.endsWith(QLatin1Char('\\'))) dir.chop(1);
    setRecfileDir(dir);
    Edit6->setText(dir);
    ini::IniFile config(configFilePath());
    // Edit5 is saved exactly as typed, with no separator trimming.
    config.writeString(kSectionPbx, kKeyRecdataDir, Edit5->text());
    config.writeString(kSectionPbx, kKeyRecfileDir, Edit6->text());
    RecdataDir = Edit5->text();
    showMessage(QStringLiteral("保存成功！"), this);
}

void TDBServerMainForm::Button3Click() {
    // The switch state would be shown in the status bar's last, otherwise empty, panel.
    if (statusPanel(8) == QStringLiteral("连接"))
        showMessage(QStringLiteral("交换机已连接！"), this);
    else
        ConnectSwitch();
}

void TDBServerMainForm::Button4Click() {
    // Without an open connection the button does nothing, not even a message.
    if (!UniConnection1.connected()) return;
    try {
        // Typed values go in bound; every row is the one switch's settings.
        db::exec(UniConnection1, QStringLiteral("update main.tpbxset set pbxip=?,name=?,pass=?"),
                 {Edit1->text(), Edit2->text(), Edit4->text()});
        // An empty field leaves both the file and SwitchPhoneId as they were.
        if (!Edit7->text().isEmpty()) {
            ini::IniFile(programConfigFilePath(programDir())).writeString(kSectionPbx, kKeyPhoneid, Edit7->text());
            bool ok = false;
            // Parsed after trimming, so " 12 " sets 12, while "12a" throws and is reported by the
            // catch below.
            const int id = Edit7->text().trimmed().toInt(&ok);
            if (!ok)
                throw kesta::ConvertError(QStringLiteral("'%1' is not a valid integer value").arg(Edit7->text()))
                    .forOperator(QStringLiteral("分机端口“%1”不是有效的整数").arg(Edit7->text()));
            SwitchPhoneId = id;
        }
        showMessage(QStringLiteral("保存成功！"), this);
    } catch (const std::exception &e) {
        showMessage(reportedText(e, QStringLiteral("保存交换机连接参数失败")), this);
    }
}

void TDBServerMainForm::SpeedButton1Click() {
    QFileDialog OpenDialog2(this);
    OpenDialog2.setObjectName(QStringLiteral("OpenDialog2"));
    // Qt's own dialog rather than the platform's, limited to picking one existing .mdb file.
    OpenDialog2.setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog2.setFileMode(QFileDialog::ExistingFile);
    OpenDialog2.setNameFilter(QStringLiteral("数据库文件（*.Mdb） (*.mdb)"));
    if (OpenDialog2.exec() == QDialog::Accepted && !OpenDialog2.selectedFiles().isEmpty())
        Edit5->setText(QDir::toNativeSeparators(OpenDialog2.selectedFiles().front()));
}

void TDBServerMainForm::SpeedButton2Click() {
    // By its bare name: the current folder first, then the search path; not the
    // program folder. Without arguments the picker shows nothing.
    const QString name = norvex::kPathPickerProgram;
    const QFileInfo here(QDir::current().filePath(name));
    // Started detached with no arguments, so the form does not wait, and the start's result is not
    // checked.
    QProcess::startDetached(here.isFile() && here.isExecutable() ? here.absoluteFilePath() : name, {});
}

void TDBServerMainForm::Timer3Timer() {
    // The timer is stopped first so that each start fires only once.
    Timer3.stop();
    ConnectSwitch();
}

void TDBServerMainForm::N13Click() {}

void TDBServerMainForm::ConnectSwitch() {}

} // namespace norvex
