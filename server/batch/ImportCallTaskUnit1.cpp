#include "server/batch/ImportCallTaskUnit1.h"

#include "platform/Exception.h"
#include "platform/text/LocaleText.h"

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
namespace ImportCallTaskUnit1 {
ImportUserArray ImportUsers;
}

namespace {

const QString kInsertCallTask = QStringLiteral(
    "insert into Calltask (callname,callnumber,address,ots,ots2,lineid,creuser,credate) "
    "values (?,?,?,?,?,?,'admin',?)");

DistributingTexts importTexts() {
    DistributingTexts t;
    t.caption = QStringLiteral("批量拨打号码分配");
    t.hint = QStringLiteral("提示：1、选择导入的文件 2、选择执行的坐席号码  3、勾选平均分配点确定分配\r\n"
                            "自动计算分配数量，不勾选请手动填写分配数量  4、导入数据到任务外呼");
    t.countHeading = QStringLiteral("未拨打数量");
    t.rowsText = QStringLiteral("读取数据数量：");
    t.actionCaption = QStringLiteral("导入");
    t.keyColumn = AgentsGrid::Line;
    t.countStatement = QStringLiteral("select count(id) as c from calltask where (lineid=?) and (calljg=8)");
    t.clientSize = QSize(476, 640);
    return t;
}

// The local date and time as the locale writes it, taken for each row; the
// text is made again only when the second changes.
class RowClock {
public:
    const QString &now() {
        const qint64 second = QDateTime::currentSecsSinceEpoch();
        if (second != second_) {
            second_ = second;
            text_ = text::dateTimeText(QDateTime::currentDateTime());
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

std::optional<QString> cleanCallNumber(const QString &raw) {
    if (raw.isEmpty()) return std::nullopt;
    QString number = trimControl(raw);
    number.remove(u' ');
    number.remove(u'-');
    if (!number.isEmpty() && (number.at(0) < u'0' || number.at(0) > u'9')) number.remove(0, 1);
    cutAt(number, QStringLiteral("/"));
    cutAt(number, QStringLiteral("、"));
    cutAt(number, QStringLiteral(","));
    if (number.size() > 20) return std::nullopt;
    return trimControl(number);
}

void readSheetInto(BatchToolDialog &window, const QString &path, TextRowsModel &model, QTableView &grid) {
    model.clearTexts();
    spreadsheet::SheetText sheet;
    window.runInBackground([&] { sheet = spreadsheet::readActiveSheet(path); });
    QStringList headings = sheet.rows.isEmpty() ? QStringList() : sheet.rows.takeFirst();
    model.setContent(std::move(headings), std::move(sheet.rows), sheet.columns);
    grid.resizeColumnsToContents();
}

void openTemplate(const QString &path, QWidget *parent) {
    if (QFileInfo::exists(path)) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    } else {
        showMessage(QStringLiteral("没有找到模板文件"), parent);
    }
}

TImportCallTaskForm::TImportCallTaskForm(const BatchEnvironment &environment, QWidget *parent)
    : DistributingDialog(environment, ImportCallTaskUnit1::ImportUsers, importTexts(), parent) {
    setObjectName(QStringLiteral("ImportCallTaskForm"));

    auto *fileRow = new QHBoxLayout;
    Label8 = new QLabel(QStringLiteral("选择导入的文件："), this);
    Label8->setObjectName(QStringLiteral("Label8"));
    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    SpeedButton1 = new QToolButton(this);
    SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
    SpeedButton1->setText(QStringLiteral("..."));
    Button3 = new QPushButton(QStringLiteral("查看导入模板"), this);
    Button3->setObjectName(QStringLiteral("Button3"));
    Button3->setAutoDefault(false);
    fileRow->addWidget(Label8);
    fileRow->addWidget(Edit1, 1);
    fileRow->addWidget(SpeedButton1);
    fileRow->addWidget(Button3);
    topArea()->addLayout(fileRow);

    StringGrid1 = new QTableView(this);
    StringGrid1->setObjectName(QStringLiteral("StringGrid1"));
    preview_ = new TextRowsModel(StringGrid1);
    StringGrid1->setModel(preview_);
    StringGrid1->verticalHeader()->hide();
    StringGrid1->verticalHeader()->setDefaultSectionSize(20);
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGrid1->setSelectionMode(QAbstractItemView::ContiguousSelection);
    StringGrid1->setWordWrap(false);
    StringGrid1->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    setCentreWidget(StringGrid1);

    connect(SpeedButton1, &QToolButton::clicked, this, [this] { handler([this] { SpeedButton1Click(); }); });
    onClick(Button3, [this] { Button3Click(); }, true);
}

QString TImportCallTaskForm::templatePath() const {
    return environment().programDir + QStringLiteral("RsFile/导入任务外呼模板文件.xls");
}

QString TImportCallTaskForm::previewCell(int column, int row) const {
    return row == 0 ? preview_->headings().value(column) : preview_->cell(row - 1, column);
}

int TImportCallTaskForm::previewRowCount() const { return preview_->dataRows() + 1; }

int TImportCallTaskForm::rowsAvailable() const { return previewRowCount() - 1; }

QString TImportCallTaskForm::rowsGuard() const {
    return previewCell(1, 1).isEmpty() ? QStringLiteral("请先导入要导入的数据在计算") : QString();
}

void TImportCallTaskForm::resetTool() {
    Edit1->clear();
    preview_->clearTexts();
}

void TImportCallTaskForm::SpeedButton1Click() { startPathPicker(QStringLiteral("iopenfile")); }

void TImportCallTaskForm::HandleCopyData(const QString &path) {
    if (running()) return;
    Edit1->setText(path);
    try {
        readSheetInto(*this, Edit1->text(), *preview_, *StringGrid1);
        Button6->setEnabled(true);
        setRowsText(rowsAvailable());
    } catch (const std::exception &e) {
        AdvPanel7->hide();
        showMessage(QStringLiteral("读入失败,请重试 errmsg:") + kesta::messageOf(e), this);
    }
}

void TImportCallTaskForm::Button3Click() { openTemplate(templatePath(), this); }

void TImportCallTaskForm::Button1Click() {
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
    auto clock = std::make_shared<RowClock>();
    spec.rowStep = [this, clock](int p, const QString &agent, RowContext &context) {
        const std::optional<QString> number = cleanCallNumber(previewCell(1, p));
        if (!number) return;
        context.write({kInsertCallTask,
                       {trimControl(previewCell(0, p)), *number, trimControl(previewCell(2, p)),
                        trimControl(previewCell(3, p)), trimControl(previewCell(4, p)), agent, clock->now()}});
    };
    runDistributedAction(spec);
}

} // namespace norvex::batch
