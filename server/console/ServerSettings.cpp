// The main window's opening of the server settings dialog.
#include "server/console/DBServerMain.h"

#include "server/console/ServerSettingsDialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

namespace norvex {

void TDBServerMainForm::AdvGlowButton3Click() {
    // Start-up makes the one instance; a window made without it gets its own.
    if (!PortForm || PortForm->parent() != this) PortForm = new TPortForm(*this);
    PortForm->Edit1->setText(QString::number(ROServer.port()));
    PortForm->Label3->setText(BackupDir);
    PortForm->Edit2->setText(updatedir());
    PortForm->CheckBox1->setChecked(AutoBackupEnabled);
    if (DailyBackup)
        PortForm->RadioButton1->setChecked(true);
    else
        PortForm->RadioButton2->setChecked(true);
    PortForm->exec();
}

} // namespace norvex
