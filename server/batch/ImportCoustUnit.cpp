#include "server/batch/ImportCoustUnit.h"

#include "platform/Exception.h"
#include "server/batch/ImportCallTaskUnit1.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace norvex::batch {

// This tool's distribution, kept by its unit; it lives as long as the program.
namespace ImportCoustUnit {
ImportUserArray ImportUsers;
}

namespace {

DistributingTexts contactTexts() {
    DistributingTexts t;
    t.caption = QStringLiteral("联系人资料分配");
    t.hint = QStringLiteral("提示：1、选择导入的文件 2、选择分配的坐席号码  3、勾选平均分配点确定分配\r\n"
                            "自动计算分配数量，不勾选请手动填写分配数量  4、导入数据到联系人");
    t.countHeading = QStringLiteral("已有数量");
    t.rowsText = QStringLiteral("读取数据数量：");
    t.actionCaption = QStringLiteral("导入");
    t.keyColumn = AgentsGrid::Account;
    t.countStatement = QStringLiteral("select count(id) as c from coustinfo where (creuser=?)");
    t.clientSize = QSize(476, 661);
    return t;
}

} // namespace

TImportCoustForm::TImportCoustForm(const BatchEnvironment &environment, QWidget *parent)
    : DistributingDialog(environment, ImportCoustUnit::ImportUsers, contactTexts(), parent) {
    setObjectName(QStringLiteral("ImportCoustForm"));

    auto *options = new QHBoxLayout;
    CheckBox3 = new QCheckBox(QStringLiteral("导入姓名相同的联系人"), this);
    CheckBox3->setObjectName(QStringLiteral("CheckBox3"));
    CheckBox2 = new QCheckBox(QStringLiteral("导入电话号码重复的联系人"), this);
    CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
    options->addWidget(CheckBox3);
    options->addWidget(CheckBox2);
    options->addStretch(1);
    topArea()->addLayout(options);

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

QString TImportCoustForm::templatePath() const {
    return environment().programDir + QStringLiteral("RsFile/导入联系人模板文件.xls");
}

QString TImportCoustForm::previewCell(int column, int row) const {
    return row == 0 ? preview_->headings().value(column) : preview_->cell(row - 1, column);
}

int TImportCoustForm::previewRowCount() const { return preview_->dataRows() + 1; }

int TImportCoustForm::rowsAvailable() const { return previewRowCount() - 1; }

QString TImportCoustForm::rowsGuard() const {
    return previewCell(ContactGroup, 1).isEmpty() ? QStringLiteral("请先导入要导入的数据在计算") : QString();
}

void TImportCoustForm::resetTool() {
    Edit1->clear();
    preview_->clearTexts();
}

void TImportCoustForm::SpeedButton1Click() { startPathPicker(QStringLiteral("iopenfile")); }

void TImportCoustForm::HandleCopyData(const QString &path) {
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

void TImportCoustForm::Button3Click() { openTemplate(templatePath(), this); }

void TImportCoustForm::Button1Click() {
    if (previewCell(ContactGroup, 1).isEmpty()) {
        showMessage(QStringLiteral("请先导入要导入的数据在导入"), this);
        return;
    }
    if (ImportUsers.isEmpty()) {
        showMessage(QStringLiteral("请选择要导入的坐席在导入"), this);
        return;
    }
    ensureContactIndexes(connection());
    ActionSpec spec;
    spec.total = rowsAvailable();
    spec.users = ImportUsers;
    spec.logPrefix = kContactLogRun;
    spec.logStatement = false;
    spec.summaryPrefix = QStringLiteral("成功导入：");
    spec.summarySuffix = QStringLiteral(" 个联系人");
    const BatchEnvironment &env = environment();
    spec.rowStep = [this, &env](int p, const QString &agent, RowContext &context) {
        ContactImportSteps steps(context, env.writeLog);
        QStringList cells;
        for (int c = 0; c <= ContactLastStored; ++c) cells << previewCell(c, p);
        // The options are read at every row, as the boxes show them then.
        steps.importRow(cells, agent, {CheckBox3->isChecked(), CheckBox2->isChecked()});
    };
    runDistributedAction(spec);
}

} // namespace norvex::batch
