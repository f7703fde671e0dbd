#include "server/batch/BatchToolDialog.h"

#include "platform/Exception.h"
#include "platform/db/Connection.h"
#include "platform/db/WalCheckpointer.h"
#include "server/common/Programs.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <exception>

namespace norvex::batch {

namespace {

void box(QMessageBox::Icon icon, const QString &text, BatchToolDialog *tool, const char *name) {
    QMessageBox b(icon, tool->environment().title, text, QMessageBox::Ok, tool);
    b.setObjectName(QString::fromLatin1(name));
    b.exec();
}

} // namespace

void showMessage(const QString &text, BatchToolDialog *tool) { box(QMessageBox::NoIcon, text, tool, "Message"); }

void showError(const QString &text, BatchToolDialog *tool) { box(QMessageBox::Critical, text, tool, "ErrorMessage"); }

bool askYesNo(const QString &text, BatchToolDialog *tool) {
    QMessageBox b(QMessageBox::Question, tool->environment().title, text, QMessageBox::Yes | QMessageBox::No, tool);
    b.setObjectName(QStringLiteral("Question"));
    return b.exec() == QMessageBox::Yes;
}

void RowContext::write(Statement statement, bool countDone) {
    last_ = std::move(statement);
    writer_.write(last_);
    if (countDone) ++done_;
}

QSqlQuery RowContext::read(Statement statement) {
    last_ = std::move(statement);
    return writer_.read(last_);
}

QSqlQuery &RowContext::readPrepared(Statement statement) {
    last_ = std::move(statement);
    return writer_.readPrepared(last_);
}

BatchToolDialog::BatchToolDialog(const BatchEnvironment &environment, QWidget *parent)
    : QDialog(parent), env_(environment) {
    setModal(true);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
    setFont(QFont(QStringLiteral("Tahoma"), 9));
}

BatchToolDialog::~BatchToolDialog() = default;

void BatchToolDialog::HandleCopyData(const QString &) {}

void BatchToolDialog::startPathPicker(const QString &verb) {
    // The caption is the reply's only address; the picker's start is not checked.
    norvex::startPathPicker({verb, windowTitle()});
}

void BatchToolDialog::listenForReplies() {
    connect(
        &CopyData, &os::CopyDataReceiver::received, this,
        [this](const os::CopyDataMessage &message) { handler([&] { HandleCopyData(message.text()); }); },
        Qt::DirectConnection);
    CopyData.listen(windowTitle());
}

QString BatchToolDialog::reportedText(const std::exception &e, const QString &fallback) {
    const QString shown = kesta::operatorTextOf(e, fallback);
    const QString detail = kesta::messageOf(e);
    if (detail != shown && env_.writeLog) {
        try {
            env_.writeLog(shown + QStringLiteral("--") + detail);
        } catch (...) {
            // The report still reaches the operator.
        }
    }
    return shown;
}

void BatchToolDialog::handler(const std::function<void()> &fn, bool allowWhileRunning) {
    if (running_ && !allowWhileRunning) return;
    try {
        fn();
    } catch (const std::exception &e) {
        // The tools' handlers fail on the database: their queries and counts.
        showError(reportedText(e, QStringLiteral("数据库操作失败，详细信息已写入日志")), this);
    }
}

void BatchToolDialog::onClick(QPushButton *button, const std::function<void()> &fn, bool allowWhileRunning) {
    connect(button, &QPushButton::clicked, this, [this, fn, allowWhileRunning] { handler(fn, allowWhileRunning); });
}

void BatchToolDialog::setCentre(QWidget *centre) { AdvPanel7 = new ProgressPanel(centre); }

int BatchToolDialog::runAction(const ActionSpec &spec) {
    running_ = true;
    stopRequested_ = false;
    AdvPanel7->showOver();
    int done = 0;
    {
        BatchWriter writer(connection().forThisThread(), env_.batchSize);
        RowContext context(writer);
        RowAgentLookup lookup(spec.users);
        const QString none;
        QElapsedTimer sinceEvents;
        sinceEvents.start();
        try {
            for (int p = 1; p <= spec.total && !stopRequested_; ++p) {
                if (spec.beforeLookup) spec.beforeLookup(p);
                const QString &agent = spec.lookupAgents ? lookup.agentOf(p) : none;
                // The label is seen only when the window repaints, and repainting
                // after every row would cost more than the row itself.
                if (p == 1 || p == spec.total || sinceEvents.elapsed() >= 20) {
                    AdvPanel7->setProgress(p, spec.total);
                    QCoreApplication::processEvents();
                    sinceEvents.restart();
                }
                spec.rowStep(p, agent, context);
                writer.commitIfFull();
            }
            writer.finish();
        } catch (const std::exception &e) {
            env_.writeLog(spec.logPrefix + kesta::messageOf(e) +
                          (spec.logStatement ? context.last().text() : QString()));
            try {
                writer.finish();
            } catch (const std::exception &e2) {
                env_.writeLog(spec.logPrefix + kesta::messageOf(e2));
            }
        }
        done = qMax(0, context.done() - writer.lost());
    }
    // A run may have written more than the log is to keep: its checkpointer
    // cuts it back now, unless a reader holds it.
    try {
        db::checkpointSoon(connection().forThisThread());
    } catch (const std::exception &) {
        // The rows are written; the log is cut another time.
    }
    AdvPanel7->hide();
    running_ = false;
    showMessage(spec.summaryPrefix + QString::number(done) + spec.summarySuffix, this);
    closeIfAsked();
    return done;
}

void BatchToolDialog::runInBackground(const std::function<void()> &work) {
    running_ = true;
    AdvPanel7->setProgress(0, 0);
    AdvPanel7->showOver();
    std::exception_ptr error;
    QEventLoop loop;
    QThread *thread = QThread::create([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
    });
    connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    thread->wait();
    delete thread;
    AdvPanel7->hide();
    running_ = false;
    closeIfAsked();
    if (error) std::rethrow_exception(error);
}

void BatchToolDialog::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    if (event->spontaneous()) return;
    handler([this] { FormShow(); });
}

void BatchToolDialog::closeEvent(QCloseEvent *event) {
    if (running_) {
        // Stop after the current row; the run ends as usual and then the window closes.
        stopRequested_ = true;
        closeAfterRun_ = true;
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void BatchToolDialog::done(int result) {
    if (running_) {
        stopRequested_ = true;
        closeAfterRun_ = true;
        return;
    }
    handler([this] { FormClose(); });
    QDialog::done(result);
}

void BatchToolDialog::keyPressEvent(QKeyEvent *event) {
    // Esc does not close a tool window: only its close button does.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void BatchToolDialog::closeIfAsked() {
    // The window was asked to close while it ran; it closes once the run's own
    // closing steps are done.
    if (!closeAfterRun_) return;
    closeAfterRun_ = false;
    QMetaObject::invokeMethod(this, &QDialog::close, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------

DistributingDialog::DistributingDialog(const BatchEnvironment &environment, const DistributingTexts &texts,
                                       QWidget *parent)
    : BatchToolDialog(environment, parent), texts_(texts) {
    setWindowTitle(texts.caption);
    setFixedSize(texts.clientSize);
    listenForReplies();

    auto *main = new QVBoxLayout(this);
    main->setContentsMargins(6, 6, 6, 6);
    main->setSpacing(4);
    Label1 = new QLabel(texts.hint, this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setStyleSheet(QStringLiteral("color: red;"));
    main->addWidget(Label1);
    topArea_ = new QVBoxLayout;
    main->addLayout(topArea_);
    centreArea_ = new QVBoxLayout;
    main->addLayout(centreArea_, 1);

    AdvPanel5 = new QFrame(this);
    AdvPanel5->setObjectName(QStringLiteral("AdvPanel5"));
    AdvPanel5->setFrameShape(QFrame::StyledPanel);
    AdvPanel5->setFixedHeight(236);
    main->addWidget(AdvPanel5);

    auto *panel = new QVBoxLayout(AdvPanel5);
    panel->setContentsMargins(6, 4, 6, 4);
    panel->setSpacing(4);
    auto *heading = new QHBoxLayout;
    Label4 = new QLabel(QStringLiteral("选择执行坐席号码"), AdvPanel5);
    Label4->setObjectName(QStringLiteral("Label4"));
    Label5 = new QLabel(AdvPanel5);
    Label5->setObjectName(QStringLiteral("Label5"));
    Label5->setMinimumWidth(150);
    Label5->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    heading->addWidget(Label4);
    heading->addStretch(1);
    heading->addWidget(Label5);
    panel->addLayout(heading);

    auto *body = new QHBoxLayout;
    DBAdvGrid1 = new AgentsGrid(texts.countHeading, AdvPanel5);
    DBAdvGrid1->setObjectName(QStringLiteral("DBAdvGrid1"));
    body->addWidget(DBAdvGrid1, 1);
    auto *buttons = new QVBoxLayout;
    Button4 = batchButton(AdvPanel5, "Button4", QStringLiteral("全选"));
    Button5 = batchButton(AdvPanel5, "Button5", QStringLiteral("反选"));
    Button6 = batchButton(AdvPanel5, "Button6", QStringLiteral("确定分配"));
    Button1 = batchButton(AdvPanel5, "Button1", texts.actionCaption);
    Button2 = batchButton(AdvPanel5, "Button2", QStringLiteral("关闭"));
    for (QPushButton *b : {Button4, Button5, Button6}) buttons->addWidget(b);
    buttons->addStretch(1);
    for (QPushButton *b : {Button1, Button2}) buttons->addWidget(b);
    body->addLayout(buttons);
    panel->addLayout(body, 1);
    CheckBox1 = new QCheckBox(QStringLiteral("根据选择坐席平均分配导入数量"), AdvPanel5);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    panel->addWidget(CheckBox1);

    setRowsText(0);
    CheckBox1->setChecked(true);
    Button1->setEnabled(false);
    Button6->setEnabled(false);

    onClick(
        Button4, [this] { Button4Click(); }, true);
    onClick(
        Button5, [this] { Button5Click(); }, true);
    onClick(Button6, [this] { Button6Click(); });
    onClick(Button1, [this] { Button1Click(); });
    onClick(
        Button2, [this] { Button2Click(); }, true);
}

void DistributingDialog::setCentreWidget(QWidget *centre) {
    centreArea_->addWidget(centre);
    setCentre(centre);
}

void DistributingDialog::setRowsText(int count) { Label5->setText(texts_.rowsText + QString::number(count)); }

void DistributingDialog::RefreshPendingCounts() {
    DBAdvGrid1->refreshCounts(connection(), texts_.countStatement, texts_.keyColumn);
}

void DistributingDialog::Button4Click() { DBAdvGrid1->checkAll(); }

void DistributingDialog::Button5Click() { DBAdvGrid1->invert(); }

void DistributingDialog::Button6Click() {
    Button1->setEnabled(false);
    const QString guard = rowsGuard();
    if (!guard.isEmpty()) {
        showMessage(guard, this);
        return;
    }
    DistributionResult result =
        distribute(rowsAvailable(), CheckBox1->isChecked(), DBAdvGrid1->distributionRows(texts_.keyColumn));
    if (!result.error.isEmpty()) {
        showMessage(result.error, this);
        return;
    }
    DBAdvGrid1->applyAssignedCells(result.assignedCells);
    ImportUsers = std::move(result.users);
    Button1->setEnabled(true);
    Button6->setEnabled(false);
}

void DistributingDialog::Button2Click() { close(); }

int DistributingDialog::runDistributedAction(const ActionSpec &spec) {
    const int done = runAction(spec);
    Button1->setEnabled(false);
    RefreshPendingCounts();
    return done;
}

void DistributingDialog::FormShow() {
    AdvPanel7->hide();
    setRowsText(0);
    resetTool();
    DBAdvGrid1->reopen(connection());
    Button1->setEnabled(false);
    Button6->setEnabled(false);
    CheckBox1->setChecked(true);
    RefreshPendingCounts();
}

void DistributingDialog::FormClose() { DBAdvGrid1->closeQuery(); }

} // namespace norvex::batch
