/*
 * Moves loaded call tasks from the ticked source lines to the lines of the ticked target agents.
 * Button8Click loads the tasks of the source agents into DBAdvGrid4 and enables the action button
 * once at least one task is there. Button1Click walks the loaded ids in grid order.
 * runDistributedAction picks the target agent for each row, and the row step rewrites that task's
 * lineid. rowsAvailable and rowsGuard give the distribution the loaded count. The source grid is
 * reopened on show, and both grids are closed after the base close steps.
 */
#include "server/batch/CallTaskTakeBack.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace norvex::batch {

// This tool's distribution, kept by its unit; it lives as long as the program.
namespace {

// The target line binds first, the task id second.
const QString kMoveTask = QStringLiteral("update main.Calltask set lineid=? where id=?");

DistributingTexts takeBackTexts() {
    DistributingTexts t;
    t.caption = QStringLiteral("批量拨打号码回收");
    t.hint = QStringLiteral("提示：1、选择要回收的坐席 2、选择执行的坐席号码  3、勾选平均分配点确定分配\r\n"
                            "自动计算分配数量，不勾选请手动填写分配数量  4、回收数据到任务外呼");
    t.countHeading = QStringLiteral("未拨打数量");
    t.rowsText = QStringLiteral("回收数据数量：");
    t.actionCaption = QStringLiteral("回收");
    t.keyColumn = AgentsGrid::Line;
    t.countStatement = QStringLiteral("select count(id) as c from main.calltask where (lineid=?) and (calljg=8)");
    t.clientSize = QSize(476, 660);
    return t;
}

} // namespace

TRCallTaskForm::TRCallTaskForm(const BatchEnvironment &environment, QWidget *parent)
    : DistributingDialog(environment, takeBackTexts(), parent) {
    setObjectName(QStringLiteral("RCallTaskForm"));

    // The panel builder fills the label, grid and button members handed to it, and the onClick
    // calls below use them, so it must run first.
    AdvPanel6 = makeAgentPickPanel(this, {"Label6", QStringLiteral("选择回收的坐席号码"), 150, 96, 91}, Label6,
                                   DBAdvGrid2, Button3, Button7, Button8);
    topArea()->addWidget(AdvPanel6);

    DBAdvGrid4 = new TaskGrid(this);
    DBAdvGrid4->setObjectName(QStringLiteral("DBAdvGrid4"));
    setCentreWidget(DBAdvGrid4);

    onClick(
        Button3, [this] { Button3Click(); }, true);
    onClick(
        Button7, [this] { Button7Click(); }, true);
    onClick(Button8, [this] { Button8Click(); });
}

void TRCallTaskForm::Button3Click() { DBAdvGrid2->checkAll(); }

void TRCallTaskForm::Button7Click() { DBAdvGrid2->invert(); }

void TRCallTaskForm::Button8Click() {
    const Condition condition = DBAdvGrid2->tickedLineCondition();
    // An empty condition means no source agent is ticked.
    if (condition.isEmpty()) {
        showMessage(QStringLiteral("请选择坐席"), this);
        return;
    }
    DBAdvGrid4->load(connection(), condition);
    setRowsText(DBAdvGrid4->recordCount());
    // The count text is set even when nothing was found; only a non-empty load enables the action.
    if (DBAdvGrid4->recordCount() >= 1) Button6->setEnabled(true);
}

int TRCallTaskForm::rowsAvailable() const { return DBAdvGrid4->recordCount(); }

QString TRCallTaskForm::rowsGuard() const {
    // An empty text lets the calculation go on; otherwise it is the message for a closed grid or
    // one without tasks.
    return DBAdvGrid4->isOpen() && DBAdvGrid4->recordCount() > 0 ? QString()
                                                                 : QStringLiteral("请先选择要回收的数据在计算");
}

void TRCallTaskForm::Button1Click() {
    // Both guards come before the confirmation, so the question is only asked when a run can
    // start.
    if (DBAdvGrid4->recordCount() == 0) {
        showMessage(QStringLiteral("请先选择要回收的数据在回收"), this);
        return;
    }
    if (ImportUsers.isEmpty()) {
        showMessage(QStringLiteral("请选择批量拨打的坐席在回收"), this);
        return;
    }
    if (!askYesNo(QStringLiteral("确定要回收这些的记录吗？"), this)) return;
    // The ids as loaded: a load during the run is refused, and these stay put.
    const QStringList ids = DBAdvGrid4->ids();
    ActionSpec spec;
    spec.total = int(ids.size());
    spec.users = ImportUsers;
    spec.logPrefix = QStringLiteral("回收批量拨打异常：详细信息--");
    spec.summaryPrefix = QStringLiteral("成功回收：");
    spec.summarySuffix = QStringLiteral(" 条批量拨打号码");
    // beforeLookup gets the 1-based row number: row 1 sets the id to ids[0], and the row step that
    // follows moves that id to the agent picked for the row.
    auto id = std::make_shared<QString>();
    spec.beforeLookup = [id, &ids](int p) { *id = ids.at(p - 1); };
    spec.rowStep = [id](int, const QString &agent, RowContext &context) { context.write({kMoveTask, {agent, *id}}); };
    runDistributedAction(spec);
    // After the run the grid is read again, so it shows where the moved tasks now stand.
    DBAdvGrid4->reload(connection());
}

void TRCallTaskForm::FormShow() {
    // The source agents are reopened before the base show steps run.
    DBAdvGrid2->reopen(connection());
    DistributingDialog::FormShow();
}

void TRCallTaskForm::FormClose() {
    DistributingDialog::FormClose();
    DBAdvGrid2->closeQuery();
    DBAdvGrid4->closeQuery();
}

} // namespace norvex::batch
