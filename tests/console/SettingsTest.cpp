// The server settings dialog and the administrator rights, driven through the
// main window.
#include "tests/console/ConsoleFixture.h"

#include "platform/ini/IniFile.h"
#include "platform/os/Autostart.h"
#include "platform/remoting/LoginThrottle.h"
#include "server/console/AdminPassword.h"
#include "server/console/ServerSettingsDialog.h"
#include "server/database/Database.h"
#include "server/host/ServerConfig.h"
#include "server/host/ServerUtilities.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SqliteSettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpServer>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>

using namespace norvex;
using testsupport::ModalAnswerer;

namespace {

class ServerSettings : public ConsoleFixture {
protected:
    // Opens the dialog from the main window and runs `inDialog` inside its modal
    // loop; answers any message box (shown to `look` first) and records its text.
    QStringList withDialog(const std::function<void(TPortForm &)> &inDialog,
                           const std::function<void(QWidget *)> &look = {}) {
        QStringList seen;
        bool ran = false, done = false;
        ModalAnswerer answerer([&](QWidget *w) {
            if (auto *dialog = qobject_cast<TPortForm *>(w)) {
                // Run from an event of its own: a message box it raises is then
                // answered by this same answerer.
                if (!ran) {
                    ran = true;
                    QTimer::singleShot(0, dialog, [&inDialog, dialog, &done] {
                        inDialog(*dialog);
                        done = true;
                    });
                } else if (done && dialog->isVisible()) {
                    dialog->close();
                }
                return;
            }
            seen << testsupport::modalText(w);
            if (look) look(w);
            w->close();
        });
        w().AdvGlowButton3->click();
        return seen;
    }
    ini::IniFile config() { return ini::IniFile(configFilePath()); }
};

TEST_F(ServerSettings, FilledFromTheRunningValues) {
    start(true, false);
    w().setUpdatedir(QStringLiteral("/srv/up/"));
    withDialog([&](TPortForm &d) {
        EXPECT_EQ(d.windowTitle(), QStringLiteral("服务器设置"));
        EXPECT_EQ(d.Edit1->text(), QString::number(port_));
        EXPECT_EQ(d.Label3->text(), w().BackupDir);
        EXPECT_EQ(d.Edit2->text(), QStringLiteral("/srv/up/"));
        EXPECT_TRUE(d.CheckBox1->isChecked());
        EXPECT_TRUE(d.RadioButton2->isChecked());
        EXPECT_FALSE(d.CheckBox2->isChecked()); // AutoRun=0 in the file
    });
}

TEST_F(ServerSettings, SaveMovesTheEndpointToTheNewPort) {
    start();
    w().show();
    // Stopped by the administrator before: the save starts it, and the window says so.
    w().AdvGlowButton2Click();
    const QString launcherEntry = os::autostartEntryPath(QStringLiteral("Norvex"));
    // A port another process takes after the look is refused by the endpoint
    // at once (and said so): the save is made again with another.
    QStringList seen;
    const int newPort = testsupport::onFreePort([&](int port) {
        seen = withDialog([&](TPortForm &d) {
            d.Edit1->setText(QString::number(port));
            d.Edit2->clear();
            d.CheckBox1->setChecked(true);
            d.RadioButton2->setChecked(true);
            d.CheckBox2->setChecked(true);
            d.Button2->click();
            EXPECT_FALSE(d.isVisible());
        });
        return seen.contains(portRefused(port));
    });
    EXPECT_TRUE(seen.isEmpty()) << seen.join(u'|').toStdString();
    EXPECT_TRUE(w().ROServer.Active());
    EXPECT_EQ(w().statusPanel(3), QStringLiteral("启动"));
    EXPECT_FALSE(w().AdvGlowButton1->isEnabled());
    EXPECT_FALSE(w().N6->isEnabled());
    EXPECT_TRUE(w().AdvGlowButton2->isEnabled());
    EXPECT_TRUE(w().N7->isEnabled());
    EXPECT_EQ(w().ROServer.port(), newPort);
    EXPECT_EQ(config().readString(kSectionSystem, kKeyPort, {}), QString::number(newPort));
    EXPECT_EQ(config().readString(kSectionSystem, kKeyUpdateRecDir, QStringLiteral("x")), QString());
    EXPECT_TRUE(config().readBool(kSectionDatabase, kKeyDatabaseBack, false));
    EXPECT_FALSE(config().readBool(kSectionDatabase, kKeyBackDay, true));
    EXPECT_TRUE(config().readBool(kSectionSystem, kKeyAutoRun, false));
    EXPECT_TRUE(QFileInfo::exists(launcherEntry));
    EXPECT_TRUE(w().AutoBackupEnabled);
    EXPECT_FALSE(w().DailyBackup);
    // An empty upload folder runs as the program's own.
    EXPECT_EQ(w().updatedir(), programDir() + QStringLiteral("ClientRecFiles/"));
    // The console's own client follows the endpoint.
    port_ = newPort;
    EXPECT_TRUE(client().GetLoggedUsers() != nullptr);
}

TEST_F(ServerSettings, TakenPortLeavesTheEndpointStoppedAndTheDialogOpen) {
    start();
    w().show();
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
    const QString port = QString::number(squatter.serverPort());
    bool stillOpen = false, active = true;
    const QStringList seen = withDialog([&](TPortForm &d) {
        d.Edit1->setText(port);
        d.Button2->click();
        stillOpen = d.isVisible();
        active = w().ROServer.Active();
    });
    EXPECT_TRUE(stillOpen);
    EXPECT_FALSE(active);
    EXPECT_EQ(seen, QStringList{portRefused(port.toInt())});
    EXPECT_TRUE(dayLog().contains(QStringLiteral("Could not bind socket"))) << dayLog().toStdString();
    // The window shows the endpoint as it is, and offers to start it.
    EXPECT_EQ(w().statusPanel(3), QStringLiteral("停止"));
    EXPECT_TRUE(w().AdvGlowButton1->isEnabled());
    EXPECT_TRUE(w().N6->isEnabled());
    EXPECT_FALSE(w().AdvGlowButton2->isEnabled());
    EXPECT_FALSE(w().N7->isEnabled());
    // A port in range is written all the same: it may be free at the next start.
    EXPECT_EQ(config().readString(kSectionSystem, kKeyPort, {}), port);
}

// A port the endpoint can never open is refused before anything is written or
// stopped; 1 and 65535 are ports like any other.
TEST_F(ServerSettings, PortsOutsideTheRangeOrNotNumbersAreRefusedAndNothingIsWritten) {
    start();
    w().show();
    const QString running = QString::number(port_);
    const auto outOfRange = [](const char *port) {
        return QStringLiteral("服务器端口“%1”超出范围，请输入1到65535之间的整数").arg(QLatin1String(port));
    };
    const struct {
        const char *port;
        QString refusal; // empty: accepted
    } cases[] = {
        {"0", outOfRange("0")},
        {"65536", outOfRange("65536")},
        {"99999", outOfRange("99999")},
        {"99999999999", outOfRange("99999999999")},
        {"abc", QStringLiteral("服务器端口“abc”不是有效的整数")},
        {"", QStringLiteral("服务器端口不为不空")},
        {"1", QString()},
        {"65535", QString()},
    };
    int pictures = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        bool stillOpen = false, focused = false;
        const QStringList seen = withDialog(
            [&](TPortForm &d) {
                d.Edit1->setText(QString::fromLatin1(c.port));
                d.Label3->setText(QStringLiteral("/elsewhere"));
                d.Button2->click();
                stillOpen = d.isVisible();
                focused = d.focusWidget() == d.Edit1;
            },
            [&](QWidget *box) {
                EXPECT_EQ(box->windowTitle(), kApplicationTitle);
                if (!qEnvironmentVariableIsEmpty("KESTA_LOOK_DIR"))
                    box->grab().save(qEnvironmentVariable("KESTA_LOOK_DIR") +
                                     QStringLiteral("/port-refused-%1.png").arg(++pictures));
            });
        if (!c.refusal.isEmpty()) {
            EXPECT_EQ(seen, QStringList{c.refusal});
            EXPECT_TRUE(stillOpen);
            EXPECT_TRUE(focused);
            // Nothing written, nothing stopped.
            EXPECT_EQ(config().readString(kSectionSystem, kKeyPort, {}), running);
            EXPECT_EQ(config().readString(kSectionDatabase, kKeyBackDir, QStringLiteral("unchanged")),
                      QStringLiteral("unchanged"));
            EXPECT_TRUE(w().ROServer.Active());
            EXPECT_EQ(w().ROServer.port(), port_);
        } else {
            // Written; the endpoint opens there unless another holds the port.
            const int port = QString::fromLatin1(c.port).toInt();
            EXPECT_TRUE(seen.isEmpty() || seen == QStringList{portRefused(port)}) << seen.join(u'|').toStdString();
            EXPECT_EQ(config().readString(kSectionSystem, kKeyPort, {}), QString::fromLatin1(c.port));
            EXPECT_EQ(w().ROServer.port(), port);
        }
    }
}

// The backup folder is shown whole while its three lines hold it, else its
// beginning and end with the whole path as the tip; text() is the path itself.
TEST_F(ServerSettings, LongBackupFolderIsShownWholeOrWithItsTip) {
    start();
    const QString fits =
        QStringLiteral("/srv/kesta/") + QStringLiteral("数据库备份文件夹/").repeated(3) + QStringLiteral("每日");
    const QString tooLong =
        QStringLiteral("/srv/kesta/") + QStringLiteral("数据库备份文件夹/").repeated(12) + QStringLiteral("每日");
    withDialog([&](TPortForm &d) {
        PathLabel &label = *d.Label3;
        const int width = label.contentsRect().width();
        EXPECT_LE(label.geometry().bottom(), d.RadioButton1->geometry().top());
        for (const QString &path : {fits, tooLong}) {
            SCOPED_TRACE(path.toStdString());
            label.setText(path);
            const QStringList lines = label.displayedLines();
            for (const QString &line : lines) EXPECT_LE(label.fontMetrics().horizontalAdvance(line), width);
            EXPECT_LE(lines.size() * label.fontMetrics().lineSpacing(), label.contentsRect().height());
            EXPECT_EQ(label.text(), path);
            QHelpEvent tip(QEvent::ToolTip, QPoint(4, 4), label.mapToGlobal(QPoint(4, 4)));
            QApplication::sendEvent(&label, &tip);
            if (path == fits) {
                EXPECT_FALSE(label.isElided());
                EXPECT_EQ(lines.join(QString()), path);
                EXPECT_TRUE(QToolTip::text().isEmpty());
            } else {
                EXPECT_TRUE(label.isElided());
                EXPECT_TRUE(path.startsWith(lines.first()));
                EXPECT_TRUE(lines.last().startsWith(QStringLiteral("…")));
                EXPECT_TRUE(path.endsWith(lines.last().mid(1)));
                EXPECT_TRUE(lines.last().endsWith(QStringLiteral("数据库备份文件夹/每日")));
                EXPECT_EQ(QToolTip::text(), path);
            }
            if (!qEnvironmentVariableIsEmpty("KESTA_LOOK_DIR"))
                d.grab().save(qEnvironmentVariable("KESTA_LOOK_DIR") + (path == fits
                                                                            ? QStringLiteral("/port-folder-whole.png")
                                                                            : QStringLiteral("/port-folder-cut.png")));
            QToolTip::hideText();
        }
    });
}

TEST_F(ServerSettings, PickedFoldersFillTheirFields) {
    start();
    TPortForm &d = *w().PortForm;
    d.SpeedButton2Click();
    EXPECT_TRUE(d.PickingRecordDir);
    reply(QStringLiteral("服务器设置"), QStringLiteral("/srv/recordings"));
    EXPECT_EQ(d.Edit2->text(), QStringLiteral("/srv/recordings/"));
    d.SpeedButton1Click();
    EXPECT_FALSE(d.PickingRecordDir);
    reply(QStringLiteral("服务器设置"), QStringLiteral("/srv/backups"));
    EXPECT_EQ(d.Label3->text(), QStringLiteral("/srv/backups"));
    EXPECT_EQ(d.Edit2->text(), QStringLiteral("/srv/recordings/"));
}

class AdminRights : public ConsoleFixture {
protected:
    // Chooses N21 and types `password` into the masked box (cancels when
    // null); closes any message that follows. Returns the texts of the windows shown.
    QStringList askRights(const char *password) {
        ModalAnswerer answerer([&](QWidget *box) {
            auto *edit = box->findChild<QLineEdit *>(QStringLiteral("Edit"));
            auto *ok = box->findChild<QPushButton *>(QStringLiteral("OKButton"));
            if (edit) {
                EXPECT_EQ(box->windowTitle(), QStringLiteral("管理员权限验证"));
            } else if (!qEnvironmentVariableIsEmpty("KESTA_LOOK_DIR")) {
                box->grab().save(qEnvironmentVariable("KESTA_LOOK_DIR") + QStringLiteral("/admin-rights-message.png"));
            }
            if (password && edit && ok) {
                edit->setText(QString::fromUtf8(password));
                ok->click();
            } else {
                box->close();
            }
        });
        w().N21->trigger();
        return answerer.seen();
    }
    bool menuShown() { return w().N23->menuAction()->isVisible(); }
};

TEST_F(AdminRights, RightWrongAndEmptyPasswords) {
    start();
    ASSERT_FALSE(menuShown());
    SetAdminPassword(QStringLiteral("s3cret'--"), programDir());
    const struct {
        const char *typed;
        bool shown;
    } cases[] = {{"wrong", false}, {"", false}, {nullptr, false}, {"S3CRET'--", false}, {"s3cret'--", true}};
    for (const auto &c : cases) {
        w().N22->trigger();
        askRights(c.typed);
        EXPECT_EQ(menuShown(), c.shown) << (c.typed ? c.typed : "(cancel)");
    }
    // Asking again with a wrong password keeps the rights; giving them up hides the menu.
    askRights("wrong");
    EXPECT_TRUE(menuShown());
    w().N22->trigger();
    EXPECT_FALSE(menuShown());
}

TEST_F(AdminRights, TenWrongPasswordsAMinuteAndTheNetworkCannotLockTheConsoleOut) {
    start();
    SetAdminPassword(QStringLiteral("s3cret"), programDir());
    remoting::LoginThrottle &logins = w().host().logins();
    logins.setClock(&testsupport::ManualClock::now);
    // Guessers on the network have had the account's sixty wrong passwords.
    for (int i = 0; i < 60; ++i) {
        remoting::LoginThrottle::Attempt a = logins.begin("10.0.0." + std::to_string(i % 16), QStringLiteral("admin"));
        ASSERT_FALSE(a.refusal()) << i;
        a.failed();
    }
    ASSERT_TRUE(logins.begin("10.0.1.1", QStringLiteral("admin")).refusal());
    // The console still has its passwords checked.
    EXPECT_EQ(askRights("s3cret"), QStringList{QStringLiteral("管理员权限验证")});
    EXPECT_TRUE(menuShown());
    w().N22->trigger();
    // Ten wrong ones in a minute; then it is told how long to wait, and asked nothing.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(askRights("wrong"), QStringList{QStringLiteral("管理员权限验证")}) << i;
    EXPECT_EQ(askRights("s3cret"), QStringList{QStringLiteral("管理员密码错误次数过多，请 60 秒后再试")});
    EXPECT_FALSE(menuShown());
    testsupport::ManualClock::advance(std::chrono::seconds(60));
    askRights("s3cret");
    EXPECT_TRUE(menuShown());
}

TEST_F(AdminRights, CommandSetsThePasswordOnAFreshInstall) {
    // The real program with only its template beside it and an empty home.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home_.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    for (const char *password : {"first", "second"}) {
        p.start(QStringLiteral(NORVEX_EXE), {QStringLiteral("--set-admin-password")});
        ASSERT_TRUE(p.waitForStarted());
        p.write(QByteArray(password) + "\n");
        p.closeWriteChannel();
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    p.start(QStringLiteral(NORVEX_EXE), {QStringLiteral("--set-admin-password")});
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_NE(p.exitCode(), 0); // an empty password is refused

    // Read back here as the program reads it: from the per-user folder.
    norvex::InstallDatabase();
    db::Connection c(QStringLiteral("check"));
    c.setSettings(testsupport::sqliteIn(QString()));
    QSqlQuery q = db::exec(c, QStringLiteral("select apassword from tuser where aname = 'admin'"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), ScramblePassword(QStringLiteral("second")));
    EXPECT_FALSE(q.next()); // one row, rewritten
}

} // namespace
