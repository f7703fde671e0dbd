#pragma once
// The contact import: a sheet of contacts, previewed, spread over the ticked
// agents and stored for the row's agent's account, past the same-name rule,
// the group lookup and the duplicate-number rule.
#include "server/batch/ContactImport.h"

class QCheckBox;
class QLineEdit;
class QTableView;
class QToolButton;

namespace norvex::batch {

class TImportCoustForm : public DistributingDialog {
    Q_OBJECT
public:
    explicit TImportCoustForm(const BatchEnvironment &environment, QWidget *parent = nullptr);

    QCheckBox *CheckBox3;       // "导入姓名相同的联系人"
    QCheckBox *CheckBox2;       // "导入电话号码重复的联系人"
    QLabel *Label8;
    QLineEdit *Edit1;
    QToolButton *SpeedButton1;
    QPushButton *Button3;
    QTableView *StringGrid1;

    void SpeedButton1Click();
    void HandleCopyData(const QString &path) override;
    void Button3Click();
    void Button1Click() override;
    // Column 5: the contacts each account has created.
    void RefreshContactCounts() { RefreshPendingCounts(); }

    QString previewCell(int column, int row) const;
    int previewRowCount() const;
    // "RsFile/导入联系人模板文件.xls" in the program folder.
    QString templatePath() const;

protected:
    int rowsAvailable() const override;
    QString rowsGuard() const override;
    void resetTool() override;

private:
    TextRowsModel *preview_;
};

} // namespace norvex::batch
