// The call-task import window, driven as the administrator drives it.
#include "server/batch/CallTaskImportWindow.h"
#include "tests/batch/BatchFixture.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <QToolButton>
#include <atomic>
#include <thread>

using namespace norvex::batch;

namespace {

// Records the documents the window asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // URLs in the order they arrived; the template test checks the size to prove the window asked
    // the desktop exactly once.
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this slot by the name "open" given to setUrlHandler, passing the URL
    // it was asked to open, so the name and the QUrl parameter must stay as they are.
    void open(const QUrl &url) { opened << url; }
};

} // namespace

// Each test gets a freshly built and shown import window on the fixture's environment, plus
// helpers that drive the usual read, tick and distribute sequence.
class ImportCallTask : public batchtest::BatchFixture {
protected:
    void SetUp() override {
        BatchFixture::SetUp();
        // The base SetUp runs first, so the window is built against the environment and database
        // it prepares; the agents grid then lists the fixture's three lines.
        form = std::make_unique<TImportCallTaskForm>(env);
        form->show();
    }
    // The window is destroyed here, so no window outlives the test that made it.
    void TearDown() override { form.reset(); }

    // Reads tasks10.xls (10 rows, row 2 without a number) and distributes it with the given counts
    // over all three agents; empty counts: even split.
    void readAndDistribute(const QStringList &counts = {}) {
        // A path handed to HandleCopyData is read as if the administrator had picked that file.
        form->HandleCopyData(batchtest::fixture("tasks10.xls"));
        // Button4 ticks every agent; without it, Button6 answers that no agent is chosen (see
        // GuardsSayWhatIsMissing).
        form->Button4->click();
        // Ticked CheckBox1 means an even split; unticked, Button6 uses the Assigned counts typed
        // into the grid.
        form->CheckBox1->setChecked(counts.isEmpty());
        // Grid rows count from 1, so row r takes counts[r - 1]; {"4", "3", "3"} gives 801 sheet
        // rows 1-4, 802 rows 5-7 and 803 rows 8-10.
        for (int r = 1; r <= counts.size(); ++r) form->DBAdvGrid1->setText(r, AgentsGrid::Assigned, counts[r - 1]);
        // Button6 computes the distribution; only after it succeeds is Button1 (import) enabled.
        form->Button6->click();
    }
    // Returns one column of every stored call task as text, in id order, which the assertions read
    // as the order the rows were written.
    QStringList tasks(const QString &column) {
        QStringList out;
        // A column name cannot be a bound value, so it is spliced into the statement text.
        QSqlQuery q = db::exec(connection, QStringLiteral("select %1 from calltask order by id").arg(column));
        while (q.next()) out << q.value(0).toString();
        return out;
    }

    std::unique_ptr<TImportCallTaskForm> form;
};

TEST_F(ImportCallTask, LooksAsLaidOut) {
    EXPECT_EQ(form->windowTitle(), QStringLiteral("批量拨打号码分配"));
    EXPECT_EQ(form->size(), QSize(476, 640));
    EXPECT_EQ(form->Label1->text(),
              QStringLiteral("提示：1、选择导入的文件 2、选择执行的坐席号码  3、勾选平均分配点确定分配\r\n"
                             "自动计算分配数量，不勾选请手动填写分配数量  4、导入数据到任务外呼"));
    EXPECT_EQ(form->Label5->text(), QStringLiteral("读取数据数量：0"));
    EXPECT_EQ(form->Button1->text(), QStringLiteral("导入"));
    // Import and compute stay off until a sheet has been read and distributed.
    EXPECT_FALSE(form->Button1->isEnabled());
    EXPECT_FALSE(form->Button6->isEnabled());
    EXPECT_TRUE(form->CheckBox1->isChecked());
    // AdvPanel7 is the busy panel that other tests see up while a read or an import runs.
    EXPECT_FALSE(form->AdvPanel7->isVisible());
    ASSERT_EQ(form->DBAdvGrid1->recordCount(), 3);
    EXPECT_EQ(form->DBAdvGrid1->text(1, AgentsGrid::Line), QStringLiteral("801"));
    EXPECT_EQ(form->DBAdvGrid1->text(1, AgentsGrid::Existing), QStringLiteral("0"));
    // Every control lies inside the window and none overlaps another.
    const QList<QWidget *> controls{form->Label1,      form->Edit1,      form->SpeedButton1, form->Button3,
                                    form->StringGrid1, form->DBAdvGrid1, form->Button4,      form->Button5,
                                    form->Button6,     form->Button1,    form->Button2,      form->CheckBox1,
                                    form->Label4,      form->Label5};
    // Each pair is checked in both orders; positions are mapped to window coordinates because
    // controls may sit inside panels whose own geometry is relative to a different parent.
    for (QWidget *w : controls) {
        const QRect r(w->mapTo(form.get(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(form->rect().contains(r)) << w->objectName().toStdString();
        for (QWidget *o : controls) {
            if (o == w) continue;
            const QRect ro(o->mapTo(form.get(), QPoint(0, 0)), o->size());
            EXPECT_FALSE(r.intersects(ro)) << w->objectName().toStdString() << " " << o->objectName().toStdString();
        }
    }
    // The screenshot is taken only when KESTA_GRAB_DIR is set and plays no part in passing or
    // failing.
    if (!qEnvironmentVariableIsEmpty("KESTA_GRAB_DIR")) {
        form->HandleCopyData(batchtest::fixture("tasks10.xls"));
        form->grab().save(qEnvironmentVariable("KESTA_GRAB_DIR") + QStringLiteral("/import.png"));
    }
}

// A read alone enables compute but not import, and the busy panel is down again once
// HandleCopyData returns.
TEST_F(ImportCallTask, ReadsTheSheetIntoThePreview) {
    form->HandleCopyData(batchtest::fixture("tasks10.xls"));
    EXPECT_EQ(form->Edit1->text(), batchtest::fixture("tasks10.xls"));
    EXPECT_EQ(form->Label5->text(), QStringLiteral("读取数据数量：10"));
    EXPECT_TRUE(form->Button6->isEnabled());
    EXPECT_FALSE(form->Button1->isEnabled());
    EXPECT_FALSE(form->AdvPanel7->isVisible());
    // previewCell takes column first, then row; row 0 holds the headings, and cells are shown as
    // read, with the spaces around " 客户1 " kept, while the import stores the name trimmed.
    EXPECT_EQ(form->previewCell(1, 0), QStringLiteral("号码"));
    EXPECT_EQ(form->previewCell(1, 1), QStringLiteral("13800000001"));
    EXPECT_EQ(form->previewCell(0, 1), QStringLiteral(" 客户1 "));
    // Row 2 of tasks10.xls has no number, so its number cell is empty.
    EXPECT_EQ(form->previewCell(1, 2), QString());
}

// The path reaches the window as a copy-data message addressed by its title, as an outside file
// picker would send it.
TEST_F(ImportCallTask, PickedFileArrivesThroughTheCopyDataExchange) {
    testsupport::TempHome home; // a private socket folder
    TImportCallTaskForm picked(env);
    picked.show();
    // -1 means sendCopyData has not returned yet; any other value is its reply.
    std::atomic<int> answered{-1};
    // sendCopyData blocks until the window replies, and the window answers on this thread's event
    // loop, so the sender must run on its own thread; kHangGuardMs bounds the wait if no reply
    // comes.
    std::thread picker([&] {
        answered = os::sendCopyData(QStringLiteral("批量拨打号码分配"), os::kPathReplyWParam, os::kPathReplyDwData,
                                    os::copyDataFromText(batchtest::fixture("tasks10.xls")), testsupport::kHangGuardMs);
    });
    // The picker is answered only once the whole sheet is read.
    EXPECT_TRUE(testsupport::waitFor([&] { return answered >= 0; }));
    // Joining after waitFor makes sure the thread has finished before answered is read as final.
    picker.join();
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(picked.Edit1->text(), batchtest::fixture("tasks10.xls"));
    EXPECT_EQ(picked.Label5->text(), QStringLiteral("读取数据数量：10"));
}

// A 1 ms timer only fires if the window keeps processing events during the read, so ticks > 0
// proves it stayed alive.
TEST_F(ImportCallTask, ABigSheetIsReadWithTheWindowAliveAndThePanelUp) {
    int ticks = 0;
    // Starts true and is ANDed at every tick, so a single tick that finds the panel hidden or the
    // window not running fails the test.
    bool panelSeen = true;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        ++ticks;
        panelSeen = panelSeen && form->AdvPanel7->isVisible() && form->running();
        if (ticks == 3 && !qEnvironmentVariableIsEmpty("KESTA_GRAB_DIR"))
            form->grab().save(qEnvironmentVariable("KESTA_GRAB_DIR") + QStringLiteral("/import-reading.png"));
    });
    beat.start(1);
    // HandleCopyData returns only when the read is over, with events processed while it runs; that
    // is why the timer ticks inside this call.
    form->HandleCopyData(batchtest::fixture("big.xls"));
    beat.stop();
    EXPECT_GT(ticks, 0);
    EXPECT_TRUE(panelSeen);
    EXPECT_FALSE(form->AdvPanel7->isVisible());
    EXPECT_EQ(form->Label5->text(), QStringLiteral("读取数据数量：60000"));
    // With headings in row 0, the 60000th data row is preview row 60000.
    EXPECT_EQ(form->previewCell(1, 60000), QStringLiteral("13800060000"));
}

TEST_F(ImportCallTask, ReadFailureSaysWhyAndKeepsTheWindowUsable) {
    form->HandleCopyData(batchtest::fixture("tasks10.xls"));
    // Created after the good read, so seen holds only the messages the failing read shows.
    batchtest::Answerer answers;
    form->HandleCopyData(batchtest::fixture("encrypted.xls"));
    ASSERT_EQ(answers.seen.size(), 1);
    EXPECT_EQ(answers.seen[0], QStringLiteral("读入失败,请重试 errmsg:工作簿有密码保护(已加密),请去掉密码后再导入"));
    // The edit shows the file that failed, but the count and preview still hold the earlier 10-row
    // read.
    EXPECT_EQ(form->Edit1->text(), batchtest::fixture("encrypted.xls"));
    EXPECT_EQ(form->Label5->text(), QStringLiteral("读取数据数量：10"));
    EXPECT_FALSE(form->AdvPanel7->isVisible());
    EXPECT_FALSE(form->running());
    // A further read succeeds, which shows that the failure left the window usable.
    form->HandleCopyData(batchtest::fixture("second-active.xls"));
    EXPECT_EQ(form->Label5->text(), QStringLiteral("读取数据数量：1"));
}

TEST_F(ImportCallTask, GuardsSayWhatIsMissing) {
    batchtest::Answerer answers;
    // The buttons are enabled by hand so their handlers run with nothing read, and each handler
    // must refuse on its own.
    form->Button6->setEnabled(true);
    form->Button6->click();
    form->Button1->setEnabled(true);
    form->Button1->click();
    EXPECT_EQ(answers.seen, QStringList({"请先导入要导入的数据在计算", "请先导入要导入的数据在导入"}));

    form->HandleCopyData(batchtest::fixture("tasks10.xls"));
    // With no agent ticked, this press is refused.
    form->Button6->click(); // nobody ticked
    form->Button4->click();
    form->CheckBox1->setChecked(false); // manual counts that do not add up
    // A manual count of 4 against 10 read rows does not add up, so this distribution is refused.
    form->DBAdvGrid1->setText(1, AgentsGrid::Assigned, QStringLiteral("4"));
    form->Button6->click();
    EXPECT_EQ(answers.seen.mid(2), QStringList({"请选择要导入的坐席", "请正确设置分配数量"}));
    // Neither refused computation enables import, and compute stays available for another try.
    EXPECT_FALSE(form->Button1->isEnabled());
    EXPECT_TRUE(form->Button6->isEnabled());
}

TEST_F(ImportCallTask, ImportsOneTaskPerKeptRowForTheRowsAgent) {
    batchtest::Answerer answers;
    readAndDistribute({"4", "3", "3"});
    EXPECT_TRUE(form->Button1->isEnabled());
    // After a successful distribution compute turns off and import turns on.
    EXPECT_FALSE(form->Button6->isEnabled());
    form->Button1->click();
    EXPECT_EQ(answers.seen, QStringList({"成功导入：9 条批量拨打号码"}));
    // Row 2 has no number: the first agent's run 1-4 loses one task.
    EXPECT_EQ(tasks("lineid"), QStringList({"801", "801", "801", "802", "802", "802", "803", "803", "803"}));
    // The preview's " 客户1 " is stored trimmed.
    EXPECT_EQ(tasks("callname").value(0), QStringLiteral("客户1"));
    EXPECT_EQ(tasks("callnumber").value(0), QStringLiteral("13800000001"));
    EXPECT_EQ(tasks("ots").value(0), QStringLiteral("O'Neil 1")); // a quote stored as written
    EXPECT_EQ(tasks("ots2").value(0), QStringLiteral("1"));
    // All nine tasks carry the same creating user.
    EXPECT_EQ(tasks("creuser"), QStringList(9, QStringLiteral("admin")));
    // The creation time in the column default's own form, whatever the locale
    // (the suite runs under C.UTF-8): SQLite's datetime() gives it back unchanged.
    EXPECT_EQ(count(QStringLiteral("select count(*) from calltask where credate = datetime(credate)")), 9)
        << tasks("credate").join(u'|').toStdString();
    // Every credate falls within the last day of local time, so the stored value is the moment of
    // import.
    EXPECT_EQ(
        count(QStringLiteral("select count(*) from calltask where credate > datetime('now', 'localtime', '-1 day')")),
        9);
    // Every imported task gets calljg 8, the undialled state that the take-back window loads.
    EXPECT_EQ(count(QStringLiteral("select count(*) from calltask where calljg=8")), 9);
    EXPECT_FALSE(form->Button1->isEnabled());
    // Existing counts are refreshed after the run: 801 now holds 3 of its run of 4, and 803 holds
    // 3.
    EXPECT_EQ(form->DBAdvGrid1->text(1, AgentsGrid::Existing), QStringLiteral("3"));
    EXPECT_EQ(form->DBAdvGrid1->text(3, AgentsGrid::Existing), QStringLiteral("3"));
    // A clean run writes nothing to the log.
    EXPECT_TRUE(log.isEmpty());
}

// The trigger refuses only sheet row 6; the run stops at that row, so rows 1 and 3-5 stay stored
// and rows 7-10 are never written.
TEST_F(ImportCallTask, ErrorAtRowPKeepsTheRowsBeforeAndLogsTheStatement) {
    db::exec(connection, QStringLiteral("create trigger refuse before insert on calltask "
                                        "when new.callnumber='13800000006' begin select raise(ABORT, 'refused'); end"));
    batchtest::Answerer answers;
    readAndDistribute();
    form->Button1->click();
    EXPECT_EQ(answers.seen, QStringList({"成功导入：4 条批量拨打号码"}));
    EXPECT_EQ(tasks("callnumber"), QStringList({"13800000001", "13800000003", "13800000004", "13800000005"}));
    // The single log line is the error text followed by the refused statement, with its values
    // quoted and the apostrophe doubled ('O''Neil 6'); only the credate text itself is left
    // unchecked.
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("导入批量拨打异常：详细信息--refused"))) << log[0].toStdString();
    EXPECT_TRUE(log[0].contains(
        QStringLiteral("insert into main.Calltask (callname,callnumber,address,ots,ots2,lineid,creuser,credate) "
                       "values ('客户6','13800000006','地址6','O''Neil 6','6','802','admin','")))
        << log[0].toStdString();
    EXPECT_TRUE(log[0].endsWith(QStringLiteral("')")));
}

// The timer fires only if the first press keeps processing events while the 60000-row import runs;
// inside it, a second press and a close must neither start another run nor add a summary.
TEST_F(ImportCallTask, ASecondPressOrACloseDuringTheRunDoesNotRunItTwice) {
    batchtest::Answerer answers;
    form->HandleCopyData(batchtest::fixture("big.xls"));
    form->Button4->click();
    form->Button6->click();
    ASSERT_TRUE(form->Button1->isEnabled());
    int pressesDuringRun = 0;
    QTimer::singleShot(0, form.get(), [&] {
        EXPECT_TRUE(form->running());
        EXPECT_TRUE(form->AdvPanel7->isVisible());
        if (!qEnvironmentVariableIsEmpty("KESTA_GRAB_DIR"))
            form->grab().save(qEnvironmentVariable("KESTA_GRAB_DIR") + QStringLiteral("/import-running.png"));
        form->Button1->click();
        form->close();
        ++pressesDuringRun;
    });
    form->Button1->click();
    // A count of 1 here, once the first click has returned, shows that the timer ran during the
    // run and not afterwards.
    EXPECT_EQ(pressesDuringRun, 1);
    // The close may take effect only after the run ends, so visibility is polled.
    EXPECT_TRUE(testsupport::waitFor([&] { return !form->isVisible(); }));
    ASSERT_EQ(answers.seen.size(), 1);
    const int written = count(QStringLiteral("select count(*) from calltask"));
    EXPECT_EQ(answers.seen[0], QStringLiteral("成功导入：%1 条批量拨打号码").arg(written));
    EXPECT_GT(written, 0);
    // The close may end the run early, so only the range is fixed, and the single summary must
    // match what was actually written.
    EXPECT_LE(written, 60000);
}

TEST_F(ImportCallTask, TemplateBesideTheProgram) {
    batchtest::Answerer answers;
    UrlCatcher catcher;
    // File URLs now go to catcher.open instead of launching a program.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    form->Button3->click();
    // With no RsFile folder beside the program, the button only reports that the template is
    // missing.
    EXPECT_EQ(answers.seen, QStringList({"没有找到模板文件"}));
    QDir(dir.path()).mkpath(QStringLiteral("RsFile"));
    QFile::copy(batchtest::fixture("tasks10.xls"), dir.path() + QStringLiteral("/RsFile/导入任务外呼模板文件.xls"));
    form->Button3->click();
    // The handler is removed before the ASSERT, so a failing assertion cannot leave it installed
    // for later tests.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened[0].toLocalFile(), dir.path() + QStringLiteral("/RsFile/导入任务外呼模板文件.xls"));
    // A successful open adds no message.
    EXPECT_EQ(answers.seen.size(), 1);

    // Where no program opens .xls files, the administrator learns where the template is.
    form->openDocument = [](const QUrl &) { return false; };
    // openDocument is the hook the window uses to open the template; replacing it with one that
    // returns false stands in for a desktop with no program for .xls files.
    form->Button3->click();
    ASSERT_EQ(answers.seen.size(), 2);
    EXPECT_EQ(answers.seen[1], QStringLiteral("没有可以打开模板文件的程序，模板文件位于：\n") + dir.path() +
                                   QStringLiteral("/RsFile/导入任务外呼模板文件.xls"));
}

TEST_F(ImportCallTask, ShowingAgainResetsButKeepsTheDistribution) {
    batchtest::Answerer answers;
    readAndDistribute();
    // Only the size of this copy is checked against the entries after reopening.
    const ImportUserArray before = form->ImportUsers;
    ASSERT_EQ(before.size(), 3);
    // Button2 hides the window without destroying it, so show() below reuses the same object.
    form->Button2->click();
    EXPECT_FALSE(form->isVisible());
    form->show();
    EXPECT_EQ(form->ImportUsers.size(), 3);
    // The third agent's edcount is still the 10 that the distribution computed before hiding.
    EXPECT_EQ(form->ImportUsers[2].edcount, 10);
    EXPECT_FALSE(form->Button1->isEnabled());
    EXPECT_TRUE(form->Edit1->text().isEmpty());
    EXPECT_TRUE(form->previewCell(1, 1).isEmpty());
    EXPECT_EQ(form->Label5->text(), QStringLiteral("读取数据数量：0"));
    EXPECT_EQ(form->DBAdvGrid1->tick(1), std::optional<bool>(true)); // ticks stay
}

#include "ImportCallTaskTest.moc"
