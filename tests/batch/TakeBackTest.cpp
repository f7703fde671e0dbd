// The take-back window end to end.
#include "server/batch/CallTaskTakeBack.h"
#include "tests/batch/BatchFixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

using namespace norvex::batch;

// Each test starts with eight tasks and a shown take-back window; DBAdvGrid2 ticks the source
// lines, DBAdvGrid1 the targets, and DBAdvGrid4 lists the loaded tasks.
class TakeBack : public batchtest::BatchFixture {
protected:
    void SetUp() override {
        BatchFixture::SetUp();
        // 801: five undialled and one dialled task; 802: two undialled.
        for (int i = 1; i <= 5; ++i) addTask(QStringLiteral("801"), 8);
        addTask(QStringLiteral("801"), 1);
        for (int i = 1; i <= 2; ++i) addTask(QStringLiteral("802"), 8);
        // The window is built after the tasks are inserted, so its grids count them when it opens.
        form = std::make_unique<TRCallTaskForm>(env);
        form->show();
    }
    void TearDown() override { form.reset(); }
    // Every task has number '1'; only the line and the calljg state (8 undialled, 1 dialled)
    // differ.
    void addTask(const QString &line, int calljg) {
        db::exec(connection, QStringLiteral("insert into calltask (callnumber,lineid,calljg) values ('1',?,?)"),
                 {line, calljg});
    }
    // Ticks the source 801, loads, ticks the targets 802 and 803, splits evenly.
    void loadAndDistribute() {
        // Row 1 is 801; Button8 loads its 5 undialled tasks, rows 2 and 3 of the target grid are
        // 802 and 803, and Button6 splits evenly.
        form->DBAdvGrid2->setTick(1, true);
        form->Button8->click();
        form->DBAdvGrid1->setTick(2, true);
        form->DBAdvGrid1->setTick(3, true);
        form->Button6->click();
    }

    std::unique_ptr<TRCallTaskForm> form;
};

TEST_F(TakeBack, LooksAsLaidOut) {
    EXPECT_EQ(form->windowTitle(), QStringLiteral("批量拨打号码回收"));
    EXPECT_EQ(form->size(), QSize(476, 660));
    EXPECT_EQ(form->Label5->text(), QStringLiteral("回收数据数量：0"));
    EXPECT_EQ(form->Button1->text(), QStringLiteral("回收"));
    EXPECT_EQ(form->DBAdvGrid2->columnCount(), 4);
    EXPECT_EQ(form->DBAdvGrid1->columnCount(), 6);
    EXPECT_EQ(form->DBAdvGrid2->recordCount(), 3);
    // 801 holds six tasks, but only the five undialled ones are counted.
    EXPECT_EQ(form->DBAdvGrid1->text(1, AgentsGrid::Existing), QStringLiteral("5"));
    // Seven columns, one for each field the load selects, from id to lineid.
    EXPECT_EQ(form->DBAdvGrid4->model()->columnCount(), 7);
    const QList<QWidget *> controls{form->Label1, form->AdvPanel6, form->DBAdvGrid4, form->AdvPanel5};
    for (QWidget *w : controls) {
        EXPECT_TRUE(form->rect().contains(w->geometry())) << w->objectName().toStdString();
        for (QWidget *o : controls) {
            if (o == w) continue;
            EXPECT_FALSE(w->geometry().intersects(o->geometry())) << w->objectName().toStdString();
        }
    }
    if (!qEnvironmentVariableIsEmpty("KESTA_GRAB_DIR")) {
        form->DBAdvGrid2->setTick(1, true);
        form->Button8->click();
        form->grab().save(qEnvironmentVariable("KESTA_GRAB_DIR") + QStringLiteral("/takeback.png"));
    }
}

TEST_F(TakeBack, LoadListsTheUndialledTasksOfTheTickedSources) {
    batchtest::Answerer answers;
    form->Button8->click();
    // Loading with no source ticked is refused.
    EXPECT_EQ(answers.seen, QStringList({"请选择坐席"}));
    form->DBAdvGrid2->setTick(3, true); // 803 has nothing
    form->Button8->click();
    EXPECT_EQ(form->Label5->text(), QStringLiteral("回收数据数量：0"));
    // An empty load leaves compute off.
    EXPECT_FALSE(form->Button6->isEnabled());
    form->DBAdvGrid2->setTick(1, true);
    form->DBAdvGrid2->setTick(2, true);
    // The tick on 803 from before is still set, so three lines load: 5 + 2 + 0 = 7 tasks.
    form->Button8->click();
    EXPECT_EQ(form->Label5->text(), QStringLiteral("回收数据数量：7"));
    EXPECT_EQ(form->DBAdvGrid4->recordCount(), 7);
    EXPECT_TRUE(form->Button6->isEnabled());
    // One placeholder per ticked source line, and only calljg=8 rows are listed.
    EXPECT_EQ(
        form->DBAdvGrid4->statement(),
        QStringLiteral("Select id,callname,callnumber,address,ots,ots2,lineid   from main.calltask where (calljg=8) "
                       "and ((lineid=?) or (lineid=?) or (lineid=?))"));
}

TEST_F(TakeBack, MovesTheTasksToTheTargetsAndReloads) {
    // The Answerer replies Yes, so the confirmation lets the move go ahead.
    batchtest::Answerer answers(QMessageBox::Yes);
    loadAndDistribute();
    ASSERT_TRUE(form->Button1->isEnabled());
    form->Button1->click();
    EXPECT_EQ(answers.seen, QStringList({"确定要回收这些的记录吗？", "成功回收：5 条批量拨打号码"}));
    EXPECT_EQ(tasksOf(QStringLiteral("801")), 0);
    // The even split of 5 over two targets gives the first target 3 and the second 2; 802 already
    // had 2.
    EXPECT_EQ(tasksOf(QStringLiteral("802")), 2 + 3);
    EXPECT_EQ(tasksOf(QStringLiteral("803")), 2);
    // The dialled task is never moved.
    EXPECT_EQ(count(QStringLiteral("select count(*) from calltask where lineid='801' and calljg=1")), 1);
    EXPECT_EQ(form->DBAdvGrid4->recordCount(), 0);                      // reloaded: 801 has none left
    // The grid is reloaded after the move, but the label keeps the count of the load that was
    // moved.
    EXPECT_EQ(form->Label5->text(), QStringLiteral("回收数据数量：5")); // the count of the load
    EXPECT_FALSE(form->Button1->isEnabled());
    EXPECT_EQ(form->DBAdvGrid1->text(2, AgentsGrid::Existing), QStringLiteral("5"));
}

TEST_F(TakeBack, NoChangesNothing) {
    batchtest::Answerer answers(QMessageBox::No);
    loadAndDistribute();
    form->Button1->click();
    EXPECT_EQ(answers.seen, QStringList({"确定要回收这些的记录吗？"}));
    EXPECT_EQ(tasksOf(QStringLiteral("801")), 5);
    // After No, import stays on, so the same distribution can be moved later.
    EXPECT_TRUE(form->Button1->isEnabled());
}

TEST_F(TakeBack, GuardsAndAFailingUpdate) {
    batchtest::Answerer answers(QMessageBox::Yes);
    // Enabled by hand so the handlers must refuse without a load.
    form->Button6->setEnabled(true);
    form->Button6->click();
    form->Button1->setEnabled(true);
    form->Button1->click();
    EXPECT_EQ(answers.seen, QStringList({"请先选择要回收的数据在计算", "请先选择要回收的数据在回收"}));

    // Ids 1-5 are 801's undialled tasks, so the trigger refuses the third task to move.
    db::exec(connection, QStringLiteral("create trigger refuse before update on calltask when old.id=3 "
                                        "begin select raise(ABORT, 'locked'); end"));
    loadAndDistribute();
    form->Button1->click();
    // The failure stops the run after ids 1 and 2, so 801 keeps ids 3-5 and the reload lists those
    // 3.
    EXPECT_EQ(answers.seen.last(), QStringLiteral("成功回收：2 条批量拨打号码"));
    ASSERT_EQ(log.size(), 1);
    // The error text and the statement are joined with no separator; id 3 was headed for 802,
    // which takes the first three tasks of the split.
    EXPECT_EQ(log[0],
              QStringLiteral("回收批量拨打异常：详细信息--lockedupdate main.Calltask set lineid='802' where id='3'"));
    EXPECT_EQ(tasksOf(QStringLiteral("801")), 3);
    EXPECT_EQ(form->DBAdvGrid4->recordCount(), 3);
}
