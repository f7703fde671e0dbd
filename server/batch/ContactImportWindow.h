#pragma once
// The contact import: a sheet of contacts, previewed, spread over the ticked
// agents and stored for the row's agent's account, past the same-name rule,
// the group lookup and the duplicate-number rule.
#include "server/batch/ContactImport.h"
#include "server/batch/SheetImportDialog.h"

class QCheckBox;

namespace norvex::batch {

class TImportCoustForm : public SheetImportDialog {
    Q_OBJECT
public:
    explicit TImportCoustForm(const BatchEnvironment &environment, QWidget *parent = nullptr);

    QCheckBox *CheckBox3; // "导入姓名相同的联系人"
    QCheckBox *CheckBox2; // "导入电话号码重复的联系人"

    void Button1Click() override;
    // Column 5: the contacts each account has created.
    void RefreshContactCounts() { RefreshPendingCounts(); }
};

} // namespace norvex::batch
