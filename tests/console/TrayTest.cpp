// The tray icon, hiding and showing, minimising, help and About on the real
// main window; where no tray exists (offscreen) and, in a child run, under a
// virtual X server with a tray host.
#include "server/console/AboutBox.h"
#include "server/console/MobileAreaRefresh.h"
#include "tests/console/StartupFixture.h"

#include "platform/db/Query.h"
#include "platform/ini/IniFile.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSqlQuery>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>

#include <condition_variable>
#include <memory>
#include <mutex>

using namespace norvex;

namespace {

class TrayWindow : public StartupFixture {
protected:
    void SetUp() override {
        StartupFixture::SetUp();
        program_ = startOnFreePort();
        ASSERT_NE(program_, nullptr);
        w().show();
        ASSERT_TRUE(testsupport::waitFor([this] { return w().isVisible(); }));
    }
    TDBServerMainForm &w() { return *program_->mainForm; }
    // Mapped and exposed by the display.
    bool onScreen() { return w().windowHandle() && w().windowHandle()->isExposed(); }
    // The window manager's state of the window (ICCCM WM_STATE) as xprop reads
    // it: "Normal", "Iconic", or empty once the window is withdrawn.
    QString managedState() {
        QProcess xprop;
        xprop.start(QStringLiteral("xprop"),
                    {QStringLiteral("-id"), QString::number(w().winId()), QStringLiteral("WM_STATE")});
        if (!xprop.waitForFinished(testsupport::kHangGuardMs)) return QStringLiteral("(xprop hung)");
        const QString out = QString::fromLocal8Bit(xprop.readAllStandardOutput());
        for (const QString &state : {QStringLiteral("Normal"), QStringLiteral("Iconic")})
            if (out.contains(state)) return state;
        return {};
    }
    static bool balloonShown() {
        for (QWidget *t : QApplication::topLevelWidgets())
            if (t->isVisible() && QString::fromLatin1(t->metaObject()->className()) == QStringLiteral("QBalloonTip"))
                return true;
        return false;
    }
    std::unique_ptr<NorvexProgram> program_;
};

// ---- no tray (offscreen) ----------------------------------------------------------

TEST_F(TrayWindow, TrayIconCarriesTheTitleAndItsMenu) {
    EXPECT_EQ(w().CnTrayIcon1->toolTip(), kApplicationTitle);
    ASSERT_EQ(w().CnTrayIcon1->contextMenu(), w().AdvPopupMenu1);
    QStringList captions;
    for (QAction *a : w().AdvPopupMenu1->actions()) captions << a->text();
    EXPECT_EQ(captions,
              (QStringList{QStringLiteral("显示程序"), QStringLiteral("隐藏程序"), QStringLiteral("退出程序")}));
}

TEST_F(TrayWindow, WithoutTrayHidingReportsTheBalloonAndKeepsTheWindow) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "a tray host is running";
    testsupport::ModalAnswerer modals;
    w().MenuItem2->trigger();
    EXPECT_EQ(modals.seen(), QStringList{QStringLiteral("Balloon Hint not Supported.")});
    EXPECT_TRUE(w().isVisible()); // nothing could bring it back
}

TEST_F(TrayWindow, WithoutTrayMinimisingReportsTheBalloonAndRestores) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "a tray host is running";
    testsupport::ModalAnswerer modals;
    w().showMinimized();
    ASSERT_TRUE(testsupport::waitFor([&] { return !modals.seen().isEmpty(); }));
    EXPECT_EQ(modals.seen(), QStringList{QStringLiteral("Balloon Hint not Supported.")});
    EXPECT_TRUE(testsupport::waitFor([&] { return !w().isMinimized(); }));
    EXPECT_TRUE(w().isVisible());
}

TEST_F(TrayWindow, ShowBringsBackAHiddenOrMinimisedWindow) {
    for (QAction *show : {w().MenuItem1, static_cast<QAction *>(nullptr)}) {
        w().hide();
        w().setWindowState(Qt::WindowMinimized);
        if (show)
            show->trigger();
        else
            emit w().CnTrayIcon1->activated(QSystemTrayIcon::Trigger); // a click on the icon
        EXPECT_TRUE(w().isVisible());
        EXPECT_FALSE(w().isMinimized());
    }
}

TEST_F(TrayWindow, AboutShowsItsLinesAndClosesWithOk) {
    QStringList memo;
    QString title;
    testsupport::ModalAnswerer modals([&](QWidget *dialog) {
        auto *about = qobject_cast<TAboutForm *>(dialog);
        if (!about) {
            dialog->close();
            return;
        }
        title = about->windowTitle();
        memo = about->Memo1->toPlainText().split(QLatin1Char('\n'));
        EXPECT_TRUE(about->Memo1->isReadOnly());
        dialog->grab().save(QStringLiteral("/tmp/kesta-about.png"));
        QTest::mouseClick(about->Button1, Qt::LeftButton);
    });
    w().N17->trigger();
    EXPECT_EQ(title, QStringLiteral("关于"));
    const QStringList first = {QStringLiteral("  +++Product information+++"),
                               QStringLiteral("Product name: Recording telephone or Business "),
                               QStringLiteral("telephone"),
                               QStringLiteral("Software version: 1.0.0"),
                               QStringLiteral("Release date: 2017-04-08"),
                               QString(),
                               QStringLiteral("   +++Customer service+++")};
    ASSERT_GT(memo.size(), first.size());
    EXPECT_EQ(memo.mid(0, first.size()), first);
    EXPECT_FALSE(w().AboutForm->isVisible());
}

TEST_F(TrayWindow, HelpStartsTheManualFromTheHelpFolderAndIgnoresAMissingOne) {
    w().N18->trigger(); // no Help folder: nothing happens, no message
    const QString marker = home_.path() + QStringLiteral("/help-started");
    ASSERT_TRUE(QDir().mkpath(programDir() + QStringLiteral("Help")));
    const QString manual = programDir() + QStringLiteral("Help/商务电话Kesta-pstn软件用户手册");
    QFile f(manual);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    w().N18->trigger();
    EXPECT_TRUE(testsupport::waitFor([&] { return QFile::exists(marker); }));
}

// ---- the refresh started by the window --------------------------------------------

// A gate the rows wait at until the test opens it.
class RowGate {
public:
    explicit RowGate(bool open) : open_(open) {}
    void open() {
        {
            std::lock_guard l(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_;
};

// dm_mobile rows that wait at the gate before they come.
struct GatedRows : mdb::RowSource {
    std::shared_ptr<RowGate> gate;
    std::atomic<int> *selects;
    std::atomic<int> *rowsRead = nullptr;
    int count;
    std::unique_ptr<mdb::RowReader> select(const QString &, const QStringList &) override {
        ++*selects;
        struct Reader : mdb::RowReader {
            std::shared_ptr<RowGate> gate;
            std::atomic<int> *rowsRead;
            int i = 0, count;
            bool next(QStringList &v) override {
                gate->pass();
                if (i >= count) return false;
                v = {QString::number(13000000 + i), QStringLiteral("city"), QStringLiteral("010")};
                ++i;
                if (rowsRead) ++*rowsRead;
                return true;
            }
        };
        auto r = std::make_unique<Reader>();
        r->gate = gate;
        r->rowsRead = rowsRead;
        r->count = count;
        return r;
    }
};

TEST_F(TrayWindow, NoDataMdbMeansNoLocationConnection) {
    EXPECT_EQ(w().UniConnection3.database(), programDir() + QStringLiteral("Data.mdb"));
    EXPECT_FALSE(w().UniConnection3.connected());
    w().StartLocationRefresh();
    w().waitForLocationRefresh();
    EXPECT_FALSE(
        ini::IniFile(home_.configFile()).readBool(QStringLiteral("system"), QStringLiteral("updateDB"), false));
}

TEST_F(TrayWindow, OneRefreshAtATimeOnItsOwnThread) {
    const auto gate = std::make_shared<RowGate>(false);
    struct Opened {
        std::shared_ptr<RowGate> gate;
        ~Opened() { gate->open(); } // a failed check must not leave the copy waiting
    } opened{gate};
    std::atomic<int> selects{0};
    w().UniConnection3.setFactory([&](const QString &) {
        auto s = std::make_unique<GatedRows>();
        s->gate = gate;
        s->selects = &selects;
        s->count = 500;
        return s;
    });
    w().waitForLocationRefresh(); // the one the first showing started found no file
    w().UniConnection3.open();
    w().StartLocationRefresh();
    ASSERT_TRUE(testsupport::waitFor([&] { return selects.load() == 1; }));
    EXPECT_TRUE(w().locationRefreshRunning());
    // A second showing while the copy runs starts nothing; the window stays usable.
    w().hide();
    w().MenuItem1->trigger(); // shows the window: its showing steps run again
    EXPECT_TRUE(w().isVisible());
    QApplication::processEvents();
    gate->open();
    ASSERT_TRUE(testsupport::waitFor([&] { return !w().locationRefreshRunning(); }));
    w().waitForLocationRefresh();
    EXPECT_EQ(selects.load(), 1);
    QSqlQuery q = db::exec(w().UniConnection1, QStringLiteral("select count(*) from tbmobilelist"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 500);
    EXPECT_TRUE(ini::IniFile(home_.configFile()).readBool(QStringLiteral("system"), QStringLiteral("updateDB"), false));
}

TEST_F(TrayWindow, ClosingDuringARefreshEndsItPromptly) {
    const auto gate = std::make_shared<RowGate>(true);
    std::atomic<int> selects{0}, rowsRead{0};
    w().UniConnection3.setFactory([&](const QString &) {
        auto s = std::make_unique<GatedRows>();
        s->gate = gate;
        s->selects = &selects;
        s->rowsRead = &rowsRead;
        s->count = 100000000; // would take far longer than the test
        return s;
    });
    w().waitForLocationRefresh();
    w().UniConnection3.open();
    w().StartLocationRefresh();
    // The copy is under way: rows are flowing.
    ASSERT_TRUE(testsupport::waitFor([&] { return rowsRead.load() >= 1000; }));
    // The window goes: the copy is cancelled, so this returns (a copy run to its
    // end would outlast the test's time limit many times over).
    program_.reset();
    const int atClose = rowsRead.load();
    EXPECT_LT(atClose, 100000000);
    EXPECT_FALSE(
        ini::IniFile(home_.configFile()).readBool(QStringLiteral("system"), QStringLiteral("updateDB"), false));
}

// ---- with a tray host -------------------------------------------------------------

// The case the child started below runs, under Xvfb with a window manager and
// trayer. Only the child registers it: in this process it is no test at all.
class TrayHostChild : public TrayWindow {
public:
    void TestBody() override;
};

const bool kTrayChildCase =
    qEnvironmentVariableIsSet("KESTA_TRAY_CHILD") &&
    ::testing::RegisterTest("TrayWindow", "WithTrayHostHidesShowsAndMinimisesIntoTheTray", nullptr, nullptr, __FILE__,
                            __LINE__, []() -> TrayWindow * { return new TrayHostChild; });

void TrayHostChild::TestBody() {
    ASSERT_TRUE(testsupport::waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    ASSERT_TRUE(testsupport::waitFor([&] { return onScreen(); }));
    testsupport::ModalAnswerer modals;
    w().MenuItem2->trigger();
    EXPECT_FALSE(w().isVisible());
    EXPECT_TRUE(w().CnTrayIcon1->isVisible());
    EXPECT_TRUE(testsupport::waitFor([] { return balloonShown(); }));
    // The window manager lets the hidden window go before it is shown again: a
    // map that comes sooner may be taken for the old one and never shown.
    ASSERT_TRUE(testsupport::waitFor([&] { return managedState().isEmpty(); })) << qPrintable(managedState());
    w().MenuItem1->trigger();
    EXPECT_TRUE(w().isVisible());

    // Minimising hides into the tray with its balloon; it needs the window on
    // the screen first.
    ASSERT_TRUE(testsupport::waitFor([&] { return onScreen(); }));
    w().showMinimized();
    EXPECT_TRUE(testsupport::waitFor([&] { return !w().isVisible(); }));
    QWidget *shot = nullptr;
    for (QWidget *t : QApplication::topLevelWidgets())
        if (t->isVisible() && QString::fromLatin1(t->metaObject()->className()) == QStringLiteral("QBalloonTip"))
            shot = t;
    if (shot) shot->grab().save(QStringLiteral("/tmp/kesta-balloon.png"));
    emit w().CnTrayIcon1->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(testsupport::waitFor([&] { return w().isVisible() && !w().isMinimized(); }));
    EXPECT_TRUE(modals.seen().isEmpty()) << qPrintable(modals.seen().join(QLatin1Char('|')));
}

TEST(TrayHost, BehavesUnderAVirtualDisplayWithATrayHost) {
    if (kTrayChildCase) GTEST_SKIP() << "the child's own run";
    // The set-up script installs the display, the window manager and the tray host.
    ASSERT_TRUE(testsupport::missingDisplayTools().isEmpty())
        << qPrintable(testsupport::missingDisplayTools().join(u' ')) << ": run scripts/install-deps.sh";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTA_TRAY_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The child waits for the tray itself; the window manager is there before it starts.
    const testsupport::ScriptRun run = testsupport::runUnderVirtualDisplay(
        QStringLiteral("openbox >/dev/null 2>&1 & wm=$!; await wm_ready || exit 2; "
                       "trayer --edge top --align right --widthtype pixel --width 120 --height 24 >/dev/null 2>&1 & "
                       "tray=$!; "
                       "\"$0\" --gtest_filter=TrayWindow.WithTrayHostHidesShowsAndMinimisesIntoTheTray; rc=$?; "
                       "kill $tray $wm; exit $rc"),
        {QCoreApplication::applicationFilePath()}, env);
    ASSERT_TRUE(run.finished) << qPrintable(run.output);
    EXPECT_EQ(run.exitCode, 0) << qPrintable(run.output);
    EXPECT_TRUE(run.output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << qPrintable(run.output);
    EXPECT_FALSE(run.output.contains(QStringLiteral("SKIPPED"))) << qPrintable(run.output);
}

} // namespace
