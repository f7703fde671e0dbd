// The contact import: its row rules on their own, compared with the statements
// they stand for, and the window end to end.
#include "platform/os/CopyData.h"
#include "platform/spreadsheet/XlsWriter.h"
#include "server/batch/ContactImportWindow.h"
#include "tests/batch/BatchFixture.h"
#include "tests/batchtools/ContactReference.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTableView>
#include <QToolButton>

#include <atomic>
#include <thread>

using namespace norvex::batch;

namespace {

// A sheet row from its name, group and the five numbers (phone, mobile, fax,
// other, other 2); the other columns hold fixed texts.
QStringList sheetRow(const QString &name, const QString &group, const QStringList &numbers = {}) {
    // Seventeen columns in the order of the headings sheetFile writes: name, group, six fixed
    // texts, five numbers, then four fixed texts.
    QStringList c{name,
                  group,
                  QStringLiteral("公司"),
                  QStringLiteral("部门"),
                  QStringLiteral("经理"),
                  QStringLiteral("主营"),
                  QStringLiteral("330100"),
                  QStringLiteral("杭州")};
    // value(i) gives an empty string for any number not supplied, so every row still has all five
    // number columns.
    for (int i = 0; i < 5; ++i) c << numbers.value(i);
    c << QStringLiteral("10001") << QStringLiteral("a@b.cn") << QStringLiteral("www.x.cn") << QStringLiteral("备注");
    return c;
}

} // namespace

class ContactFixture : public batchtest::BatchFixture {
protected:
    void SetUp() override {
        BatchFixture::SetUp();
        // Group 客户 has id 11 and pid 6; a lookup of an unknown group falls back to id 6 and pid 0.
        db::exec(connection, QStringLiteral("insert into coustgroup (id,pid,groupname) values (11,6,'客户')"));
    }
    // Every contact is created by li; when a column is given, the last inserted row gets the
    // number, found by max(id), with the column name spliced because it cannot be bound.
    void addContact(const QString &name, const QString &column = QString(), const QString &number = QString()) {
        db::exec(connection, QStringLiteral("insert into coustinfo (sName,creuser) values (?,'li')"), {name});
        if (!column.isEmpty())
            db::exec(connection,
                     QStringLiteral("update coustinfo set ") + column +
                         QStringLiteral("=? where id=(select max(id) from coustinfo)"),
                     {number});
    }
    // Headings go in row 0 and data from row 1; each call writes a new contactsN.xls, so a sheet
    // read earlier in the same test is never overwritten.
    QString sheetFile(const QVector<QStringList> &rows) {
        spreadsheet::XlsSheet sheet;
        const QStringList headings{"姓名",      "分组", "公司",     "部门", "职务", "主营",
                                   "身份证",    "地址", "电话",     "手机", "传真", "其他电话",
                                   "其他电话2", "QQ",   "电子邮件", "网址", "备注"};
        for (int c = 0; c < headings.size(); ++c) sheet.setText(0, c, headings[c]);
        for (int r = 0; r < rows.size(); ++r)
            for (int c = 0; c < rows[r].size(); ++c) sheet.setGridText(r + 1, c, rows[r][c]);
        const QString path = dir.filePath(QStringLiteral("contacts%1.xls").arg(++sheets_));
        spreadsheet::writeXlsFile(path, sheet);
        return path;
    }
    QString one(const QString &sql, const QVariantList &values = {}) {
        QSqlQuery q = db::exec(connection, sql, values);
        return q.next() ? q.value(0).toString() : QStringLiteral("<none>");
    }

private:
    int sheets_ = 0;
};

// ---- the row rules -------------------------------------------------------------

class ContactSteps : public ContactFixture {
protected:
    // The writer, the row context and the steps are each built on the one before, and TearDown
    // releases them in reverse order; the steps log into the fixture's log.
    void SetUp() override {
        ContactFixture::SetUp();
        writer = std::make_unique<BatchWriter>(connection.forThisThread(), 100);
        context = std::make_unique<RowContext>(*writer);
        steps = std::make_unique<ContactImportSteps>(*context, [this](const QString &t) { log << t; });
    }
    void TearDown() override {
        steps.reset();
        context.reset();
        writer.reset();
    }
    std::unique_ptr<BatchWriter> writer;
    std::unique_ptr<RowContext> context;
    std::unique_ptr<ContactImportSteps> steps;
};

// The suffix is "_00" followed by the number of stored names that begin with the name; a name
// counts as found only when it is stored exactly, so 王伟 and 王伟强 give _002 while 王伟强 alone is not
// found.
TEST_F(ContactSteps, SameNameSuffixCountsEveryNameThatBeginsWithIt) {
    struct Case {
        QStringList stored;
        const char *name;
        bool found;
        const char *suffix;
    };
    const Case cases[] = {
        {{}, "王伟", false, "untouched"},
        {{"王伟"}, "王伟", true, "_001"},
        {{"王伟", "王伟_001"}, "王伟", true, "_002"},
        {{"王伟", "王伟强"}, "王伟", true, "_002"},
        {{"王伟强"}, "王伟", false, "untouched"},
        {{"Tom"}, "tom", true, "_001"}, // the name column compares without case
        {{"王伟", "王伟_001", "王伟_002", "王伟_003", "王伟_004", "王伟_005", "王伟_006", "王伟_007", "王伟_008",
          "王伟_009", "王伟_0010", "王伟_0011"},
         "王伟",
         true,
         "_0012"},
    };
    for (const Case &c : cases) {
        db::exec(connection, QStringLiteral("delete from coustinfo"));
        for (const QString &n : c.stored) addContact(n);
        // The seed shows whether FindSameName wrote the suffix at all.
        QString suffix = QStringLiteral("untouched");
        EXPECT_EQ(steps->FindSameName(QStringLiteral("sname"), QString::fromUtf8(c.name), suffix), c.found)
            << c.name << " " << c.stored.join(u',').toStdString();
        EXPECT_EQ(suffix, QString::fromUtf8(c.suffix)) << c.stored.join(u',').toStdString();
    }
}

TEST_F(ContactSteps, DuplicateAgainstEachOfTheFiveStoredColumns) {
    // A number stored in any of the five columns must be met from any of the sheet's five number
    // places: 25 pairs per loop.
    for (const char *column : {"Phone", "Shouji", "Fax", "Otherphone", "Otherphone2"}) {
        db::exec(connection, QStringLiteral("delete from coustinfo"));
        addContact(QStringLiteral("x"), QString::fromLatin1(column), QStringLiteral("13900000001"));
        // The sheet's number in each of its five places meets the stored column.
        for (int place = 0; place < 5; ++place) {
            // Five empty strings, one of which is filled below.
            QStringList p(5);
            p[place] = QStringLiteral("13900000001");
            EXPECT_TRUE(steps->HasDuplicatePhone(p[0], p[1], p[2], p[3], p[4])) << column << " " << place;
        }
        EXPECT_FALSE(steps->HasDuplicatePhone(QStringLiteral("13900000002"), {}, {}, {}, {})) << column;
    }
    // Empty cells never match the empty numbers of stored contacts.
    addContact(QStringLiteral("no numbers"), QStringLiteral("Phone"), QString());
    EXPECT_FALSE(steps->HasDuplicatePhone({}, {}, {}, {}, {}));
}

// The stored group gives id 11 and pid 6; the unknown group falls back to 6 and 0 and logs
// nothing.
TEST_F(ContactSteps, GroupFoundOrDefault) {
    QString pid, id;
    steps->LookupGroup(QStringLiteral("客户"), pid, id);
    EXPECT_EQ(id, QStringLiteral("11"));
    EXPECT_EQ(pid, QStringLiteral("6"));
    steps->LookupGroup(QStringLiteral("没有这个组"), pid, id);
    EXPECT_EQ(id, QStringLiteral("6"));
    EXPECT_EQ(pid, QStringLiteral("0"));
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(ContactSteps, InitialsOfTheStoredNameWithItsSuffix) {
    addContact(QStringLiteral("王伟"));
    // The options are {same names, duplicates}; with same names allowed, the name already stored
    // becomes 王伟_001.
    ASSERT_TRUE(steps->importRow(sheetRow(QStringLiteral("王伟"), QStringLiteral("客户")), QStringLiteral("zhang"),
                                 {true, true}));
    // The rows are written through the writer, so the checks read back only after finish().
    writer->finish();
    // The initials come from the stored name and carry its suffix, and creuser is the agent passed
    // to importRow.
    EXPECT_EQ(one(QStringLiteral("select pinyin from coustinfo where sName='王伟_001'")), QStringLiteral("WW_001"));
    EXPECT_EQ(one(QStringLiteral("select creuser from coustinfo where sName='王伟_001'")), QStringLiteral("zhang"));
    EXPECT_EQ(one(QStringLiteral("select SGroup || '/' || pid from coustinfo where sName='王伟_001'")),
              QStringLiteral("11/6"));
}

// A sheet full of the cases the rules tell apart gives the same table as the
// statements written out as text, run one by one: names met before in the same
// run, names in other letter cases, wildcard characters, shared and empty
// numbers, unknown groups, rows without a group.
TEST_F(ContactFixture, SameResultAsTheStatementsTheyStandFor) {
    // The stored names include a wildcard character and letter-case variants that the sheet's
    // names are matched against.
    for (const QString &n : {QStringLiteral("王伟"), QStringLiteral("Tom"), QStringLiteral("李_娜")}) addContact(n);
    addContact(QStringLiteral("stored"), QStringLiteral("Fax"), QStringLiteral("0571100"));
    QVector<QStringList> rows;
    // A fixed seed gives the same 400 rows on every run.
    QRandomGenerator rng(12);
    addContact(QStringLiteral("Ext"), QStringLiteral("Otherphone"), QStringLiteral("EXT-9a"));
    addContact(QStringLiteral("ÄBC"), QStringLiteral("Phone"), QStringLiteral("Ä1"));
    const QStringList names{"王伟", "王伟强", "tom", "TOM",     "李_娜", "李%",   "张三",  "",
                            "王",   "ÄBC",    "äbc", "Äbc_001", "ext",   "EXTRA", "Tom王", "tom王伟"};
    // Letters in numbers compare without ASCII case only, as the columns do.
    const QStringList letters{"ext-9A", "EXT-9a", "ä1", "Ä1", "nu::", "NU::", "05711a", "05711A"};
    const QStringList groups{"客户", "没有", "", "客户 "};
    // Each number slot is filled with a chance of 1/3; a quarter of those take a letter form, and
    // the rest are 05711 plus 00-39, so numbers repeat often.
    for (int i = 0; i < 400; ++i) {
        QStringList numbers(5);
        for (int k = 0; k < 5; ++k)
            if (rng.bounded(3) == 0)
                numbers[k] = rng.bounded(4) == 0 ? letters[rng.bounded(letters.size())]
                                                 : QStringLiteral("05711%1").arg(rng.bounded(40), 2, 10, QChar(u'0'));
        rows << sheetRow(names[rng.bounded(names.size())], groups[rng.bounded(groups.size())], numbers);
    }
    ImportUserArray users{{QStringLiteral("zhang"), 150, 0, 0}, {QStringLiteral("li"), 250, 0, 0}};
    // computeRuns fills in the runs for 150 and 250 rows, which RowAgentLookup turns into an agent
    // for each sheet row.
    computeRuns(users);

    // A second database with the same start.
    db::Connection other(QStringLiteral("reference"));
    QTemporaryDir otherDir;
    db::ConnectionSettings s = connection.settings();
    s.server = otherDir.path();
    db::Connection::createSqliteDatabase(s);
    other.setSettings(s);
    other.open();
    db::exec(other, QStringLiteral("insert into coustgroup (id,pid,groupname) values (11,6,'客户')"));
    QSqlQuery copy =
        db::exec(connection, QStringLiteral("select sName,Phone,Fax,Otherphone,creuser from coustinfo order by id"));
    while (copy.next())
        db::exec(other, QStringLiteral("insert into coustinfo (sName,Phone,Fax,Otherphone,creuser) values (?,?,?,?,?)"),
                 {copy.value(0), copy.value(1), copy.value(2), copy.value(3), copy.value(4)});

    // All four option settings run one after another on the same two databases, so later passes
    // also meet contacts stored by earlier ones, and both sides must agree at every step.
    for (bool sameNames : {true, false})
        for (bool duplicates : {true, false}) {
            int stored = 0;
            {
                ensureContactIndexes(connection);
                BatchWriter writer(connection.forThisThread(), 64);
                RowContext context(writer);
                ContactImportSteps steps(context, [this](const QString &t) { log << t; });
                RowAgentLookup lookup(users);
                // Sheet rows are numbered from 1 for agentOf.
                for (int p = 1; p <= rows.size(); ++p) {
                    const QString agent = lookup.agentOf(p);
                    stored += steps.importRow(rows[p - 1], agent, {sameNames, duplicates}) ? 1 : 0;
                }
                // The scope ends after finish(), so the writer is gone before the tables are
                // compared.
                writer.finish();
            }
            // The reference runs the statements one by one over the same rows and returns how many
            // contacts it stored.
            const int expected = contactref::importRows(other.forThisThread(), rows, users, sameNames, duplicates);
            EXPECT_EQ(stored, expected) << sameNames << duplicates;
            EXPECT_EQ(contactref::contactsOf(connection.forThisThread()), contactref::contactsOf(other.forThisThread()))
                << sameNames << duplicates;
        }
    EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();
}

// ---- the window ----------------------------------------------------------------

class ImportCoust : public ContactFixture {
protected:
    // The window is built after the 客户 group exists, so lookups during the run can find it.
    void SetUp() override {
        ContactFixture::SetUp();
        form = std::make_unique<TImportCoustForm>(env);
        form->show();
    }
    void TearDown() override { form.reset(); }
    // Reads the sheet, ticks the agents of the given rows and splits evenly.
    void readAndDistribute(const QVector<QStringList> &rows, std::initializer_list<int> agents) {
        // Unlike the call-task window there is no tick-all step: only the given agent rows are
        // ticked, and CheckBox1 left as it is gives an even split.
        form->HandleCopyData(sheetFile(rows));
        for (int r : agents) form->DBAdvGrid1->setTick(r, true);
        form->Button6->click();
    }
    std::unique_ptr<TImportCoustForm> form;
};

TEST_F(ImportCoust, LooksAsLaidOut) {
    EXPECT_EQ(form->windowTitle(), QStringLiteral("联系人资料分配"));
    EXPECT_EQ(form->size(), QSize(476, 661));
    EXPECT_EQ(form->Label5->text(), QStringLiteral("读取数据数量：0"));
    EXPECT_EQ(form->DBAdvGrid1->horizontalHeaderItem(AgentsGrid::Existing)->text(), QStringLiteral("已有数量"));
    // CheckBox3 lets repeated names in with a suffix and CheckBox2 lets numbers that are already
    // stored in; both start unticked.
    EXPECT_FALSE(form->CheckBox2->isChecked());
    EXPECT_FALSE(form->CheckBox3->isChecked());
    EXPECT_TRUE(form->CheckBox1->isChecked());
    const QList<QWidget *> controls{form->Label1,       form->CheckBox3, form->CheckBox2,   form->Edit1,
                                    form->SpeedButton1, form->Button3,   form->StringGrid1, form->AdvPanel5};
    for (QWidget *w : controls) {
        // Mapped to window coordinates because the controls may sit inside panels.
        const QRect g(w->mapTo(form.get(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(form->rect().contains(g)) << w->objectName().toStdString();
    }
    if (!qEnvironmentVariableIsEmpty("KESTA_GRAB_DIR")) {
        addContact(QStringLiteral("老客户"));
        form->HandleCopyData(sheetFile({sheetRow(QStringLiteral("王伟"), QStringLiteral("客户"),
                                                 {QStringLiteral("057188886666"), QStringLiteral("13800138000")}),
                                        sheetRow(QStringLiteral("李娜"), QStringLiteral("供应商"))}));
        form->DBAdvGrid1->setTick(1, true);
        form->RefreshContactCounts();
        QApplication::processEvents();
        form->grab().save(qEnvironmentVariable("KESTA_GRAB_DIR") + QStringLiteral("/importcoust.png"));
    }
}

TEST_F(ImportCoust, ImportsASheetForTheTickedAccounts) {
    addContact(QStringLiteral("王伟"));
    addContact(QStringLiteral("老号码"), QStringLiteral("Otherphone2"), QStringLiteral("13700000000"));
    const QVector<QStringList> rows{
        sheetRow(QStringLiteral("王伟"), QStringLiteral("客户"), {QStringLiteral("0571-1")}),          // → 王伟_001
        sheetRow(QStringLiteral("王伟"), QStringLiteral("没有的组"), {QStringLiteral("0571-2")}),      // → 王伟_002
        sheetRow(QStringLiteral("没有分组"), QString()),                                               // passed over
        sheetRow(QStringLiteral("重号"), QStringLiteral("客户"), {{}, QStringLiteral("13700000000")}), // duplicate
        sheetRow(QStringLiteral("  张三 "), QStringLiteral(" 客户"), {QStringLiteral("13800138000")}),
    };
    // Same names allowed but duplicates not, so the second 王伟 is suffixed and 重号 stays out.
    form->CheckBox3->setChecked(true);
    batchtest::Answerer answers;
    readAndDistribute(rows, {1, 2}); // li 801 and wang... rows 1, 2 of the agents grid
    EXPECT_EQ(form->Label5->text(), QStringLiteral("读取数据数量：5"));
    ASSERT_EQ(form->ImportUsers.size(), 2);
    form->Button1->click();
    // Three of the five rows are stored: the two 王伟 rows and the trimmed 张三.
    EXPECT_EQ(answers.seen, QStringList{QStringLiteral("成功导入：3 个联系人")});
    EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();
    EXPECT_FALSE(form->Button1->isEnabled());

    const QString first = form->ImportUsers[0].auser, second = form->ImportUsers[1].auser;
    // Even split of 5 over 2: rows 1-3 and 4-5.
    EXPECT_EQ(one(QStringLiteral("select creuser || '/' || SGroup || '/' || pid || '/' || pinyin || '/' || Phone "
                                 "from coustinfo where sName='王伟_001'")),
              first + QStringLiteral("/11/6/WW_001/0571-1"));
    // The unknown group falls back to 6 with pid 0.
    EXPECT_EQ(
        one(QStringLiteral("select creuser || '/' || SGroup || '/' || pid from coustinfo where sName='王伟_002'")),
        first + QStringLiteral("/6/0"));
    // Row 5 lies in the second run; its name and group are stored trimmed, so " 客户" resolves to
    // group 11.
    EXPECT_EQ(one(QStringLiteral("select creuser || '/' || SGroup || '/' || Company || '/' || memo from coustinfo "
                                 "where sName='张三'")),
              second + QStringLiteral("/11/公司/备注"));
    EXPECT_EQ(one(QStringLiteral("select count(*) from coustinfo where sName in ('没有分组','重号')")),
              QStringLiteral("0"));
    // Creation times in the column default's own form, whatever the locale.
    EXPECT_EQ(one(QStringLiteral("select count(*) from coustinfo where sName in ('王伟_001', '王伟_002', '张三') "
                                 "and credate = datetime(credate)")),
              QStringLiteral("3"));
    // "已有数量" counts again after the run.
    for (int r = 1; r <= form->DBAdvGrid1->recordCount(); ++r) {
        const QString account = form->DBAdvGrid1->text(r, AgentsGrid::Account);
        EXPECT_EQ(form->DBAdvGrid1->text(r, AgentsGrid::Existing),
                  one(QStringLiteral("select count(*) from coustinfo where creuser=?"), {account}))
            << account.toStdString();
    }
}

TEST_F(ImportCoust, OptionsDecideSameNamesAndDuplicates) {
    addContact(QStringLiteral("王伟"));
    addContact(QStringLiteral("老号码"), QStringLiteral("Fax"), QStringLiteral("13700000000"));
    const QVector<QStringList> rows{
        sheetRow(QStringLiteral("王伟"), QStringLiteral("客户")),
        sheetRow(QStringLiteral("新名字"), QStringLiteral("客户"), {QString(), QStringLiteral("13700000000")})};
    batchtest::Answerer answers;
    readAndDistribute(rows, {1});
    // With nothing stored by this run, the second run below still meets only the seeded 王伟 and
    // gives _001.
    form->Button1->click(); // neither box ticked: both rows stay out
    EXPECT_EQ(answers.seen.last(), QStringLiteral("成功导入：0 个联系人"));

    form->CheckBox2->setChecked(true);
    form->CheckBox3->setChecked(true);
    // No new ticks: the tick on row 1 from the first call is still set.
    readAndDistribute(rows, {});
    form->Button1->click();
    EXPECT_EQ(answers.seen.last(), QStringLiteral("成功导入：2 个联系人"));
    EXPECT_EQ(one(QStringLiteral("select count(*) from coustinfo where sName in ('王伟_001','新名字')")),
              QStringLiteral("2"));
}

TEST_F(ImportCoust, OptionBoxesSurviveReopening) {
    form->CheckBox2->setChecked(true);
    form->CheckBox3->setChecked(true);
    form->CheckBox1->setChecked(false);
    form->Edit1->setText(QStringLiteral("/somewhere.xls"));
    // Button2 hides the window; reopening clears the path, the buttons and CheckBox1, but keeps
    // the two option boxes.
    form->Button2->click();
    EXPECT_FALSE(form->isVisible());
    form->show();
    EXPECT_TRUE(form->CheckBox2->isChecked());
    EXPECT_TRUE(form->CheckBox3->isChecked());
    EXPECT_TRUE(form->CheckBox1->isChecked());
    EXPECT_TRUE(form->Edit1->text().isEmpty());
    EXPECT_FALSE(form->Button1->isEnabled());
    EXPECT_FALSE(form->Button6->isEnabled());
}

// The database refuses the insert of row 2: logged with the insert's prefix,
// the run goes on, the summary counts what was stored.
TEST_F(ImportCoust, RefusedInsertIsLoggedAndTheRunGoesOn) {
    // Unlike the call-task import, this refused row does not end the run, so the row after it is
    // still stored.
    db::exec(connection, QStringLiteral("create trigger refuse before insert on coustinfo "
                                        "when new.sName='坏行' begin select raise(abort, 'refused here'); end"));
    const QVector<QStringList> rows{sheetRow(QStringLiteral("甲"), QStringLiteral("客户")),
                                    sheetRow(QStringLiteral("坏行"), QStringLiteral("客户")),
                                    sheetRow(QStringLiteral("乙"), QStringLiteral("客户"))};
    batchtest::Answerer answers;
    // Only agent row 3 is ticked, so all three rows go to that agent.
    readAndDistribute(rows, {3});
    form->Button1->click();
    EXPECT_EQ(answers.seen, QStringList{QStringLiteral("成功导入：2 个联系人")});
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("导入联系人写入出错:"))) << log[0].toStdString();
    EXPECT_TRUE(log[0].contains(QStringLiteral("refused here")));
    // Only the error is logged, not the statement.
    EXPECT_FALSE(log[0].contains(QStringLiteral("insert"))); // the statement is not logged
    EXPECT_EQ(one(QStringLiteral("select group_concat(sName) from (select sName from coustinfo order by id)")),
              QStringLiteral("甲,乙"));
}

// The buttons are off in these states; the handlers still refuse on their own.
TEST_F(ImportCoust, RefusalsWithoutRowsOrDistribution) {
    batchtest::Answerer answers;
    // Called directly because the button is off; the five answers below come in the order of these
    // actions.
    form->Button1Click();
    form->HandleCopyData(sheetFile(
        {sheetRow(QStringLiteral("无组"), QString()), sheetRow(QStringLiteral("甲"), QStringLiteral("客户"))}));
    form->DBAdvGrid1->setTick(1, true);
    form->Button6->click();
    EXPECT_FALSE(form->Button1->isEnabled());
    form->HandleCopyData(sheetFile({sheetRow(QStringLiteral("甲"), QStringLiteral("客户"))}));
    // A new read leaves no distribution, so import asks for agents first.
    form->Button1Click();
    form->Button3->click(); // no RsFile beside this program
    // The failed read shows its path, while the count keeps the 1 from the last good read.
    form->HandleCopyData(dir.filePath(QStringLiteral("missing.xls")));
    ASSERT_EQ(answers.seen.size(), 5);
    EXPECT_EQ(answers.seen[0], QStringLiteral("请先导入要导入的数据在导入"));
    EXPECT_EQ(answers.seen[1], QStringLiteral("请先导入要导入的数据在计算"));
    EXPECT_EQ(answers.seen[2], QStringLiteral("请选择要导入的坐席在导入"));
    EXPECT_EQ(answers.seen[3], QStringLiteral("没有找到模板文件"));
    EXPECT_TRUE(answers.seen[4].startsWith(QStringLiteral("读入失败,请重试 errmsg:")));
    EXPECT_EQ(form->Edit1->text(), dir.filePath(QStringLiteral("missing.xls")));
    EXPECT_EQ(form->Label5->text(), QStringLiteral("读取数据数量：1"));
    // None of the refused actions wrote a contact.
    EXPECT_EQ(one(QStringLiteral("select count(*) from coustinfo")), QStringLiteral("0"));
}

TEST_F(ImportCoust, TemplateBesideTheProgramIsFound) {
    // The template path is built from the environment's program directory, and the built program
    // ships the real template there.
    EXPECT_EQ(form->templatePath(), env.programDir + QStringLiteral("RsFile/导入联系人模板文件.xls"));
    EXPECT_TRUE(QFile::exists(QStringLiteral(KESTA_PROGRAM_DIR "/RsFile/导入联系人模板文件.xls")));
}

TEST_F(ImportCoust, PickedSheetArrivesThroughTheCopyDataExchange) {
    const QString sheet = sheetFile({sheetRow(QStringLiteral("甲"), QStringLiteral("客户")),
                                     sheetRow(QStringLiteral("乙"), QStringLiteral("客户"))});
    testsupport::TempHome home; // a private socket folder
    TImportCoustForm picked(env);
    picked.show();
    std::atomic<int> answered{-1};
    // Sent from its own thread because sendCopyData waits for a reply that the window gives on
    // this thread's event loop.
    std::thread picker([&] {
        answered = os::sendCopyData(QStringLiteral("联系人资料分配"), os::kPathReplyWParam, os::kPathReplyDwData,
                                    os::copyDataFromText(sheet), testsupport::kHangGuardMs);
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return answered >= 0; }));
    picker.join();
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(picked.Edit1->text(), sheet);
    EXPECT_EQ(picked.Label5->text(), QStringLiteral("读取数据数量：2"));
    // Column 0 of row 2 is the second data row's name.
    EXPECT_EQ(picked.previewCell(0, 2), QStringLiteral("乙"));
    EXPECT_TRUE(picked.Button6->isEnabled());
}
