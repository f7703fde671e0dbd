#pragma once
// The call-task browser: the undialled tasks of the ticked lines are listed,
// then deleted or exported to an .xls file chosen through the path picker.
#include "server/batch/BatchToolDialog.h"

namespace spreadsheet {
class XlsSheet;
}

namespace norvex::batch {

// The export target for a picked path: ".xls" appended when the path holds no
// "." at all (a dot in a folder name counts; another extension stays).
QString exportPathFor(const QString &picked);

// The sheet of a grid as it shows: its captions row, then its rows, columns
// from `firstColumn` on (the indicator column left out).
spreadsheet::XlsSheet sheetOfGrid(const TextRowsModel &grid, int firstColumn);

class TDCallTaskForm : public BatchToolDialog {
    Q_OBJECT
public:
    explicit TDCallTaskForm(const BatchEnvironment &environment, QWidget *parent = nullptr);

    QLabel *Label1;    // hint, red
    QFrame *AdvPanel6; // the agents panel
    QLabel *Label4;
    AgentsGrid *DBAdvGrid2;
    QPushButton *Button3, *Button7, *Button8;
    TaskGrid *DBAdvGrid4; // the listed tasks
    QLabel *Label5;
    QPushButton *Button1, *Button4, *Button2;

    void Button3Click();
    void Button7Click();
    void Button8Click();
    void Button1Click();
    void Button4Click();
    void Button2Click();
    void HandleCopyData(const QString &path) override;

protected:
    void FormShow() override;
    void FormClose() override;

private:
    void setCountText(int count);
};

} // namespace norvex::batch
