#include "server/batch/SheetImportDialog.h"

#include "platform/Exception.h"
#include "platform/os/ProgramFolder.h"
#include "platform/spreadsheet/SheetProcess.h"
#include "server/common/Programs.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace norvex::batch {

QString sheetReaderProgram(const BatchEnvironment &environment) {
    return environment.sheetReader.isEmpty() ? os::programDir() + norvex::kSheetReaderProgram : environment.sheetReader;
}

void readSheetInto(BatchToolDialog &window, const QString &path, TextRowsModel &model, QTableView &grid) {
    model.clearTexts();
    spreadsheet::SheetText sheet;
    // A crafted or damaged file can crash or exhaust the reader; it runs in a
    // process of its own, so the console and the agents' service go on.
    const BatchEnvironment &env = window.environment();
    window.runInBackground(
        [&] { sheet = spreadsheet::readActiveSheetApart(sheetReaderProgram(env), path, env.sheetReaderLimits); });
    QStringList headings = sheet.rows.isEmpty() ? QStringList() : sheet.rows.takeFirst();
    model.setContent(std::move(headings), std::move(sheet.rows), sheet.columns);
    grid.resizeColumnsToContents();
}

void openTemplate(const QString &path, BatchToolDialog *tool, const std::function<bool(const QUrl &)> &openDocument) {
    if (!QFileInfo::exists(path)) {
        showMessage(QStringLiteral("没有找到模板文件"), tool);
        return;
    }
    if (openDocument(QUrl::fromLocalFile(path))) return;
    // No program here opens .xls files: the administrator copies it from where it is.
    QMessageBox box(QMessageBox::Information, tool->environment().title,
                    QStringLiteral("没有可以打开模板文件的程序，模板文件位于：\n") + QDir::toNativeSeparators(path),
                    QMessageBox::Ok, tool);
    box.setObjectName(QStringLiteral("TemplateLocation"));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

SheetImportDialog::SheetImportDialog(const BatchEnvironment &environment, const DistributingTexts &texts,
                                     const QString &templateName, QWidget *parent)
    : DistributingDialog(environment, texts, parent),
      openDocument([](const QUrl &url) { return QDesktopServices::openUrl(url); }), templateName_(templateName) {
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
    onClick(
        Button3, [this] { Button3Click(); }, true);
}

QString SheetImportDialog::templatePath() const {
    return environment().programDir + QStringLiteral("RsFile/") + templateName_;
}

QString SheetImportDialog::previewCell(int column, int row) const {
    return row == 0 ? preview_->headings().value(column) : preview_->cell(row - 1, column);
}

int SheetImportDialog::previewRowCount() const { return preview_->dataRows() + 1; }

int SheetImportDialog::rowsAvailable() const { return previewRowCount() - 1; }

QString SheetImportDialog::rowsGuard() const {
    return previewCell(1, 1).isEmpty() ? QStringLiteral("请先导入要导入的数据在计算") : QString();
}

void SheetImportDialog::resetTool() {
    Edit1->clear();
    preview_->clearTexts();
}

void SheetImportDialog::SpeedButton1Click() { startPathPicker(QStringLiteral("iopenfile")); }

void SheetImportDialog::HandleCopyData(const QString &path) {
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

void SheetImportDialog::Button3Click() { openTemplate(templatePath(), this, openDocument); }

} // namespace norvex::batch
