/*
 * Builds the contact import dialog. contactTexts keys the agents by account and counts each
 * account's created contacts. The constructor puts the two option boxes above the file row.
 * Button1Click checks the preview and the ticked agents, and sets up the database for the run
 * through ContactRunSetup. It then gives runDistributedAction a row step that hands preview
 * columns 0 to 16 and the row's account to ContactImportSteps::importRow.
 */
#include "server/batch/ContactImportWindow.h"

#include "platform/Exception.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace norvex::batch {

// This tool's distribution, kept by its unit; it lives as long as the program.
namespace {

DistributingTexts contactTexts() {
    DistributingTexts t;
    t.caption = QStringLiteral("联系人资料分配");
    t.hint = QStringLiteral("提示：1、选择导入的文件 2、选择分配的坐席号码  3、勾选平均分配点确定分配\r\n"
                            "自动计算分配数量，不勾选请手动填写分配数量  4、导入数据到联系人");
    t.countHeading = QStringLiteral("已有数量");
    t.rowsText = QStringLiteral("读取数据数量：");
    t.actionCaption = QStringLiteral("导入");
    // The account key is what InsertContact stores as creuser.
    t.keyColumn = AgentsGrid::Account;
    t.countStatement = QStringLiteral("select count(id) as c from main.coustinfo where (creuser=?)");
    t.clientSize = QSize(476, 661);
    return t;
}

} // namespace

TImportCoustForm::TImportCoustForm(const BatchEnvironment &environment, QWidget *parent)
    : SheetImportDialog(environment, contactTexts(), QStringLiteral("导入联系人模板文件.xls"), parent) {
    setObjectName(QStringLiteral("ImportCoustForm"));
    // The two options stand above the file row.
    auto *options = new QHBoxLayout;
    CheckBox3 = new QCheckBox(QStringLiteral("导入姓名相同的联系人"), this);
    CheckBox3->setObjectName(QStringLiteral("CheckBox3"));
    CheckBox2 = new QCheckBox(QStringLiteral("导入电话号码重复的联系人"), this);
    CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
    options->addWidget(CheckBox3);
    options->addWidget(CheckBox2);
    options->addStretch(1);
    topArea()->insertLayout(0, options);
}

void TImportCoustForm::Button1Click() {
    // importRow skips rows without a group, so an empty group in row 1 is taken to mean that no
    // data is loaded.
    if (previewCell(ContactGroup, 1).isEmpty()) {
        showMessage(QStringLiteral("请先导入要导入的数据在导入"), this);
        return;
    }
    if (ImportUsers.isEmpty()) {
        showMessage(QStringLiteral("请选择要导入的坐席在导入"), this);
        return;
    }
    // The setup lives until this method returns, so the larger page cache covers the whole run and
    // is set back by its destructor.
    const ContactRunSetup setup(connection());
    ActionSpec spec;
    spec.total = rowsAvailable();
    spec.users = ImportUsers;
    spec.logPrefix = kContactLogRun;
    spec.logStatement = false;
    spec.summaryPrefix = QStringLiteral("成功导入：");
    spec.summarySuffix = QStringLiteral(" 个联系人");
    const BatchEnvironment &env = environment();
    spec.rowStep = [this, &env](int p, const QString &agent, RowContext &context) {
        // The steps hold only the row's context and the log function, so making them per row costs
        // little.
        ContactImportSteps steps(context, env.writeLog);
        QStringList cells;
        // Reading columns 0 to 16 keeps the ContactColumn values valid as indexes into cells.
        for (int c = 0; c <= ContactLastStored; ++c) cells << previewCell(c, p);
        // The options are read at every row, as the boxes show them then.
        steps.importRow(cells, agent, {CheckBox3->isChecked(), CheckBox2->isChecked()});
    };
    runDistributedAction(spec);
}

} // namespace norvex::batch
