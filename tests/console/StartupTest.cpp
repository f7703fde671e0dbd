// Start-up of the server program: configuration, endpoint, database, start with
// the session, single instance, and the failures start-up must survive.
#include "tests/console/StartupFixture.h"

#include "platform/ini/IniFile.h"
#include "platform/os/Autostart.h"
#include "platform/os/SingleInstance.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QToolButton>

using namespace norvex;
using testsupport::ModalAnswerer;

namespace {

QString readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Presses a button of a modal window from outside the answering timer, so that
// a message box it opens in turn can be answered too.
void clickLater(QWidget *dialog, const char *buttonName) {
    auto *b = dialog->findChild<QPushButton *>(QString::fromLatin1(buttonName));
    ASSERT_NE(b, nullptr) << buttonName;
    QMetaObject::invokeMethod(b, "click", Qt::QueuedConnection);
}

} // namespace

class Startup : public StartupFixture {};

TEST_F(Startup, FirstStartCopiesTheTemplateAndServesOnItsPort) {
    const int port = testsupport::freePort();
    writeTemplate(sqliteTemplate(port, 1, QStringLiteral("[PBX]\nRecdataDir=/elsewhere/rec.mdb\nRecfileDir=/rec\n")));
    ModalAnswerer modals;
    auto program = startNorvex(programDir());
    ASSERT_NE(program, nullptr);
    TDBServerMainForm &w = *program->mainForm;
    EXPECT_TRUE(modals.seen().isEmpty()) << modals.seen().join(QStringLiteral(" | ")).toStdString();
    EXPECT_FALSE(terminateRequested());

    // The per-user file is the template, unchanged, and private to its owner.
    EXPECT_EQ(readAll(home_.configFile()), readAll(programDir() + QStringLiteral("ServerConfig.ini")));
    EXPECT_EQ(QFileInfo(home_.configFile()).permissions() & 0x0077, 0);
    EXPECT_TRUE(QFileInfo::exists(home_.dataDir() + QStringLiteral("/phonecall.db")));

    bool ok = false;
    testsupport::httpGet(port, QStringLiteral("/clientaccesspolicy.xml"), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(w.ROChannel->TargetUrl(), QStringLiteral("http://127.0.0.1:%1/BIN").arg(port));

    EXPECT_FALSE(w.statusPanel(1).isEmpty());
    EXPECT_EQ(w.statusPanel(3), QStringLiteral("启动"));
    EXPECT_EQ(w.statusPanel(5), QStringLiteral("连接成功"));
    EXPECT_FALSE(w.AdvGlowButton1->isEnabled());
    EXPECT_FALSE(w.N23->menuAction()->isVisible());

    // The location file is always the one beside the program; the recording folder is as read.
    EXPECT_EQ(w.RecdataDir, programDir() + QStringLiteral("Data.mdb"));
    EXPECT_EQ(w.Edit5->text(), w.RecdataDir);
    EXPECT_EQ(w.Edit6->text(), QStringLiteral("/rec"));
    EXPECT_EQ(w.updatedir(), programDir() + QStringLiteral("ClientRecFiles/"));
    EXPECT_EQ(BackupDir, home_.path() + QStringLiteral("/Velmaro.NET/Databack"));
    EXPECT_TRUE(AutoBackupEnabled);
    EXPECT_TRUE(DailyBackup);

    // Start with the session: the launcher beside the program, quoted.
    const QString entry = readAll(os::autostartEntryPath(QStringLiteral("Norvex")));
    EXPECT_TRUE(entry.contains(QStringLiteral("Exec=\"") + programDir() + QStringLiteral("Quorvane\"")))
        << entry.toStdString();
}

TEST_F(Startup, ExistingFileIsKeptAndItsValuesApply) {
    QDir().mkpath(home_.dataDir());
    {
        QFile f(home_.configFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // No PORT: the endpoint falls back to 8099. AutoRun off removes the entry.
        f.write(QStringLiteral("[system]\nautorun=0\nupdaterecdir=/srv/uploads\n[Database]\nprovider=SQLite\n"
                               "dbname=other\nbackday=0\n")
                    .toUtf8());
    }
    writeTemplate(sqliteTemplate(testsupport::freePort()));
    os::writeAutostartEntry(QStringLiteral("Norvex"), QStringLiteral("/old/Quorvane"));
    const QString before = readAll(home_.configFile());

    ModalAnswerer modals;
    auto program = startNorvex(programDir());
    ASSERT_NE(program, nullptr);
    TDBServerMainForm &w = *program->mainForm;
    EXPECT_TRUE(modals.seen().isEmpty()) << modals.seen().join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(readAll(home_.configFile()), before);
    EXPECT_EQ(w.ROServer.port(), 8099);
    EXPECT_EQ(w.ROChannel->TargetUrl(), QStringLiteral("http://127.0.0.1:8099/BIN"));
    EXPECT_EQ(w.updatedir(), QStringLiteral("/srv/uploads"));   // taken as written, no slash added
    EXPECT_FALSE(DailyBackup);
    EXPECT_FALSE(AutoRunEnabled);
    EXPECT_FALSE(QFileInfo::exists(os::autostartEntryPath(QStringLiteral("Norvex"))));
    EXPECT_TRUE(QFileInfo::exists(home_.dataDir() + QStringLiteral("/other.db")));
}

TEST_F(Startup, WithoutTemplateWritesDefaultsAndAsksForTheDatabase) {
    // The defaults name a SQL Server that is not there: the settings dialog comes
    // up, and leaving it without saving ends the program.
    QStringList dialogs;
    ModalAnswerer modals([&](QWidget *w) {
        if (auto *form = qobject_cast<TDatasetForm *>(w)) {
            dialogs << form->windowTitle();
            EXPECT_EQ(form->Edit1->text(), QStringLiteral("127.0.0.1,1433"));
            EXPECT_EQ(form->Edit2->text(), QStringLiteral("phonecall"));
            EXPECT_EQ(form->ComboBox1->currentData().toString(), db::kProviderSqlServer);
            clickLater(form, "Button3");
        } else {
            w->close();
        }
    });
    auto program = startNorvex(programDir());
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(dialogs, QStringList{QStringLiteral("配置数据库")});
    EXPECT_TRUE(terminateRequested());
    ASSERT_GE(modals.seen().size(), 2);
    EXPECT_FALSE(modals.seen().front().isEmpty());   // the connection's error text

    ini::IniFile config(home_.configFile());
    EXPECT_EQ(config.readString(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), QString()), QStringLiteral("8098"));
    EXPECT_EQ(program->mainForm->ROServer.port(), 8098);
    EXPECT_TRUE(program->mainForm->ROServer.Active());
    EXPECT_TRUE(program->mainForm->statusPanel(5).isEmpty());
    // Start-up still finished its steps after the dialog.
    EXPECT_FALSE(program->mainForm->N23->menuAction()->isVisible());
}

TEST_F(Startup, DatabaseDialogSavesWorkingSettings) {
    writeTemplate(sqliteTemplate(testsupport::freePort(), 1, QString(), home_.path() + QStringLiteral("/missing")));
    const QString goodFolder = home_.path();
    ModalAnswerer modals([&](QWidget *w) {
        if (auto *form = qobject_cast<TDatasetForm *>(w)) {
            form->ComboBox1->setCurrentIndex(form->ComboBox1->findData(db::kProviderSqlite));
            form->Edit1->setText(goodFolder);
            form->Edit3->setText(QStringLiteral("ops"));
            form->Edit4->setText(QStringLiteral("s3cret"));
            clickLater(form, "Button2");
        } else {
            w->close();
        }
    });
    auto program = startNorvex(programDir());
    ASSERT_NE(program, nullptr);
    EXPECT_FALSE(terminateRequested());
    EXPECT_TRUE(modals.seen().contains(QStringLiteral("保存当前配置成功！")))
        << modals.seen().join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(program->mainForm->statusPanel(5), QStringLiteral("连接成功"));
    EXPECT_TRUE(SettingsOpenedFromMenu);

    ini::IniFile config(home_.configFile());
    EXPECT_EQ(config.readString(QStringLiteral("database"), QStringLiteral("PROVIDER"), QString()), db::kProviderSqlite);
    EXPECT_EQ(config.readString(QStringLiteral("database"), QStringLiteral("SERVER"), QString()), goodFolder);
    // User and password are stored scrambled, never as typed.
    const QString storedPassword = config.readString(QStringLiteral("database"), QStringLiteral("PASSWORD"), QString());
    EXPECT_EQ(storedPassword.size(), 12);
    EXPECT_FALSE(readAll(home_.configFile()).contains(QStringLiteral("s3cret")));
}

TEST_F(Startup, MenuOpenedDatabaseDialogNeverEndsTheProgram) {
    writeTemplate(sqliteTemplate(testsupport::freePort()));
    auto program = [&] {
        ModalAnswerer modals;
        return startNorvex(programDir());
    }();
    ASSERT_NE(program, nullptr);

    // A failed test leaves the typed settings on the console connection.
    ModalAnswerer modals([&](QWidget *w) {
        if (auto *form = qobject_cast<TDatasetForm *>(w)) {
            if (form->Edit1->text() != QStringLiteral("/no/such/place")) {
                form->Edit1->setText(QStringLiteral("/no/such/place"));
                clickLater(form, "Button1");
            } else {
                clickLater(form, "Button3");
            }
        } else {
            w->close();
        }
    });
    program->mainForm->AdvGlowButton4Click();
    EXPECT_FALSE(terminateRequested());
    EXPECT_EQ(program->mainForm->UniConnection1.settings().server, QStringLiteral("/no/such/place"));
    EXPECT_EQ(modals.seen().size(), 3) << modals.seen().join(QStringLiteral(" | ")).toStdString();
}

TEST_F(Startup, SecondCopyIsRefusedAndLeavesNoTrace) {
    os::SingleInstance first(kApplicationTitle);
    ASSERT_TRUE(first.acquired());
    writeTemplate(sqliteTemplate(testsupport::freePort()));
    ModalAnswerer modals;
    auto program = startNorvex(programDir());
    EXPECT_EQ(program, nullptr);
    EXPECT_EQ(modals.seen(), QStringList{kAlreadyRunning});
    EXPECT_FALSE(QFileInfo::exists(home_.dataDir()));   // no configuration, no log
}

TEST_F(Startup, TakenPortEndsTheCreationHandlerAtTheEndpoint) {
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
    writeTemplate(sqliteTemplate(squatter.serverPort()));
    ModalAnswerer modals;
    auto program = startNorvex(programDir());
    ASSERT_NE(program, nullptr);
    TDBServerMainForm &w = *program->mainForm;
    ASSERT_EQ(modals.seen().size(), 1);
    EXPECT_TRUE(modals.seen().front().contains(QString::number(squatter.serverPort())))
        << modals.seen().front().toStdString();
    EXPECT_FALSE(w.ROServer.Active());
    // Nothing after the endpoint step happened.
    EXPECT_TRUE(w.statusPanel(3).isEmpty());
    EXPECT_TRUE(w.statusPanel(5).isEmpty());
    EXPECT_TRUE(w.N23->menuAction()->isVisible());
    EXPECT_FALSE(QFileInfo::exists(os::autostartEntryPath(QStringLiteral("Norvex"))));
    // The program still runs with its windows.
    EXPECT_NE(program->datasetForm, nullptr);
}

TEST_F(Startup, ProgramServesOnAHeadlessMachine) {
    // The real executable, copied into a program folder of its own with a template.
    const QString exe = programDir() + QStringLiteral("Norvex");
    ASSERT_TRUE(QFile::copy(QStringLiteral(NORVEX_EXE), exe));
    const int port = testsupport::freePort();
    writeTemplate(sqliteTemplate(port));

    QProcess norvex;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    norvex.setProcessEnvironment(env);
    norvex.setProcessChannelMode(QProcess::ForwardedChannels);
    norvex.start(exe, {});
    ASSERT_TRUE(norvex.waitForStarted());

    bool ok = false;
    for (int i = 0; i < 200 && !ok; ++i) {
        testsupport::httpGet(port, QStringLiteral("/CLIENTACCESSPOLICY.XML"), &ok);
        if (!ok) QThread::msleep(50);
    }
    EXPECT_TRUE(ok);
    EXPECT_TRUE(QFileInfo::exists(home_.configFile()));
    // The endpoint answers from the step that switches it on; the database is
    // opened a moment later in the same start-up.
    const QString database = home_.dataDir() + QStringLiteral("/phonecall.db");
    for (int i = 0; i < 100 && !QFileInfo::exists(database); ++i) QThread::msleep(50);
    EXPECT_TRUE(QFileInfo::exists(database));
    EXPECT_EQ(norvex.state(), QProcess::Running);
    norvex.kill();
    norvex.waitForFinished();
}

TEST(Autostart, ExecQuotesThePathForTheDesktopEntry) {
    testsupport::TempHome home;
    const std::pair<const char *, const char *> cases[] = {
        {"/opt/kesta/Quorvane", "Exec=\"/opt/kesta/Quorvane\""},
        {"/opt/my kesta/Quorvane", "Exec=\"/opt/my kesta/Quorvane\""},
        {"/opt/a\"b$c`d/Quorvane", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d/Quorvane\""},
        {"/opt/100%/Quorvane", "Exec=\"/opt/100%%/Quorvane\""},
        {"/opt/back\\slash/Quorvane", "Exec=\"/opt/back\\\\\\\\slash/Quorvane\""},
    };
    for (auto [path, line] : cases) {
        os::writeAutostartEntry(QStringLiteral("Norvex"), QString::fromUtf8(path));
        EXPECT_TRUE(readAll(os::autostartEntryPath(QStringLiteral("Norvex"))).split(QLatin1Char('\n')).contains(
            QString::fromUtf8(line)))
            << path;
    }
    os::deleteAutostartEntry(QStringLiteral("Norvex"));
    os::deleteAutostartEntry(QStringLiteral("Norvex"));   // a missing entry is no error
    EXPECT_FALSE(QFileInfo::exists(os::autostartEntryPath(QStringLiteral("Norvex"))));
}

TEST_F(Startup, DatabaseDialogKeepsWhatItCannotStoreAndIgnoresEsc) {
    writeTemplate(sqliteTemplate(testsupport::freePort(), 1, QString()).replace(
        QStringLiteral("PROVIDER=SQLite"), QStringLiteral("PROVIDER=sqlite")));
    auto program = [&] {
        ModalAnswerer modals;
        return startNorvex(programDir());
    }();
    ASSERT_NE(program, nullptr);
    const QString before = readAll(home_.configFile());

    int step = 0;
    ModalAnswerer modals([&](QWidget *w) {
        auto *form = qobject_cast<TDatasetForm *>(w);
        if (!form) {
            w->close();
            return;
        }
        if (step == 0) {
            // The provider is recognised whatever its case.
            EXPECT_EQ(form->ComboBox1->currentData().toString(), db::kProviderSqlite);
            form->Edit3->setText(QStringLiteral("管理员"));
            clickLater(form, "Button2");
        } else if (step == 1) {
            QTest::keyClick(form, Qt::Key_Escape);
            EXPECT_TRUE(form->isVisible());
            clickLater(form, "Button3");
        }
        ++step;
    });
    program->mainForm->AdvGlowButton4Click();
    EXPECT_TRUE(modals.seen().contains(QStringLiteral("数据库用户和密码只能包含单字节字符，无法保存。")))
        << modals.seen().join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(readAll(home_.configFile()), before);
    EXPECT_FALSE(terminateRequested());
}
