// The browse-delete-export window end to end.
#include "platform/spreadsheet/XlsReader.h"
#include "platform/spreadsheet/XlsWriter.h"
#include "server/batch/CallTaskBrowser.h"
#include "tests/batch/BatchFixture.h"
#include "tests/spreadsheet/XlsReaders.h"
#include "tests/support/TestFiles.h"

#include "platform/os/CopyData.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>

#include <atomic>
#include <thread>

using namespace norvex::batch;

// Each test gets a fresh form built from the fixture's env and shown on screen. addTask writes
// calltask rows through bound parameters, so values may hold quotes. list ticks agent rows in the
// upper grid and presses the list button, which fills DBAdvGrid4. exportPath places export files
// in the fixture's dir.
class DCallTask : public batchtest::BatchFixture {
protected:
    // The base set-up runs before the form is constructed, because the form is built from env.
    void SetUp() override {
        BatchFixture::SetUp();
        form = std::make_unique<TDCallTaskForm>(env);
        form->show();
    }
    // Destroying the form here releases it before the rest of the fixture goes.
    void TearDown() override { form.reset(); }
    // In these tests calljg 8 marks an undialled task, which the window lists. calljg 1 marks a
    // dialled task, which it never lists.
    void addTask(const QString &line, int calljg, const QString &name = QStringLiteral("x"),
                 const QString &number = QStringLiteral("1"), const QString &address = QString(),
                 const QString &ots = QString(), const QString &ots2 = QString()) {
        db::exec(connection,
                 QStringLiteral("insert into calltask (callname,callnumber,address,ots,ots2,lineid,calljg) "
                                "values (?,?,?,?,?,?,?)"),
                 {name, number, address, ots, ots2, line, calljg});
    }
    // Ticks the agents of the given grid rows (1: 801, 2: 802, 3: 803) and lists.
    void list(std::initializer_list<int> rows) {
        // Grid rows count from 1. Ticks add up, so a test that wants only some lines must untick
        // the others first.
        for (int r : rows) form->DBAdvGrid2->setTick(r, true);
        form->Button8->click();
    }
    QString exportPath(const char *name) const { return dir.filePath(QString::fromUtf8(name)); }

    std::unique_ptr<TDCallTaskForm> form;
};

// Checks the idle window: its title and size, a zero count, and both action buttons disabled until
// a list is shown. It also checks that the listed controls lie inside the window and never overlap
// each other.
TEST_F(DCallTask, LooksAsLaidOut) {
    EXPECT_EQ(form->windowTitle(), QStringLiteral("批量拨打号码删除"));
    EXPECT_EQ(form->size(), QSize(476, 660));
    EXPECT_EQ(form->Label5->text(), QStringLiteral("删除数据数量：0"));
    EXPECT_FALSE(form->Button1->isEnabled());
    EXPECT_FALSE(form->Button4->isEnabled());
    EXPECT_EQ(form->DBAdvGrid2->columnCount(), 4); // no split, no count columns
    EXPECT_EQ(form->DBAdvGrid2->recordCount(), 3);
    EXPECT_FALSE(form->AdvPanel7->isVisible());
    const QList<QWidget *> controls{form->Label1,  form->AdvPanel6, form->DBAdvGrid4, form->Label5,
                                    form->Button1, form->Button4,   form->Button2};
    for (QWidget *w : controls) {
        EXPECT_TRUE(form->rect().contains(w->geometry())) << w->objectName().toStdString();
        // Each pair is checked in both orders; the message names the control being checked.
        for (QWidget *o : controls) {
            if (o == w) continue;
            EXPECT_FALSE(w->geometry().intersects(o->geometry())) << w->objectName().toStdString();
        }
    }
    // A screenshot is taken only when the grab folder is set. It first lists 32 tasks, 1 on 801
    // and 31 on 802, so the picture shows a filled grid.
    if (!qEnvironmentVariableIsEmpty("KESTA_GRAB_DIR")) {
        addTask(QStringLiteral("801"), 8, QStringLiteral("王伟"), QStringLiteral("13800138000"),
                QStringLiteral("杭州市西湖区"), QStringLiteral("老客户"), QString());
        addTask(QStringLiteral("802"), 8, QStringLiteral("李娜"), QStringLiteral("057188886666"));
        for (int i = 0; i < 30; ++i) addTask(QStringLiteral("802"), 8, QStringLiteral("客户%1").arg(i));
        list({1, 2});
        // Pending events run before the grab so the filled grid is painted.
        QApplication::processEvents();
        form->grab().save(qEnvironmentVariable("KESTA_GRAB_DIR") + QStringLiteral("/dcalltask.png"));
    }
}

TEST_F(DCallTask, ListsTheUndialledTasksOfTheTickedLines) {
    for (int i = 0; i < 3; ++i) addTask(QStringLiteral("801"), 8);
    addTask(QStringLiteral("801"), 1); // dialled: never listed
    for (int i = 0; i < 2; ++i) addTask(QStringLiteral("802"), 8);
    addTask(QStringLiteral("803"), 8);

    batchtest::Answerer answers;
    // With no row ticked, listing only shows the select-agent prompt, and the task grid stays
    // closed.
    form->Button8->click(); // nothing ticked
    EXPECT_EQ(answers.seen, QStringList{QStringLiteral("请选择坐席")});
    EXPECT_FALSE(form->DBAdvGrid4->isOpen());

    list({1, 2});
    EXPECT_EQ(form->DBAdvGrid4->recordCount(), 5);
    EXPECT_EQ(form->Label5->text(), QStringLiteral("删除数据数量：5"));
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_TRUE(form->Button4->isEnabled());
    // The filter holds one bound lineid test per ticked line, joined by or.
    EXPECT_TRUE(form->DBAdvGrid4->statement().endsWith(QStringLiteral("((lineid=?) or (lineid=?))")));

    // Lines without undialled tasks: an empty list and both actions off.
    db::exec(connection, QStringLiteral("update calltask set calljg=1 where lineid='803'"));
    form->DBAdvGrid2->setTick(1, false);
    form->DBAdvGrid2->setTick(2, false);
    list({3});
    EXPECT_EQ(form->DBAdvGrid4->recordCount(), 0);
    EXPECT_EQ(form->Label5->text(), QStringLiteral("删除数据数量：0"));
    EXPECT_FALSE(form->Button1->isEnabled());
    EXPECT_FALSE(form->Button4->isEnabled());
}

// 120 listed tasks, the 38th refused by the database: 37 deleted, one log
// line with the failing statement, the list reloaded, the count left as listed.
TEST_F(DCallTask, DeleteRunStopsAtAFailingRow) {
    for (int i = 1; i <= 120; ++i) addTask(QStringLiteral("801"), 8, QStringLiteral("n%1").arg(i));
    addTask(QStringLiteral("802"), 8);
    // The trigger aborts only the delete of n38, so the run meets exactly one failure.
    db::exec(connection, QStringLiteral("create trigger refuse before delete on calltask "
                                        "when old.callname='n38' begin select raise(abort, 'row 38 refused'); end"));
    list({1});
    ASSERT_EQ(form->DBAdvGrid4->recordCount(), 120);
    // The 38th listed row's id should be the one quoted at the end of the logged statement.
    const QString id38 = form->DBAdvGrid4->id(38);

    {
        // Declining the confirmation deletes nothing: all 120 tasks remain.
        batchtest::Answerer no(QMessageBox::No);
        form->Button1->click();
        EXPECT_EQ(no.seen, QStringList{QStringLiteral("确定要删除这些的记录吗？")});
    }
    EXPECT_EQ(tasksOf(QStringLiteral("801")), 120);

    // On Yes, rows 1..37 go before the failure stops the run. That leaves 120 − 37 = 83, and the
    // report says 37.
    batchtest::Answerer yes(QMessageBox::Yes);
    form->Button1->click();
    EXPECT_EQ(yes.seen,
              QStringList({QStringLiteral("确定要删除这些的记录吗？"), QStringLiteral("成功删除：37 条批量拨打号码")}));
    EXPECT_EQ(tasksOf(QStringLiteral("801")), 83);
    EXPECT_EQ(tasksOf(QStringLiteral("802")), 1);
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("删除批量拨打异常：详细信息--"))) << log[0].toStdString();
    EXPECT_TRUE(log[0].contains(QStringLiteral("row 38 refused")));
    // The log line ends with the statement that failed, with the id between quotes.
    EXPECT_TRUE(log[0].endsWith(QStringLiteral("delete from main.Calltask where id='") + id38 + u'\''))
        << log[0].toStdString();
    EXPECT_EQ(form->DBAdvGrid4->recordCount(), 83);
    // The grid is reloaded to 83 rows, but the count label keeps the 120 shown when the list was
    // made.
    EXPECT_EQ(form->Label5->text(), QStringLiteral("删除数据数量：120"));
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_FALSE(form->AdvPanel7->isVisible());
}

// Deleting every listed task succeeds and logs nothing. A second press on the now empty list only
// prompts to select data first.
TEST_F(DCallTask, DeleteEverythingThenNothingIsLeft) {
    for (int i = 0; i < 4; ++i) addTask(QStringLiteral("802"), 8);
    list({2});
    batchtest::Answerer yes(QMessageBox::Yes);
    form->Button1->click();
    EXPECT_EQ(tasksOf(QStringLiteral("802")), 0);
    EXPECT_TRUE(form->Button1->isEnabled()); // stays on after a run
    form->Button1->click();
    EXPECT_EQ(yes.seen.last(), QStringLiteral("请先选择要删除的数据在删除"));
    EXPECT_TRUE(log.isEmpty());
}

// exportPathFor appends .xls only when the picked path has no dot anywhere. A dot in a folder name
// or a trailing bare dot keeps the path as picked.
TEST(ExportPath, DotAnywhereKeepsThePath) {
    const std::pair<const char *, const char *> cases[] = {
        {"/data/out/tasks", "/data/out/tasks.xls"},     {"/data/out.2024/tasks", "/data/out.2024/tasks"},
        {"/data/out/tasks.csv", "/data/out/tasks.csv"}, {"/data/out/任务", "/data/out/任务.xls"},
        {"/data/out/tasks.", "/data/out/tasks."},
    };
    for (auto [picked, used] : cases)
        EXPECT_EQ(exportPathFor(QString::fromUtf8(picked)), QString::fromUtf8(used)) << picked;
}

// The export holds the captions row and every listed task in the grid's column
// order; independent readers and the program's own reader see the same cells.
TEST_F(DCallTask, ExportWritesWhatTheGridShows) {
    // The number and 3.5 must come back as numeric cells, and the hyphenated number as text. A
    // quote in a value must reach the file intact.
    addTask(QStringLiteral("801"), 8, QStringLiteral("王伟"), QStringLiteral("13800138000"),
            QStringLiteral("杭州市西湖区"), QStringLiteral("3.5"), QString());
    addTask(QStringLiteral("801"), 8, QString(), QStringLiteral("0571-88886666"), QString(),
            QStringLiteral("备注 'quoted'"), QStringLiteral("VIP"));
    list({1});

    batchtest::Answerer answers;
    // The path has no extension, so the file is written as tasks.xls.
    form->HandleCopyData(exportPath("tasks")); // no extension
    EXPECT_EQ(answers.seen, QStringList{QStringLiteral("数据导出成功！")});
    const QString path = exportPath("tasks.xls");
    ASSERT_TRUE(QFile::exists(path));

    xlsreaders::Rows rows;
    QString error;
    ASSERT_TRUE(xlsreaders::readWithXlrd(path, &rows, &error)) << error.toStdString();
    // Each cell is written as t: for text or n: for a number, and a blank cell as an empty string.
    // The last column holds the executing line.
    const xlsreaders::Rows expected = {
        {"t:姓名", "t:号码", "t:数据1", "t:数据2", "t:数据3", "t:执行坐席"},
        {"t:王伟", "n:13800138000", "t:杭州市西湖区", "n:3.5", "", "n:801"},
        {"", "t:0571-88886666", "", "t:备注 'quoted'", "t:VIP", "n:801"},
    };
    EXPECT_EQ(rows, expected);

    // The program's own reader must match the grid cell by cell. Grid column 0 is skipped, so
    // export column c compares with grid column c + 1.
    const spreadsheet::SheetText back = spreadsheet::readActiveSheet(path);
    ASSERT_EQ(back.rows.size(), 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 6; ++c) {
            const QString shown = r == 0 ? form->DBAdvGrid4->rows()->headings().value(c + 1)
                                         : form->DBAdvGrid4->rows()->cell(r - 1, c + 1);
            EXPECT_EQ(back.rows[r].value(c), shown) << r << "," << c;
        }
}

TEST_F(DCallTask, ExistingFileReplacedOnlyOnYes) {
    addTask(QStringLiteral("801"), 8, QStringLiteral("王伟"));
    list({1});
    const QString path = exportPath("old.xls");
    testsupport::writeFile(path, "old content");
    const QString question = QStringLiteral("文件 %1 已经存在，是否重写?").arg(path);
    // The optional screenshot captures the overwrite question and answers No, so the file stays as
    // it was for the checks below.
    if (!qEnvironmentVariableIsEmpty("KESTA_GRAB_DIR")) {
        testsupport::ModalAnswerer look([](QWidget *w) {
            w->grab().save(qEnvironmentVariable("KESTA_GRAB_DIR") + QStringLiteral("/overwrite.png"));
            qobject_cast<QMessageBox *>(w)->button(QMessageBox::No)->click();
        });
        form->HandleCopyData(path);
    }
    {
        // Declining leaves the old bytes in place and shows no success message.
        batchtest::Answerer no(QMessageBox::No);
        form->HandleCopyData(path);
        EXPECT_EQ(no.seen, QStringList{question}); // declined: no success claimed
        EXPECT_EQ(testsupport::readFile(path), QByteArray("old content"));
    }
    batchtest::Answerer yes(QMessageBox::Yes);
    form->HandleCopyData(path);
    EXPECT_EQ(yes.seen, QStringList({question, QStringLiteral("数据导出成功！")}));
    xlsreaders::Rows rows;
    QString error;
    // A second independent reader sees the captions row plus the single task.
    ASSERT_TRUE(xlsreaders::readWithFreeXL(path, &rows, &error)) << error.toStdString();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].value(0), QStringLiteral("t:王伟"));
}

// A missing folder and a bare relative name both fail with the same message. The relative name
// must not create a file in the working folder.
TEST_F(DCallTask, ExportFailuresAreReported) {
    addTask(QStringLiteral("801"), 8);
    list({1});
    batchtest::Answerer answers;
    form->HandleCopyData(exportPath("missing-folder/tasks.xls"));
    form->HandleCopyData(QStringLiteral("relative-name"));
    EXPECT_EQ(answers.seen, QStringList({QStringLiteral("数据导出失败？"), QStringLiteral("数据导出失败？")}));
    EXPECT_FALSE(QFile::exists(QStringLiteral("relative-name.xls")));
}

// One row more than a sheet holds (captions plus 65,536 tasks): refused, no file.
TEST_F(DCallTask, ListTooLongForOneSheetIsRefused) {
    // One transaction holds all kXlsMaxRows inserts, which are committed once at the end.
    QSqlDatabase db = connection.forThisThread();
    db.transaction();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("insert into calltask (callname,callnumber,lineid,calljg) values ('n',?,'803',8)"));
    for (int i = 0; i < spreadsheet::kXlsMaxRows; ++i) {
        // Each task gets a distinct number, 13800000000 + i.
        q.bindValue(0, QString::number(13800000000LL + i));
        ASSERT_TRUE(q.exec());
    }
    db.commit();
    list({3});
    ASSERT_EQ(form->DBAdvGrid4->recordCount(), spreadsheet::kXlsMaxRows);

    batchtest::Answerer answers;
    form->HandleCopyData(exportPath("all.xls"));
    // Captions plus kXlsMaxRows tasks exceed a sheet by one row, so the export is refused before
    // any file is created.
    EXPECT_EQ(answers.seen, QStringList{QStringLiteral("数据导出失败？")});
    EXPECT_FALSE(QFile::exists(exportPath("all.xls")));
}

// The picker's reply reaches the window by its caption; the picker is answered
// once the file is written.
TEST_F(DCallTask, PickedPathArrivesThroughTheCopyDataExchange) {
    addTask(QStringLiteral("801"), 8, QStringLiteral("王伟"));
    testsupport::TempHome home; // a private socket folder
    // This form is separate from the fixture's, so the picker's message reaches a window created
    // and listed here.
    TDCallTaskForm picked(env);
    picked.show();
    picked.DBAdvGrid2->setTick(1, true);
    picked.Button8->click();
    batchtest::Answerer answers;
    // answered stays −1 until sendCopyData returns. That lets the wait tell that the picker has
    // received its reply.
    std::atomic<int> answered{-1};
    std::thread picker([&] {
        answered = os::sendCopyData(QStringLiteral("批量拨打号码删除"), os::kPathReplyWParam, os::kPathReplyDwData,
                                    os::copyDataFromText(exportPath("picked")), testsupport::kHangGuardMs);
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return answered >= 0; }));
    picker.join();
    // A reply of 1, the written picked.xls and the success message together show that the window
    // wrote the file before answering.
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(QFile::exists(exportPath("picked.xls")));
    EXPECT_EQ(answers.seen, QStringList{QStringLiteral("数据导出成功！")});
}
