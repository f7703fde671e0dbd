#pragma once
// The call-task import: a sheet of numbers to dial, previewed, spread over the
// ticked agents and written as one call task per row for the row's agent's line.
#include "server/batch/BatchToolDialog.h"
#include "platform/spreadsheet/XlsReader.h"

#include <optional>

class QLineEdit;
class QTableView;
class QToolButton;

namespace norvex::batch {

// The number of a sheet row as it is stored, or nothing when the row is skipped
// (an empty cell, or more than 20 characters once cleaned).
std::optional<QString> cleanCallNumber(const QString &raw);

class TImportCallTaskForm : public DistributingDialog {
    Q_OBJECT
public:
    explicit TImportCallTaskForm(const BatchEnvironment &environment, QWidget *parent = nullptr);

    QLabel *Label8;
    QLineEdit *Edit1;
    QToolButton *SpeedButton1;
    QPushButton *Button3;
    QTableView *StringGrid1;

    void SpeedButton1Click();
    void HandleCopyData(const QString &path) override;
    void Button3Click();
    void Button1Click() override;

    // The preview as a grid: row 0 the headings, column and row as shown.
    QString previewCell(int column, int row) const;
    int previewRowCount() const;

    // "RsFile/导入任务外呼模板文件.xls" in the program folder.
    QString templatePath() const;

protected:
    int rowsAvailable() const override;
    QString rowsGuard() const override;
    void resetTool() override;

private:
    TextRowsModel *preview_;
};

// Reads the active sheet of an .xls file into a preview grid's model, off the
// window thread with the progress panel up: the sheet's first row becomes the
// headings. Shared by the import windows. Raises with the reader's reason.
void readSheetInto(BatchToolDialog &window, const QString &path, TextRowsModel &model, QTableView &grid);
// Opens a template beside the program with the desktop's handler, or says it is missing.
void openTemplate(const QString &path, QWidget *parent);

} // namespace norvex::batch
