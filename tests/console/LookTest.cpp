// What the operator sees: the main window with agents logged in (status panels,
// hidden controls, columns, title) and the standard buttons of the console's
// message boxes and dialogs. With KESTA_LOOK_DIR set, every window checked here
// is also saved there as a PNG, to be looked at.
#include "tests/console/StartupFixture.h"

#include "platform/db/Query.h"
#include "platform/spreadsheet/XlsWriter.h"

#include "server/batch/CallTaskBrowser.h"
#include "server/batch/CallTaskImportWindow.h"
#include "server/batch/CallTaskTakeBack.h"
#include "server/batch/ContactImportWindow.h"
#include "server/console/BatchMenu.h"
#include "server/console/ConsoleLook.h"
#include "server/service/HTTPChatService_Impl.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFontInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>

using namespace norvex;
using testsupport::ModalAnswerer;

// Texts in failure reports as they read.
void PrintTo(const QString &s, std::ostream *os) { *os << s.toStdString(); }
using testsupport::waitFor;

namespace {

void keepPicture(QWidget *w, const QString &name) {
    const QString dir = qEnvironmentVariable("KESTA_LOOK_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    w->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The texts of a modal window's push buttons, in their order on screen.
QStringList buttonTexts(QWidget *w) {
    QList<QAbstractButton *> buttons = w->findChildren<QAbstractButton *>();
    std::sort(buttons.begin(), buttons.end(), [](QAbstractButton *a, QAbstractButton *b) {
        return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
    });
    QStringList out;
    for (QAbstractButton *b : buttons)
        if (b->isVisibleTo(w) && qobject_cast<QPushButton *>(b)) out << b->text();
    return out;
}

QAbstractButton *buttonWithText(QWidget *w, const QString &text) {
    for (QAbstractButton *b : w->findChildren<QAbstractButton *>())
        if (b->text() == text) return b;
    return nullptr;
}

// A grid shows its headings whole, and the texts of the given columns of its
// rows, every column in view beside the vertical scroll bar.
void expectColumnsFit(QTableView *grid, std::initializer_list<int> wholeTexts) {
    QHeaderView *header = grid->horizontalHeader();
    EXPECT_LE(header->length(), grid->viewport()->width()) << grid->objectName().toStdString();
    EXPECT_FALSE(grid->horizontalScrollBar()->isVisible());
    const int cellMargin = 2 * (grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1);
    const int headerMargin = 2 * grid->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    QAbstractItemModel *model = grid->model();
    for (int c = 1; c < model->columnCount(); ++c) {
        const QString heading = model->headerData(c, Qt::Horizontal).toString();
        EXPECT_LE(header->fontMetrics().horizontalAdvance(heading) + headerMargin, header->sectionSize(c))
            << heading.toStdString();
        if (std::find(wholeTexts.begin(), wholeTexts.end(), c) == wholeTexts.end()) continue;
        for (int r = 0; r < model->rowCount(); ++r) {
            const QString text = model->index(r, c).data().toString();
            EXPECT_LE(grid->fontMetrics().horizontalAdvance(text) + cellMargin, header->sectionSize(c))
                << heading.toStdString() << ": " << text.toStdString();
        }
    }
}

} // namespace

class ConsoleLook : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        // The sheet reader beside the program, as it ships.
        ASSERT_TRUE(QFile::link(QStringLiteral(KESTA_PROGRAM_DIR "/SheetReader"),
                                programDir() + QStringLiteral("SheetReader")));
        program_ = startOnFreePort();
        ASSERT_NE(program_, nullptr);
        ASSERT_TRUE(w().ROServer.Active());
        db::exec(w().UniConnection1, QStringLiteral("INSERT INTO tuser (aname, apassword) VALUES (?, ?)"),
                 {QStringLiteral("agent"), QStringLiteral("secret")});
        w().show();
    }
    void TearDown() override {
        {
            std::lock_guard lock(LoggedUsersLock());
            LoggedUsers().Clear();
        }
        program_.reset();
        StartupFixture::TearDown();
    }
    TDBServerMainForm &w() { return *program_->mainForm; }

    // An agent's client logging in through the real proxy.
    std::shared_ptr<IHTTPChatService> logIn(const QString &agent) {
        remoting::TRORemoteService service;
        service.Channel =
            std::make_shared<remoting::TROHTTPClientChannel>(QStringLiteral("http://127.0.0.1:%1/BIN").arg(port_));
        auto message = std::make_shared<remoting::BinMessage>();
        message->ClientID = QUuid::createUuid();
        service.Message = message;
        auto proxy = service.As<IHTTPChatService>();
        // Login names the account the session proved.
        db::exec(w().UniConnection1, QStringLiteral("INSERT INTO tuser (aname, apassword) VALUES (?, 'secret')"),
                 {agent});
        QByteArray lineid, out, in, ip, mobile, type;
        EXPECT_TRUE(proxy->Userlogin(agent.toUtf8(), "secret", lineid, out, in, ip, mobile, type));
        proxy->Login(agent);
        return proxy;
    }

    std::unique_ptr<NorvexProgram> program_;
};

TEST_F(ConsoleLook, MainWindowWithAgentsShowsWholePanelsAndColumnsAndNothingHidden) {
    keepPicture(&w(), QStringLiteral("main-empty"));
    auto a = logIn(QStringLiteral("1001"));
    auto b = logIn(QStringLiteral("坐席张三"));
    ASSERT_TRUE(waitFor([&] { return w().lbSessions->count() == 2; }));
    w().Timer1Timer();
    ASSERT_EQ(w().lvLoggedUsers->topLevelItemCount(), 2);
    keepPicture(&w(), QStringLiteral("main-agents"));

    // The set of sessions holds them, but the operator never sees it.
    EXPECT_FALSE(w().lbSessions->isVisibleTo(&w()));

    // Panels lie side by side from the left at their own widths; the part past
    // the window's right edge is cut off, not squeezed in.
    const int widths[9] = {60, 150, 60, 50, 50, 60, 60, 60, 50};
    const QPoint origin = w().StatusPanels[0]->mapTo(&w(), QPoint());
    int left = origin.x();
    for (int i = 0; i < 9; ++i) {
        QLabel *panel = w().StatusPanels[static_cast<std::size_t>(i)];
        const QPoint at = panel->mapTo(&w(), QPoint());
        EXPECT_EQ(at.x(), left) << i;
        EXPECT_EQ(at.y(), origin.y()) << i;
        EXPECT_EQ(panel->width(), widths[i]) << i;
        EXPECT_TRUE(panel->isVisibleTo(&w())) << i;
        left += widths[i];
    }
    EXPECT_LE(origin.x(), 4);
    EXPECT_GT(left, w().width()); // the last panels run past the edge
    EXPECT_LE(w().statusBar()->geometry().right(), w().width());
    // The start time reads whole in its panel.
    QLabel *started = w().StatusPanels[1];
    EXPECT_LE(started->fontMetrics().horizontalAdvance(started->text()), started->contentsRect().width())
        << started->text().toStdString();

    // Session id and login time fit their columns in the shipped font.
    QTreeWidget *list = w().lvLoggedUsers;
    EXPECT_EQ(QFontInfo(list->font()).family(), kShippedFontFamily);
    const QFontMetrics fm(list->font());
    for (int r = 0; r < list->topLevelItemCount(); ++r) {
        for (int col : {1, 2}) {
            const QString text = list->topLevelItem(r)->text(col);
            EXPECT_LE(fm.horizontalAdvance(text) + 12, list->header()->sectionSize(col)) << text.toStdString();
        }
    }
    EXPECT_EQ(list->topLevelItem(1)->text(0), QStringLiteral("坐席张三"));

    // Titles are the captions alone: no application name is appended on X11.
    EXPECT_EQ(w().windowTitle(), kApplicationTitle);
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
}

TEST_F(ConsoleLook, StandardButtonsReadChinese) {
    // The close question (answered No), the broadcast's input box (cancelled),
    // the "choose a user" notice and the database settings dialog.
    QList<QStringList> seen;
    ModalAnswerer modals([&](QWidget *m) {
        seen << (QStringList{m->windowTitle()} + buttonTexts(m));
        keepPicture(m, QStringLiteral("modal-%1").arg(seen.size()));
        if (auto *box = qobject_cast<QMessageBox *>(m); box && box->button(QMessageBox::No)) {
            box->button(QMessageBox::No)->click();
        } else if (QAbstractButton *cancel = buttonWithText(m, QStringLiteral("取消"))) {
            cancel->click();
        } else if (QAbstractButton *quit = buttonWithText(m, QStringLiteral("退出"))) {
            quit->click();
        } else {
            m->close();
        }
    });
    w().close();
    EXPECT_TRUE(w().isVisible());
    w().bbWarnShutdown->click();
    w().bbCloseClientClick();
    w().AdvGlowButton4->click();

    ASSERT_EQ(seen.size(), 4);
    EXPECT_EQ(seen[0], (QStringList{kApplicationTitle, QStringLiteral("是(&Y)"), QStringLiteral("否(&N)")}));
    EXPECT_EQ(seen[1], (QStringList{QStringLiteral("信息输入"), QStringLiteral("确定"), QStringLiteral("取消")}));
    EXPECT_EQ(seen[2], (QStringList{kApplicationTitle, QStringLiteral("确定")}));
    EXPECT_EQ(seen[3], (QStringList{QStringLiteral("配置数据库"), QStringLiteral("测试"), QStringLiteral("保存"),
                                    QStringLiteral("退出")}));
}

TEST_F(ConsoleLook, BroadcastBoxShowsItsWholeNotice) {
    bool checked = false;
    ModalAnswerer modals([&](QWidget *m) {
        auto *edit = m->findChild<QLineEdit *>(QStringLiteral("Edit"));
        ASSERT_NE(edit, nullptr);
        keepPicture(m, QStringLiteral("broadcast"));
        EXPECT_EQ(m->windowTitle(), QStringLiteral("信息输入"));
        EXPECT_EQ(buttonTexts(m), (QStringList{QStringLiteral("确定"), QStringLiteral("取消")}));
        EXPECT_EQ(edit->text(), QStringLiteral("服务器将在5分钟后关闭维护\r\r请保存你的工作，关闭客户端"));
        EXPECT_TRUE(testsupport::showsWholeText(edit));
        checked = true;
        buttonWithText(m, QStringLiteral("取消"))->click();
    });
    w().bbWarnShutdown->click();
    EXPECT_TRUE(checked);
}

TEST_F(ConsoleLook, FirstMenuIsTheFileMenu) {
    EXPECT_EQ(w().N1->title(), QStringLiteral("文件(&F)"));
    QStringList items;
    for (QAction *a : w().N1->actions())
        if (!a->isSeparator()) items << a->text();
    EXPECT_EQ(items, (QStringList{QStringLiteral("启动(&S)"), QStringLiteral("停止(&S)"), QStringLiteral("退出(&X)")}));
}

// Every message box the four batch tools can show, driven through the windows
// the console made at start-up: each carries the program's title.
TEST_F(ConsoleLook, EveryMessageBoxOfTheBatchToolsCarriesTheProgramTitle) {
    using namespace batch;
    for (auto [name, line] : {std::pair{"zhang", "801"}, {"li", "802"}})
        db::exec(w().UniConnection1, QStringLiteral("insert into tuser (aname, lineid) values (?, ?)"),
                 {QString::fromLatin1(name), QString::fromLatin1(line)});
    for (int i = 0; i < 4; ++i)
        db::exec(w().UniConnection1,
                 QStringLiteral("insert into calltask (callname, callnumber, address, lineid) values (?, ?, ?, '801')"),
                 {QStringLiteral("客户%1").arg(i), QStringLiteral("1380013800%1").arg(i),
                  QStringLiteral("北京市朝阳区建国路%1号").arg(i)});
    const QString dir = programDir();
    spreadsheet::XlsSheet tasks, contacts;
    const QStringList taskHeadings = {QStringLiteral("姓名"), QStringLiteral("号码"), QStringLiteral("数据1"),
                                      QStringLiteral("数据2"), QStringLiteral("数据3")};
    for (int c = 0; c < taskHeadings.size(); ++c) tasks.setText(0, c, taskHeadings[c]);
    for (int r = 1; r <= 3; ++r) {
        tasks.setText(r, 0, QStringLiteral("新客户%1").arg(r));
        tasks.setText(r, 1, QStringLiteral("1390000000%1").arg(r));
        contacts.setText(r, ContactName, QStringLiteral("联系人%1").arg(r));
        contacts.setText(r, ContactGroup, QStringLiteral("默认分组"));
        contacts.setText(r, ContactMobile, QStringLiteral("1370000000%1").arg(r));
    }
    for (int c = 0; c <= ContactLastStored; ++c) contacts.setText(0, c, QStringLiteral("列%1").arg(c));
    spreadsheet::writeXlsFile(dir + QStringLiteral("tasks.xls"), tasks);
    spreadsheet::writeXlsFile(dir + QStringLiteral("contacts.xls"), contacts);

    QStringList titles, texts;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    ModalAnswerer modals([&](QWidget *m) {
        // The tool windows are modal themselves: only their boxes are answered.
        auto *box = qobject_cast<QMessageBox *>(m);
        if (!box) return;
        keepPicture(box, QStringLiteral("batch-box-%1").arg(texts.size() + 1, 2, 10, QLatin1Char('0')));
        titles << box->windowTitle();
        texts << box->text();
        // Room for the caption in a bold title bar beside its icon and buttons.
        QFont bold = box->font();
        bold.setBold(true);
        const QFontMetrics fm(bold);
        EXPECT_GE(box->width(), fm.horizontalAdvance(box->windowTitle()) + 4 * fm.height())
            << box->text().toStdString();
        QAbstractButton *b = box->button(answer);
        if (!b) b = box->buttons().value(0);
        b->click();
    });
    QStringList expected;

    // The call-task import.
    TImportCallTaskForm &import = *w().ImportCallTaskForm;
    import.show();
    import.Button6Click();
    import.Button1Click();
    import.Button3Click();
    expected << QStringLiteral("请先导入要导入的数据在计算") << QStringLiteral("请先导入要导入的数据在导入")
             << QStringLiteral("没有找到模板文件");
    QDir().mkpath(dir + QStringLiteral("RsFile"));
    QFile::copy(dir + QStringLiteral("tasks.xls"), import.templatePath());
    import.openDocument = [](const QUrl &) { return false;
}; // nothing here opens .xls files
import.Button3Click();
expected << QStringLiteral("没有可以打开模板文件的程序，模板文件位于：\n") + import.templatePath();
import.HandleCopyData(dir + QStringLiteral("none.xls"));
expected << QStringLiteral("读入失败,请重试 errmsg:文件不存在");
import.HandleCopyData(dir + QStringLiteral("tasks.xls"));
import.Button1Click();
import.CheckBox1->setChecked(true);
import.Button6Click();
expected << QStringLiteral("请选择批量拨打的坐席在导入") << kNoAgentTicked;
import.DBAdvGrid1->checkAll();
import.CheckBox1->setChecked(false);
import.Button6Click();
expected << kBadManualCounts;
import.CheckBox1->setChecked(true);
import.Button6Click();
keepPicture(&import, QStringLiteral("batch-import"));
import.Button1Click();
expected << QStringLiteral("成功导入：3 条批量拨打号码");
import.close();

// The take-back.
TRCallTaskForm &takeBack = *w().RCallTaskForm;
takeBack.show();
takeBack.Button8Click();
takeBack.Button6Click();
takeBack.Button1Click();
expected << QStringLiteral("请选择坐席") << QStringLiteral("请先选择要回收的数据在计算")
         << QStringLiteral("请先选择要回收的数据在回收");
// Rows in line order: the test's own agent without a line, 801, 802.
takeBack.DBAdvGrid2->setTick(2, true); // line 801
takeBack.Button8Click();
ASSERT_EQ(takeBack.DBAdvGrid4->recordCount(), 5) << texts.join(u'|').toStdString();
QApplication::processEvents();
expectColumnsFit(takeBack.DBAdvGrid4, {1, 2, 6}); // names, numbers and lines whole
keepPicture(&takeBack, QStringLiteral("batch-takeback"));
takeBack.Button1Click();
takeBack.Button6Click();
expected << QStringLiteral("请选择批量拨打的坐席在回收") << kNoAgentTicked;
takeBack.DBAdvGrid1->setTick(3, true); // line 802
takeBack.Button6Click();
answer = QMessageBox::No;
takeBack.Button1Click();
answer = QMessageBox::Yes;
takeBack.Button1Click();
expected << QStringLiteral("确定要回收这些的记录吗？") << QStringLiteral("确定要回收这些的记录吗？")
         << QStringLiteral("成功回收：5 条批量拨打号码");
takeBack.close();

// Browse, delete and export.
TDCallTaskForm &browse = *w().DCallTaskForm;
browse.show();
browse.Button8Click();
browse.Button1Click();
expected << QStringLiteral("请选择坐席") << QStringLiteral("请先选择要删除的数据在删除");
browse.DBAdvGrid2->setTick(3, true); // line 802: one imported, five taken back
browse.Button8Click();
ASSERT_EQ(browse.DBAdvGrid4->recordCount(), 6);
QApplication::processEvents();
expectColumnsFit(browse.DBAdvGrid4, {1, 2, 6});
keepPicture(&browse, QStringLiteral("batch-browse"));
answer = QMessageBox::No;
browse.Button1Click();
answer = QMessageBox::Yes;
browse.HandleCopyData(dir + QStringLiteral("out"));
browse.HandleCopyData(dir + QStringLiteral("out"));
browse.HandleCopyData(dir + QStringLiteral("missing/out"));
browse.Button1Click();
expected << QStringLiteral("确定要删除这些的记录吗？") << QStringLiteral("数据导出成功！")
         << QStringLiteral("文件 %1out.xls 已经存在，是否重写?").arg(dir) << QStringLiteral("数据导出成功！")
         << QStringLiteral("数据导出失败？") << QStringLiteral("确定要删除这些的记录吗？")
         << QStringLiteral("成功删除：6 条批量拨打号码");
browse.close();

// The contact import.
TImportCoustForm &contactImport = *w().ImportCoustForm;
contactImport.show();
contactImport.Button1Click();
expected << QStringLiteral("请先导入要导入的数据在导入");
contactImport.HandleCopyData(dir + QStringLiteral("contacts.xls"));
contactImport.Button1Click();
expected << QStringLiteral("请选择要导入的坐席在导入");
contactImport.DBAdvGrid1->checkAll();
contactImport.Button6Click();
contactImport.Button1Click();
expected << QStringLiteral("成功导入：3 个联系人");
contactImport.close();

// A tool whose query fails reports it, in Chinese, with the detail in the log.
db::exec(w().UniConnection1, QStringLiteral("alter table tuser rename to tuser_away"));
browse.show();
db::exec(w().UniConnection1, QStringLiteral("alter table tuser_away rename to tuser"));
browse.close();
expected << QStringLiteral("数据库操作失败，详细信息已写入日志");
EXPECT_TRUE(dayLog().contains(QStringLiteral("tuser"))) << dayLog().toStdString();

EXPECT_EQ(texts, expected);
EXPECT_EQ(titles, QStringList(texts.size(), kApplicationTitle));
}
