// What the operator sees: the main window with agents logged in (status panels,
// hidden controls, columns, title) and the standard buttons of the console's
// message boxes and dialogs. With KESTA_LOOK_DIR set, every window checked here
// is also saved there as a PNG, to be looked at.
#include "tests/console/StartupFixture.h"

#include "platform/db/Query.h"

#include "server/console/ConsoleLook.h"
#include "server/service/HTTPChatService_Impl.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QDir>
#include <QFontInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QStatusBar>
#include <QTreeWidget>

using namespace norvex;
using testsupport::ModalAnswerer;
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

} // namespace

class ConsoleLook : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        port_ = testsupport::freePort();
        writeTemplate(sqliteTemplate(port_));
        ModalAnswerer modals;
        program_ = startNorvex(programDir());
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
        service.Channel = std::make_shared<remoting::TROHTTPClientChannel>(
            QStringLiteral("http://127.0.0.1:%1/BIN").arg(port_));
        auto message = std::make_shared<remoting::BinMessage>();
        message->ClientID = QUuid::createUuid();
        service.Message = message;
        auto proxy = service.As<IHTTPChatService>();
        // Login names the account the session proved.
        db::exec(w().UniConnection1, QStringLiteral("INSERT INTO tuser (aname, apassword) VALUES (?, 'secret')"), {agent});
        QByteArray lineid, out, in, ip, mobile, type;
        EXPECT_TRUE(proxy->Userlogin(agent.toUtf8(), "secret", lineid, out, in, ip, mobile, type));
        proxy->Login(agent);
        return proxy;
    }

    int port_ = 0;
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
    EXPECT_GT(left, w().width());   // the last panels run past the edge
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
