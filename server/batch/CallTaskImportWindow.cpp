/*
 * Imports a previewed sheet of numbers as call tasks. Button1Click checks that the first data row
 * has a number and that agents are ticked, then gives runDistributedAction a row step. That step
 * cleans column 1 with cleanCallNumber, skips the rows it rejects, and writes one insert per row.
 * Each insert is bound to the row's agent key and to a timestamp from a RowClock shared by all the
 * rows. importTexts supplies the captions, the count statement and the size for SheetImportDialog.
 */
#include "server/batch/CallTaskImportWindow.h"

#include "platform/Exception.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace norvex::batch {

// This tool's distribution, kept by its unit; it lives as long as the program.
namespace {

// The creating user is fixed in the statement; the seven placeholders take preview columns 0 to 4
// (name, cleaned number, address, ots, ots2), then the agent's key as lineid, then the creation
// time, in the order the row step binds them.
const QString kInsertCallTask =
    QStringLiteral("insert into main.Calltask (callname,callnumber,address,ots,ots2,lineid,creuser,credate) "
                   "values (?,?,?,?,?,?,'admin',?)");

DistributingTexts importTexts() {
    DistributingTexts t;
    t.caption = QStringLiteral("批量拨打号码分配");
    t.hint = QStringLiteral("提示：1、选择导入的文件 2、选择执行的坐席号码  3、勾选平均分配点确定分配\r\n"
                            "自动计算分配数量，不勾选请手动填写分配数量  4、导入数据到任务外呼");
    t.countHeading = QStringLiteral("未拨打数量");
    t.rowsText = QStringLiteral("读取数据数量：");
    t.actionCaption = QStringLiteral("导入");
    // Agents are keyed by line, so the agent text each row step receives is what lands in lineid.
    t.keyColumn = AgentsGrid::Line;
    t.countStatement = QStringLiteral("select count(id) as c from main.calltask where (lineid=?) and (calljg=8)");
    t.clientSize = QSize(476, 640);
    return t;
}

// The local date and time as the run stores it, taken for each row; the text
// is made again only when the second changes.
class RowClock {
public:
    // The first call always formats, since second_ starts at -1; rows written within the same
    // second then share one text.
    const QString &now(const RowContext &context) {
        const qint64 second = QDateTime::currentSecsSinceEpoch();
        if (second != second_) {
            second_ = second;
            text_ = context.dateTimeValue(QDateTime::currentDateTime());
        }
        return text_;
    }

private:
    qint64 second_ = -1;
    QString text_;
};

// Keeps the part before the first `mark`.
void cutAt(QString &number, const QString &mark) {
    const qsizetype at = number.indexOf(mark);
    if (at >= 0) number.truncate(at);
}

} // namespace

// Example: "+86 138-1234/9" loses its blanks and hyphens to "+86138123 4/9" without the blank,
// that is "+861381234/9"; the leading "+" is dropped and the cut at "/" leaves "861381234". Only
// one leading non-digit is dropped, and a cell of blanks alone yields an empty number rather than
// nothing.
std::optional<QString> cleanCallNumber(const QString &raw) {
    if (raw.isEmpty()) return std::nullopt;
    QString number = trimControl(raw);
    number.remove(u' ');
    number.remove(u'-');
    if (!number.isEmpty() && (number.at(0) < u'0' || number.at(0) > u'9')) number.remove(0, 1);
    cutAt(number, QStringLiteral("/"));
    cutAt(number, QStringLiteral("、"));
    cutAt(number, QStringLiteral(","));
    // The limit counts what is left after the cuts, before the final trim.
    if (number.size() > 20) return std::nullopt;
    return trimControl(number);
}

TImportCallTaskForm::TImportCallTaskForm(const BatchEnvironment &environment, QWidget *parent)
    : SheetImportDialog(environment, importTexts(), QStringLiteral("导入任务外呼模板文件.xls"), parent) {
    setObjectName(QStringLiteral("ImportCallTaskForm"));
}

void TImportCallTaskForm::Button1Click() {
    // Column 1 of data row 1 (rows count from 1) is the first row's number.
    if (previewCell(1, 1).isEmpty()) {
        showMessage(QStringLiteral("请先导入要导入的数据在导入"), this);
        return;
    }
    if (ImportUsers.isEmpty()) {
        showMessage(QStringLiteral("请选择批量拨打的坐席在导入"), this);
        return;
    }
    // A sheet read is refused while the run goes on, so the preview stays as it is.
    ActionSpec spec;
    spec.total = rowsAvailable();
    spec.users = ImportUsers;
    spec.logPrefix = QStringLiteral("导入批量拨打异常：详细信息--");
    spec.summaryPrefix = QStringLiteral("成功导入：");
    spec.summarySuffix = QStringLiteral(" 条批量拨打号码");
    // Shared because the row step is copied into the spec; every row then sees the same cached
    // second.
    auto clock = std::make_shared<RowClock>();
    spec.rowStep = [this, clock](int p, const QString &agent, RowContext &context) {
        const std::optional<QString> number = cleanCallNumber(previewCell(1, p));
        // A rejected row writes nothing, yet it still holds its place in its agent's share.
        if (!number) return;
        context.write({kInsertCallTask,
                       {trimControl(previewCell(0, p)), *number, trimControl(previewCell(2, p)),
                        trimControl(previewCell(3, p)), trimControl(previewCell(4, p)), agent, clock->now(context)}});
    };
    runDistributedAction(spec);
}

} // namespace norvex::batch
