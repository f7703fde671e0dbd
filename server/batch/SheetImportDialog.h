#pragma once
// What the two import windows share: the file row (label, path field, picker
// button, template button), the sheet's preview grid, the reading of the sheet
// the picker names, and the opening of the template beside the program.
#include "server/batch/BatchToolDialog.h"

class QLineEdit;
class QUrl;
class QTableView;
class QToolButton;

namespace norvex::batch {

class SheetImportDialog : public DistributingDialog {
    Q_OBJECT
public:
    // templateName: the template's file name in "RsFile" of the program folder.
    SheetImportDialog(const BatchEnvironment &environment, const DistributingTexts &texts, const QString &templateName,
                      QWidget *parent = nullptr);

    QLabel *Label8;
    QLineEdit *Edit1;
    QToolButton *SpeedButton1;
    QPushButton *Button3;
    QTableView *StringGrid1;

    void SpeedButton1Click();
    void HandleCopyData(const QString &path) override;
    void Button3Click();

    // The preview as a grid: row 0 the headings, column and row as shown.
    QString previewCell(int column, int row) const;
    int previewRowCount() const;
    QString templatePath() const;

    // Opens a document with the desktop's program for it; false when none could be started.
    std::function<bool(const QUrl &)> openDocument;

protected:
    int rowsAvailable() const override;
    // No rows while the first data row's column 1 is empty.
    QString rowsGuard() const override;
    void resetTool() override;

private:
    TextRowsModel *preview_;
    QString templateName_;
};

// The sheet reader program the import windows use.
QString sheetReaderProgram(const BatchEnvironment &environment);
// Reads the active sheet of an .xls file into a preview grid's model, in the
// reader program, with the progress panel up: the sheet's first row becomes
// the headings. Raises with the reader's reason.
void readSheetInto(BatchToolDialog &window, const QString &path, TextRowsModel &model, QTableView &grid);
// Opens a template beside the program with the desktop's handler; says it is
// missing, or, where nothing can open it, where it is.
void openTemplate(const QString &path, BatchToolDialog *tool, const std::function<bool(const QUrl &)> &openDocument);

} // namespace norvex::batch
