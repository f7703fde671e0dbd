// The main window as the operator sees it after start-up.
#include "tests/console/StartupFixture.h"

#include "server/console/ConsoleLook.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeWidget>

using namespace norvex;

// Each test gets a freshly started program whose main form is already shown; w() dereferences
// program_, so it is valid only after SetUp's assertion has passed.
class MainWindow : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        program_ = startOnFreePort();
        // A fatal failure in SetUp makes gtest skip the test body, so w() is never reached with a
        // null program_.
        ASSERT_NE(program_, nullptr);
        // The form must be shown: isVisible() is false for every child of an unshown window, and
        // the status panel at index 7 is filled by the first showing.
        program_->mainForm->show();
    }
    TDBServerMainForm &w() { return *program_->mainForm; }
    std::unique_ptr<NorvexProgram> program_;
};

TEST_F(MainWindow, IsAFixedCentredWindowWithItsTitle) {
    EXPECT_EQ(w().windowTitle(), kApplicationTitle);
    // The expected 407 is the client area without the menu bar, so the menu bar's height is taken
    // off the window height: with a 25-pixel menu bar, the window must be 432 high.
    const int menu = w().menuBar()->height();
    EXPECT_EQ(w().width(), 555);
    EXPECT_EQ(w().height() - menu, 407);
    // Equal minimum and maximum sizes leave the user nothing to drag.
    EXPECT_EQ(w().minimumSize(), w().maximumSize()); // not resizable
    EXPECT_FALSE(w().windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(w().windowFlags() & Qt::WindowMinimizeButtonHint);
}

TEST_F(MainWindow, StatusBarHasNinePanels) {
    const struct {
        const char *text; // null: filled at run time
        int width;
    } expected[9] = {{"启动时间", 60}, {nullptr, 150},   {"服务状态", 60}, {"启动", 50}, {"数据库", 50},
                     {"连接成功", 60}, {"连接用户", 60}, {"0", 60},        {"", 50}}; // 7: set by the first showing
    // Every panel's width is checked, but text only where the table gives one, so panel 1's
    // run-time value never fails the test.
    for (int i = 0; i < 9; ++i) {
        // StatusPanels is indexed by std::size_t, hence the cast from the loop's int.
        QLabel *panel = w().StatusPanels[static_cast<std::size_t>(i)];
        EXPECT_EQ(panel->width(), expected[i].width) << i;
        if (expected[i].text) {
            EXPECT_EQ(panel->text(), QString::fromUtf8(expected[i].text)) << i;
        }
    }
}

TEST_F(MainWindow, CommandsCarryTheirCaptions) {
    const std::pair<const char *, const char *> captions[] = {
        {"AdvGlowButton1", "启动"},        {"AdvGlowButton2", "停止"}, {"AdvGlowButton3", "选项"},
        {"AdvGlowButton4", "数据库"},      {"AdvGlowButton5", "退出"}, {"bbWarnShutdown", "系统维护消息广播"},
        {"bbCloseClient", "关闭选中连接"}, {"Button1", "&广播消息"},
    };
    // Buttons are found by object name, so a renamed object fails the ASSERT here before its
    // caption is compared; the name is streamed to show which one.
    for (auto [name, caption] : captions) {
        auto *b = w().findChild<QAbstractButton *>(QString::fromLatin1(name));
        ASSERT_NE(b, nullptr) << name;
        EXPECT_EQ(b->text(), QString::fromUtf8(caption)) << name;
    }
    const std::pair<const char *, const char *> items[] = {
        {"N6", "启动(&S)"},
        {"N7", "停止(&S)"},
        {"N4", "设置(&S)"},
        {"N5", "配置数据库(&D)"},
        {"N9", "退出(&X)"},
        {"N11", "数据库备份(&B)"},
        {"N12", "数据库恢复(&R)"},
        {"N21", "获取管理员权限(&I)"},
        {"N22", "注销管理员权限(&O)"},
        {"N18", "帮助"},
        {"N17", "关于"},
        {"N24", "批量拨打号码分配(&I)"},
        {"N25", "批量拨打号码回收(&R)"},
        {"N26", "批量拨打号码浏览^删除(&D)"},
        {"N27", "批量导入联系人(&C)"},
        {"MenuItem1", "显示程序"},
        {"MenuItem2", "隐藏程序"},
        {"MenuItem3", "退出程序"},
        {"N13", "重新获取分机列表"},
    };
    // Menu entries are QActions under the form and are found the same way as the buttons.
    for (auto [name, caption] : items) {
        auto *a = w().findChild<QAction *>(QString::fromLatin1(name));
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(a->text(), QString::fromUtf8(caption)) << name;
    }
    // N13 is still looked up and checked above, even though it is hidden.
    EXPECT_FALSE(w().N13->isVisible());
    EXPECT_EQ(w().N23->title(), QStringLiteral("批量导入(&T)"));
    EXPECT_EQ(w().N20->title(), QStringLiteral("管理员权限(&A)"));
    EXPECT_EQ(w().N3->title(), QStringLiteral("帮助(&H)"));
}

TEST_F(MainWindow, PagesShowTheAgentListAndHideTheSwitchTab) {
    // ASSERT, not EXPECT, because tabText(1) and isTabVisible(1) below need a second tab to exist.
    ASSERT_EQ(w().RzPageControl1->count(), 2);
    EXPECT_EQ(w().RzPageControl1->tabText(0), QStringLiteral("客户端连接信息"));
    EXPECT_EQ(w().RzPageControl1->tabText(1), QStringLiteral("交换机连接/录音目录设置"));
    // The switch tab exists but is hidden, so only the agent list page can be reached.
    EXPECT_FALSE(w().RzPageControl1->isTabVisible(1));
    EXPECT_EQ(w().RzPageControl1->currentWidget(), w().TabSheet1);

    QTreeWidget *lv = w().lvLoggedUsers;
    ASSERT_EQ(lv->columnCount(), 3);
    const std::pair<const char *, int> cols[] = {{"登陆用户", 100}, {"用户Session", 280}, {"连接时间", 140}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lv->headerItem()->text(i), QString::fromUtf8(cols[i].first));
        EXPECT_EQ(lv->columnWidth(i), cols[i].second);
    }
    EXPECT_EQ(lv->font().family(), kShippedFontFamily);

    // The session set lies under the page control; the hidden controls stay hidden.
    const QRect sessions = w().lbSessions->geometry();
    // The intersection equals lbSessions' own rectangle only when that rectangle lies wholly
    // inside the page control.
    EXPECT_EQ(sessions.intersected(w().RzPageControl1->geometry()), sessions);
    // Sibling order in children() is stacking order, so a lower index means lbSessions is drawn
    // beneath the page control.
    const QObjectList &stack = w().centralWidget()->children();
    EXPECT_LT(stack.indexOf(static_cast<QObject *>(w().lbSessions)),
              stack.indexOf(static_cast<QObject *>(w().RzPageControl1)));
    EXPECT_FALSE(w().lbSessions->isVisible());
    EXPECT_FALSE(w().bbCloseClient->isVisible());
    EXPECT_FALSE(w().eMessage->isVisible());
    EXPECT_FALSE(w().Button1->isVisible());
    EXPECT_TRUE(w().bbWarnShutdown->isVisible());
    // The port field shows 5003 but is disabled, so the operator cannot edit it here.
    EXPECT_EQ(w().Edit3->text(), QStringLiteral("5003"));
    EXPECT_FALSE(w().Edit3->isEnabled());
    EXPECT_EQ(w().Edit7->text(), QStringLiteral("0"));
}
