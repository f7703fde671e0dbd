/*
 * Runs the window that deletes undialled call tasks of chosen agents and exports the listed tasks
 * to a spreadsheet. The operator ticks agents in DBAdvGrid2 and confirms with Button8. That lists
 * their tasks in DBAdvGrid4 and enables delete and export only when at least one task is listed.
 * Button1 deletes the listed ids, one statement per row through runAction, and then runs the
 * listing again. Export starts the path picker, and HandleCopyData writes the task grid without
 * its indicator column once the picked path comes back.
 */
#include "server/batch/CallTaskBrowser.h"

#include "platform/Exception.h"
#include "platform/spreadsheet/XlsWriter.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace norvex::batch {

namespace {

// SQL Server reads "delete Calltask where", SQLite needs the FROM; both read this.
const QString kDeleteTask = QStringLiteral("delete from main.Calltask where id=?");

} // namespace

QString exportPathFor(const QString &picked) {
    // For example, "tasks" becomes "tasks.xls", while "tasks.csv" is kept as is.
    return picked.contains(u'.') ? picked : picked + QStringLiteral(".xls");
}

spreadsheet::XlsSheet sheetOfGrid(const TextRowsModel &grid, int firstColumn) {
    spreadsheet::XlsSheet sheet;
    // Sheet row 0 holds the headings and grid row r goes to sheet row r + 1. Each grid column c
    // lands in sheet column c - firstColumn.
    for (int c = firstColumn; c < grid.columnCount(); ++c) sheet.setText(0, c - firstColumn, grid.headings().value(c));
    for (int r = 0; r < grid.dataRows(); ++r)
        for (int c = firstColumn; c < grid.columnCount(); ++c)
            sheet.setGridText(r + 1, c - firstColumn, grid.cell(r, c));
    return sheet;
}

TDCallTaskForm::TDCallTaskForm(const BatchEnvironment &environment, QWidget *parent)
    : BatchToolDialog(environment, parent) {
    setObjectName(QStringLiteral("DCallTaskForm"));
    setWindowTitle(QStringLiteral("批量拨打号码删除"));
    setFixedSize(476, 660);

    auto *main = new QVBoxLayout(this);
    main->setContentsMargins(6, 6, 6, 6);
    main->setSpacing(4);
    Label1 = new QLabel(QStringLiteral("提示：1、选择要删除的坐席点确定 2、删除任务外呼数据"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setStyleSheet(QStringLiteral("color: red;"));
    main->addWidget(Label1);

    AdvPanel6 = makeAgentPickPanel(this, {"Label4", QStringLiteral("选择删除的坐席号码"), 170, 120, 110}, Label4,
                                   DBAdvGrid2, Button3, Button7, Button8);
    main->addWidget(AdvPanel6);

    DBAdvGrid4 = new TaskGrid(this);
    DBAdvGrid4->setObjectName(QStringLiteral("DBAdvGrid4"));
    main->addWidget(DBAdvGrid4, 1);
    setCentre(DBAdvGrid4);

    auto *bottom = new QHBoxLayout;
    Label5 = new QLabel(this);
    Label5->setObjectName(QStringLiteral("Label5"));
    bottom->addWidget(Label5);
    bottom->addStretch(1);
    Button1 = batchButton(this, "Button1", QStringLiteral("删除"));
    Button4 = batchButton(this, "Button4", QStringLiteral("导出"));
    Button2 = batchButton(this, "Button2", QStringLiteral("关闭"));
    for (QPushButton *b : {Button1, Button4, Button2}) bottom->addWidget(b);
    main->addLayout(bottom);

    // Delete and export stay disabled until a listing finds at least one task.
    setCountText(0);
    Button1->setEnabled(false);
    Button4->setEnabled(false);

    onClick(
        Button3, [this] { Button3Click(); }, true);
    onClick(
        Button7, [this] { Button7Click(); }, true);
    onClick(Button8, [this] { Button8Click(); });
    onClick(Button1, [this] { Button1Click(); });
    onClick(Button4, [this] { Button4Click(); });
    onClick(
        Button2, [this] { Button2Click(); }, true);
    listenForReplies();
}

void TDCallTaskForm::setCountText(int count) {
    Label5->setText(QStringLiteral("删除数据数量：") + QString::number(count));
}

void TDCallTaskForm::FormShow() {
    AdvPanel7->hide();
    setCountText(0);
    // The agents are read afresh on each show, and agents already listed keep their ticks.
    DBAdvGrid2->reopen(connection());
    Button4->setEnabled(false);
    Button1->setEnabled(false);
}

void TDCallTaskForm::FormClose() {
    DBAdvGrid2->closeQuery();
    DBAdvGrid4->closeQuery();
}

void TDCallTaskForm::Button3Click() { DBAdvGrid2->checkAll(); }

void TDCallTaskForm::Button7Click() { DBAdvGrid2->invert(); }

void TDCallTaskForm::Button8Click() {
    const Condition condition = DBAdvGrid2->tickedLineCondition();
    // An empty condition means no agent is ticked.
    if (condition.isEmpty()) {
        showMessage(QStringLiteral("请选择坐席"), this);
        return;
    }
    DBAdvGrid4->load(connection(), condition);
    const int listed = DBAdvGrid4->recordCount();
    setCountText(listed);
    // A listing with no tasks disables both buttons again.
    Button1->setEnabled(listed >= 1);
    Button4->setEnabled(listed >= 1);
}

void TDCallTaskForm::Button1Click() {
    if (DBAdvGrid4->recordCount() == 0) {
        showMessage(QStringLiteral("请先选择要删除的数据在删除"), this);
        return;
    }
    if (!askYesNo(QStringLiteral("确定要删除这些的记录吗？"), this)) return;
    // The ids as listed: a new listing is refused while the run goes on.
    const QStringList ids = DBAdvGrid4->ids();
    ActionSpec spec;
    spec.total = int(ids.size());
    spec.lookupAgents = false;
    spec.logPrefix = QStringLiteral("删除批量拨打异常：详细信息--");
    spec.summaryPrefix = QStringLiteral("成功删除：");
    spec.summarySuffix = QStringLiteral(" 条批量拨打号码");
    // Records count from 1, so record p deletes ids[p - 1]. The row text argument is not used.
    spec.rowStep = [&ids](int p, const QString &, RowContext &context) {
        context.write({kDeleteTask, {ids.at(p - 1)}});
    };
    runAction(spec);
    // Only the list is read again: the count and the buttons stay as listed.
    DBAdvGrid4->reload(connection());
}

void TDCallTaskForm::Button4Click() { startPathPicker(QStringLiteral("savexls")); }

void TDCallTaskForm::Button2Click() { close(); }

void TDCallTaskForm::HandleCopyData(const QString &picked) {
    if (running()) return;
    // Runs only while no batch run is going on.
    const QString path = exportPathFor(picked);
    try {
        // The picker sends the full path of its dialog; anything else would land
        // wherever this program happens to run.
        if (QDir::isRelativePath(path)) throw kesta::InOutError(QStringLiteral("导出文件的路径不完整：") + path);
        if (QFileInfo::exists(path) &&
            !askYesNo(QStringLiteral("文件 %1 已经存在，是否重写?").arg(QDir::toNativeSeparators(path)), this))
            return; // declined: nothing written, nothing to report
        // Column 1 onward: the blank indicator column is left out, so the name becomes the sheet's
        // first column.
        spreadsheet::writeXlsFile(path, sheetOfGrid(*DBAdvGrid4->rows(), 1));
    } catch (const std::exception &e) {
        QMessageBox box(QMessageBox::NoIcon, environment().title, QStringLiteral("数据导出失败？"), QMessageBox::Ok,
                        this);
        box.setObjectName(QStringLiteral("Message"));
        // The writer's own texts are the operator's; anything else is told in the log.
        box.setInformativeText(reportedText(e, kesta::messageOf(e)));
        box.exec();
        return;
    }
    showMessage(QStringLiteral("数据导出成功！"), this);
}

} // namespace norvex::batch
