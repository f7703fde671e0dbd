// Start-up of the server program: configuration, endpoint, database, start with
// the session, single instance, and the failures start-up must survive.
#include "tests/console/StartupFixture.h"

#include "platform/db/Query.h"
#include "platform/ini/IniFile.h"
#include "platform/os/Autostart.h"
#include "platform/os/SingleInstance.h"
#include "platform/remoting/BinMessage.h"
#include "platform/remoting/Client.h"
#include "platform/text/CodePage.h"
#include "server/database/Database.h"
#include "server/host/ServerConfig.h"
#include "server/host/ServiceHost.h"
#include "tests/support/Probes.h"
#include "tests/support/SqliteSettings.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <atomic>
#include <csignal>
#include <thread>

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
    QStringList seen;
    auto program = startOnFreePort(
        [&](int port) {
            writeTemplate(
                sqliteTemplate(port, 1, QStringLiteral("[PBX]\nRecdataDir=/elsewhere/rec.mdb\nRecfileDir=/rec\n")));
        },
        &seen);
    const int port = port_;
    ASSERT_NE(program, nullptr);
    TDBServerMainForm &w = *program->mainForm;
    EXPECT_TRUE(seen.isEmpty()) << seen.join(QStringLiteral(" | ")).toStdString();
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
    EXPECT_EQ(w.BackupDir, home_.path() + QStringLiteral("/Velmaro.NET/Databack"));
    EXPECT_TRUE(w.AutoBackupEnabled);
    EXPECT_TRUE(w.DailyBackup);

    // Start with the session: the launcher beside the program, quoted.
    const QString entry = readAll(os::autostartEntryPath(QStringLiteral("Norvex")));
    EXPECT_TRUE(entry.contains(QStringLiteral("Exec=\"") + programDir() + QStringLiteral("Quorvane\"")))
        << entry.toStdString();
}

TEST_F(Startup, ExistingFileIsKeptAndItsValuesApply) {
    QString before;
    QStringList seen;
    auto program = startOnFreePort(
        [&](int port) {
            QDir().mkpath(home_.dataDir());
            {
                QFile f(home_.configFile());
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                // AutoRun off removes the entry.
                f.write(QStringLiteral("[system]\nport=%1\nautorun=0\nupdaterecdir=/srv/uploads\n[Database]\n"
                                       "provider=SQLite\ndbname=other\nbackday=0\n")
                            .arg(port)
                            .toUtf8());
            }
            // The template names another port: the existing file wins.
            writeTemplate(sqliteTemplate(port + 1));
            os::writeAutostartEntry(QStringLiteral("Norvex"), QStringLiteral("/old/Quorvane"));
            before = readAll(home_.configFile());
        },
        &seen);
    ASSERT_NE(program, nullptr);
    TDBServerMainForm &w = *program->mainForm;
    EXPECT_TRUE(seen.isEmpty()) << seen.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(readAll(home_.configFile()), before);
    EXPECT_EQ(w.ROServer.port(), port_);
    EXPECT_EQ(w.updatedir(), QStringLiteral("/srv/uploads")); // taken as written, no slash added
    EXPECT_FALSE(w.DailyBackup);
    EXPECT_FALSE(w.AutoRunEnabled);
    EXPECT_FALSE(QFileInfo::exists(os::autostartEntryPath(QStringLiteral("Norvex"))));
    EXPECT_TRUE(QFileInfo::exists(home_.dataDir() + QStringLiteral("/other.db")));
}

// The fixed ports of a file without PORT (8099) and of a new file (8098), read
// as start-up reads them, without binding them: other programs may hold them.
TEST_F(Startup, FixedPortsOfAFileWithoutPortAndOfANewFile) {
    const struct {
        const char *config; // the per-user file before the start; null: none and no template
        int port;
    } cases[] = {
        {"[system]\nautorun=0\n[Database]\nprovider=SQLite\n", 8099},
        {nullptr, 8098},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        QDir(home_.dataDir()).removeRecursively();
        QFile::remove(programDir() + QStringLiteral("ServerConfig.ini"));
        if (c.config) {
            QDir().mkpath(home_.dataDir());
            QFile f(home_.configFile());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.config);
        }
        ServiceHost host(programDir());
        host.ensureConfig();
        ini::IniFile config(home_.configFile());
        if (!c.config) {
            EXPECT_EQ(config.readString(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), QString()),
                      QStringLiteral("8098"));
        }
        host.configureEndpoint(config);
        EXPECT_EQ(host.server().port(), c.port);
        EXPECT_FALSE(host.server().Active());
    }
}

// A port another program holds: the bind fails and says so, naming the port,
// and start-up goes on with the next window.
TEST_F(Startup, ATakenPortIsNamedAndStartUpGoesOn) {
    QTcpServer held;
    ASSERT_TRUE(held.listen(QHostAddress::Any, 0));
    const int port = held.serverPort();
    writeTemplate(sqliteTemplate(port, 0));
    ModalAnswerer modals;
    auto program = startNorvex(programDir());
    ASSERT_NE(program, nullptr);
    TDBServerMainForm &w = *program->mainForm;
    EXPECT_EQ(w.ROServer.port(), port);
    EXPECT_EQ(w.ROChannel->TargetUrl(), QStringLiteral("http://127.0.0.1:%1/BIN").arg(port));
    EXPECT_FALSE(w.ROServer.Active());
    ASSERT_EQ(modals.seen().size(), 1);
    EXPECT_TRUE(modals.seen().front().contains(QString::number(port))) << modals.seen().front().toStdString();
    EXPECT_FALSE(terminateRequested());
}

TEST_F(Startup, WithoutTemplateWritesDefaultsAndAsksForTheDatabase) {
    // The defaults name a SQL Server that is not there: the settings dialog comes
    // up, and leaving it without saving ends the program. The endpoint serves on
    // a free port instead of the default one.
    QStringList dialogs, seen;
    auto program = startOnFreePort(
        [&](int port) {
            dialogs.clear();
            EnsureServerConfig(home_.path(), programDir());
            ini::IniFile(home_.configFile()).writeInteger(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), port);
        },
        &seen,
        [&](QWidget *w) {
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
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(dialogs, QStringList{QStringLiteral("配置数据库")});
    EXPECT_TRUE(terminateRequested());
    ASSERT_GE(seen.size(), 2);
    EXPECT_FALSE(seen.front().isEmpty()); // the connection's error text

    EXPECT_TRUE(program->mainForm->ROServer.Active());
    EXPECT_TRUE(program->mainForm->statusPanel(5).isEmpty());
    // Start-up still finished its steps after the dialog.
    EXPECT_FALSE(program->mainForm->N23->menuAction()->isVisible());
}

TEST_F(Startup, DatabaseDialogSavesWorkingSettings) {
    const QString goodFolder = home_.path();
    QStringList seen;
    auto program = startOnFreePort(
        [&](int port) { writeTemplate(sqliteTemplate(port, 1, QString(), home_.path() + QStringLiteral("/missing"))); },
        &seen,
        [&](QWidget *w) {
            if (auto *form = qobject_cast<TDatasetForm *>(w)) {
                form->ComboBox1->setCurrentIndex(form->ComboBox1->findData(db::kProviderSqlite));
                form->Edit1->setText(goodFolder);
                form->Edit3->setText(QStringLiteral("ops"));
                form->Edit4->setText(QStringLiteral("s3cret"));
                clickLater(form, "Button2");
            } else if (auto *box = qobject_cast<QMessageBox *>(w);
                       box && box->objectName() == QLatin1String("CreateDatabaseQuestion")) {
                // A folder without the database: the administrator wants a new one.
                box->button(QMessageBox::Yes)->click();
            } else {
                w->close();
            }
        });
    ASSERT_NE(program, nullptr);
    EXPECT_FALSE(terminateRequested());
    EXPECT_TRUE(
        seen.contains(QStringLiteral("数据库文件“%1/phonecall.db”不存在，是否创建一个新的空数据库？").arg(goodFolder)))
        << seen.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("保存当前配置成功！"))) << seen.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(program->mainForm->statusPanel(5), QStringLiteral("连接成功"));
    EXPECT_TRUE(program->mainForm->SettingsOpenedFromMenu);

    ini::IniFile config(home_.configFile());
    EXPECT_EQ(config.readString(QStringLiteral("database"), QStringLiteral("PROVIDER"), QString()),
              db::kProviderSqlite);
    EXPECT_EQ(config.readString(QStringLiteral("database"), QStringLiteral("SERVER"), QString()), goodFolder);
    // User and password are stored scrambled, never as typed.
    const QString storedPassword = config.readString(QStringLiteral("database"), QStringLiteral("PASSWORD"), QString());
    EXPECT_EQ(storedPassword.size(), 12);
    EXPECT_FALSE(readAll(home_.configFile()).contains(QStringLiteral("s3cret")));
}

TEST_F(Startup, MenuOpenedDatabaseDialogNeverEndsTheProgram) {
    auto program = startOnFreePort();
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

TEST_F(Startup, DatabaseTypoIsRefusedUnlessANewFileIsAskedFor) {
    auto program = startOnFreePort();
    ASSERT_NE(program, nullptr);
    TDBServerMainForm &w = *program->mainForm;
    const QString before = readAll(home_.configFile());
    // "phonecal" for "phonecall": 测试 names the file and makes nothing; 保存
    // asks, naming the file: 否 writes nothing, 是 makes the new database.
    const QString mistyped = home_.dataDir() + QStringLiteral("/phonecal.db");
    const QString question = QStringLiteral("数据库文件“%1”不存在，是否创建一个新的空数据库？").arg(mistyped);
    // Each window that comes (back) to the front gets the next step.
    int step = 0;
    QWidget *last = nullptr;
    QStringList seen;
    {
        ModalAnswerer modals([&](QWidget *modal) {
            const bool fresh = modal != last;
            last = modal;
            if (!fresh) return;
            auto *form = qobject_cast<TDatasetForm *>(modal);
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (box && box->objectName() == QLatin1String("CreateDatabaseQuestion")) {
                // The first time 否, the second 是; 否 is what Enter or Esc gives.
                EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
                if (!qEnvironmentVariableIsEmpty("KESTA_LOOK_DIR"))
                    box->grab().save(qEnvironmentVariable("KESTA_LOOK_DIR") + QStringLiteral("/create-database.png"));
                QMetaObject::invokeMethod(box->button(step == 2 ? QMessageBox::No : QMessageBox::Yes), "click",
                                          Qt::QueuedConnection);
                ++step;
            } else if (!form) {
                modal->close();
            } else if (step == 0) {
                form->Edit2->setText(QStringLiteral("phonecal"));
                clickLater(form, "Button1");
                ++step;
            } else if (step == 1 || step == 3) {
                EXPECT_FALSE(QFileInfo::exists(mistyped));
                EXPECT_EQ(readAll(home_.configFile()), before);
                clickLater(form, "Button2");
                ++step;
            }
        });
        w.AdvGlowButton4Click();
        seen = modals.seen();
    }
    EXPECT_EQ(seen, (QStringList{QStringLiteral("配置数据库"), QStringLiteral("数据库文件“%1”不存在").arg(mistyped),
                                 QStringLiteral("配置数据库"), question, QStringLiteral("配置数据库"), question,
                                 QStringLiteral("保存当前配置成功！")}));
    EXPECT_TRUE(QFileInfo(mistyped).isFile());
    EXPECT_EQ(
        ini::IniFile(home_.configFile()).readString(QStringLiteral("database"), QStringLiteral("DBNAME"), QString()),
        QStringLiteral("phonecal"));
    QSqlQuery q = db::exec(w.UniConnection1, QStringLiteral("select count(*) from tuser"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);

    // An existing database tests and saves without a question.
    step = 0;
    last = nullptr;
    ModalAnswerer again([&](QWidget *modal) {
        const bool fresh = modal != last;
        last = modal;
        if (auto *form = qobject_cast<TDatasetForm *>(modal)) {
            if (fresh) clickLater(form, step++ == 0 ? "Button1" : "Button2");
        } else {
            modal->close();
        }
    });
    w.AdvGlowButton4Click();
    EXPECT_EQ(again.seen(), (QStringList{QStringLiteral("配置数据库"), QStringLiteral("数据库测试连接成功！"),
                                         QStringLiteral("配置数据库"), QStringLiteral("保存当前配置成功！")}));
}

// Where the folder typed for SQLite is not there (a relative one is the
// working folder's, as an address left from SQL Server would be), 保存 says so
// before any question, and writes and makes nothing; the question names the
// file by its whole path.
TEST_F(Startup, AMissingDatabaseFolderIsRefusedBeforeTheQuestionWhichNamesTheWholePath) {
    auto program = startOnFreePort();
    ASSERT_NE(program, nullptr);
    const QString before = readAll(home_.configFile());
    QTemporaryDir work;
    ASSERT_TRUE(QDir(work.path()).mkdir(QStringLiteral("rel")));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    struct Back {
        QString to;
        ~Back() { QDir::setCurrent(to); }
    } back{previous};
    const struct {
        QString folder, shown;
    } cases[] = {
        {QStringLiteral("127.0.0.1,18399"), QStringLiteral("数据库文件夹“%1/127.0.0.1,18399”不存在").arg(work.path())},
        {QStringLiteral("/no/such/place"), QStringLiteral("数据库文件夹“/no/such/place”不存在")},
        {QStringLiteral("rel"),
         QStringLiteral("数据库文件“%1/rel/phonecall.db”不存在，是否创建一个新的空数据库？").arg(work.path())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        QWidget *last = nullptr;
        bool saved = false;
        ModalAnswerer modals([&](QWidget *modal) {
            const bool fresh = modal != last;
            last = modal;
            if (!fresh) return;
            if (auto *form = qobject_cast<TDatasetForm *>(modal)) {
                if (!saved) {
                    form->ComboBox1->setCurrentIndex(form->ComboBox1->findData(db::kProviderSqlite));
                    form->Edit1->setText(c.folder);
                }
                clickLater(form, saved ? "Button3" : "Button2");
                saved = true;
            } else if (auto *box = qobject_cast<QMessageBox *>(modal); box && box->button(QMessageBox::No)) {
                QMetaObject::invokeMethod(box->button(QMessageBox::No), "click", Qt::QueuedConnection);
            } else {
                modal->close();
            }
        });
        program->mainForm->AdvGlowButton4Click();
        EXPECT_EQ(modals.seen(), (QStringList{QStringLiteral("配置数据库"), c.shown, QStringLiteral("配置数据库")}));
    }
    EXPECT_EQ(readAll(home_.configFile()), before);
    EXPECT_EQ(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("rel")});
    EXPECT_TRUE(QDir(work.path() + QStringLiteral("/rel")).isEmpty());
}

// A login that comes while start-up still runs (the port is open before the
// database settings are read, and stays so while the database dialog waits)
// is told that the server is starting, never "false", which reads as a wrong
// password. Once start-up is done the same login passes.
TEST_F(Startup, LoginRacingTheStartIsNeverAnsweredNo) {
    const QString dbFolder = home_.path() + QStringLiteral("/db");
    ASSERT_TRUE(QDir().mkpath(dbFolder));
    norvex::InstallDatabase();
    testsupport::newSqliteIn(dbFolder); // made there by the administrator
    {
        auto first = startOnFreePort([&](int port) { writeTemplate(sqliteTemplate(port, 0, QString(), dbFolder)); });
        ASSERT_NE(first, nullptr);
        db::exec(first->mainForm->UniConnection1, QStringLiteral("INSERT INTO tuser (aname, apassword) VALUES (?, ?)"),
                 {QStringLiteral("agent"), QStringLiteral("secret")});
    }
    const auto userlogin = [](int port, bool &answer) {
        remoting::TRORemoteService service;
        service.Channel =
            std::make_shared<remoting::TROHTTPClientChannel>(QStringLiteral("http://127.0.0.1:%1/BIN").arg(port));
        auto message = std::make_shared<remoting::BinMessage>();
        message->ClientID = QUuid::createUuid();
        service.Message = message;
        QByteArray lineid, out, in, ip, mobile, type;
        return testsupport::errorOf([&] {
            answer = service.As<IHTTPChatService>()->Userlogin("agent", "secret", lineid, out, in, ip, mobile, type);
        });
    };
    const QString starting = QStringLiteral("The server is starting: try again in a moment");

    // An agent that keeps trying from before the port opens until it is in.
    std::atomic<bool> stop{false}, in{false};
    std::atomic<int> noes{0}, startings{0};
    std::thread agent;
    const auto stopAgent = [&] {
        stop = true;
        if (agent.joinable()) agent.join();
    };
    struct Joins {
        std::function<void()> f;
        ~Joins() { f(); }
    } joins{stopAgent};
    // The next start finds the database folder gone, and its dialog waits.
    bool inGap = false;
    QString gapError;
    QStringList seen;
    auto program = startOnFreePort(
        [&](int port) {
            stopAgent();
            stop = false;
            ini::IniFile(home_.configFile()).writeInteger(QStringLiteral("SYSTEM"), QStringLiteral("PORT"), port);
            ini::IniFile(home_.configFile())
                .writeString(QStringLiteral("DATABASE"), QStringLiteral("SERVER"), dbFolder + QStringLiteral("-moved"));
            agent = std::thread([&, port] {
                while (!stop) {
                    bool answer = false;
                    const QString error = userlogin(port, answer);
                    if (error == QLatin1String("(no error)")) {
                        if (answer) {
                            in = true;
                            return;
                        }
                        ++noes;
                    } else if (error.endsWith(starting)) {
                        ++startings;
                    }
                }
            });
        },
        &seen,
        [&](QWidget *w) {
            auto *form = qobject_cast<TDatasetForm *>(w);
            if (!form) {
                w->close();
                return;
            }
            if (inGap) return;
            inGap = true;
            bool answer = false;
            gapError = userlogin(port_, answer);
            // The racing agent has met the gap too before the dialog is saved.
            EXPECT_TRUE(testsupport::waitFor([&] { return startings > 0; }));
            form->Edit1->setText(dbFolder);
            clickLater(form, "Button2");
        });
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(inGap);
    EXPECT_TRUE(gapError.endsWith(starting)) << gapError.toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("保存当前配置成功！"))) << seen.join(QStringLiteral(" | ")).toStdString();
    // Start-up is over: the racing agent gets in, and never heard "no".
    ASSERT_TRUE(testsupport::waitFor([&] { return in.load(); }));
    stopAgent();
    EXPECT_EQ(noes.load(), 0);
    bool answer = false;
    EXPECT_EQ(userlogin(port_, answer), QStringLiteral("(no error)"));
    EXPECT_TRUE(answer);
}

TEST_F(Startup, SecondCopyIsRefusedAndLeavesNoTrace) {
    os::SingleInstance first(kApplicationTitle);
    ASSERT_TRUE(first.acquired());
    writeTemplate(sqliteTemplate(testsupport::freePort()));
    ModalAnswerer modals;
    auto program = startNorvex(programDir());
    EXPECT_EQ(program, nullptr);
    // No display shows a window here: the refusal goes to standard error only,
    // and nothing waits for an answer.
    EXPECT_TRUE(modals.seen().isEmpty()) << modals.seen().join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(QFileInfo::exists(home_.dataDir())); // no configuration, no log
}

TEST_F(Startup, ALockThatCannotBeMadeIsReportedAndStartUpGoesOn) {
    QTemporaryDir runtime;
    // The lock's name is taken by a folder: no lock can be made there.
    ASSERT_TRUE(QDir().mkpath(runtime.path() + QLatin1Char('/') + kApplicationTitle + QStringLiteral(".lock")));
    const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QStringList seen;
    auto program = startOnFreePort([&](int port) { writeTemplate(sqliteTemplate(port)); }, &seen);
    if (old.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", old);
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(seen.isEmpty()) << seen.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(dayLog().contains(QStringLiteral("starting without the single-instance lock")))
        << dayLog().toStdString();
}

TEST_F(Startup, TakenPortEndsTheCreationHandlerAtTheEndpoint) {
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
    writeTemplate(sqliteTemplate(squatter.serverPort()));
    ModalAnswerer modals;
    auto program = startNorvex(programDir());
    ASSERT_NE(program, nullptr);
    TDBServerMainForm &w = *program->mainForm;
    EXPECT_EQ(modals.seen(),
              QStringList{QStringLiteral("无法在端口 %1 上启动服务：端口已被占用或不可用").arg(squatter.serverPort())});
    EXPECT_TRUE(dayLog().contains(QStringLiteral("Could not bind socket"))) << dayLog().toStdString();
    EXPECT_FALSE(w.ROServer.Active());
    // Nothing after the endpoint step happened.
    EXPECT_TRUE(w.statusPanel(3).isEmpty());
    EXPECT_TRUE(w.statusPanel(5).isEmpty());
    EXPECT_TRUE(w.N23->menuAction()->isVisible());
    EXPECT_FALSE(QFileInfo::exists(os::autostartEntryPath(QStringLiteral("Norvex"))));
    // The program still runs with its windows.
    EXPECT_NE(program->datasetForm, nullptr);
}

TEST_F(Startup, ProgramServesOnAHeadlessMachineWithOrWithoutALocale) {
    // The real executable, copied into a program folder of its own with a template.
    const QString exe = programDir() + QStringLiteral("Norvex");
    ASSERT_TRUE(QFile::copy(QStringLiteral(NORVEX_EXE), exe));
    // As the test runs, and as a service manager or a bare shell starts it: no locale.
    for (const bool noLocale : {false, true}) {
        SCOPED_TRACE(noLocale ? "no locale" : "the test's locale");
        QDir(home_.dataDir()).removeRecursively();
        QProcess norvex;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (noLocale) {
            for (const QString &name : env.keys())
                if (name.startsWith(QLatin1String("LC_")) || name == QLatin1String("LANG") ||
                    name == QLatin1String("LANGUAGE"))
                    env.remove(name);
        }
        norvex.setProcessEnvironment(env);
        norvex.setProcessChannelMode(QProcess::ForwardedChannels);
        // The agents' texts are the point here, not the login check.
        ASSERT_NO_FATAL_FAILURE(startChild(norvex, exe, [&](int port) {
            writeTemplate(sqliteTemplate(port, 1, QStringLiteral("[SERVICE]\nRequireUserlogin=0\n")));
        }));
        const int port = port_;

        // Start-up ends with the first showing's backup, for which the endpoint
        // stops: the day's file appears as its last step, then the endpoint
        // listens again and nothing stops it any more.
        const QDir backups(home_.dataDir() + QStringLiteral("/Databack"));
        ASSERT_TRUE(
            testsupport::waitFor([&] { return !backups.entryList({QStringLiteral("*.bak")}, QDir::Files).isEmpty(); }));
        ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::listensOn(norvex.processId(), port); }));
        EXPECT_TRUE(QFileInfo::exists(home_.configFile()));
        EXPECT_TRUE(QFileInfo::exists(home_.dataDir() + QStringLiteral("/phonecall.db")));
        EXPECT_EQ(norvex.state(), QProcess::Running);

        // A Chinese agent name survives the 8-bit texts: the code page is UTF-8.
        bool ok = false;
        const QByteArray definition = testsupport::httpGet(port, QStringLiteral("/Bin"), &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(definition.contains("<AnsiCodePage Value=\"UTF-8\" />"));
        remoting::TRORemoteService service;
        service.Channel =
            std::make_shared<remoting::TROHTTPClientChannel>(QStringLiteral("http://127.0.0.1:%1/BIN").arg(port));
        service.Message = std::make_shared<remoting::BinMessage>();
        auto agent = service.As<IHTTPChatService>();
        agent->Login(QStringLiteral("坐席张三"));
        EXPECT_TRUE(agent->CheckConnect(QStringLiteral("坐席张三").toUtf8()));
        EXPECT_FALSE(agent->CheckConnect("????"));
        norvex.kill();
        norvex.waitForFinished(testsupport::kHangGuardMs);
    }
}

TEST_F(Startup, HeadlessSecondCopySaysWhyAndSigtermEndsLikeANormalClose) {
    const QString exe = programDir() + QStringLiteral("Norvex");
    ASSERT_TRUE(QFile::copy(QStringLiteral(NORVEX_EXE), exe));
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());

    QProcess norvex;
    norvex.setProcessEnvironment(env);
    ASSERT_NO_FATAL_FAILURE(startChild(norvex, exe, [&](int port) { writeTemplate(sqliteTemplate(port)); }));
    const QString lock = runtime.path() + QLatin1Char('/') + kApplicationTitle + QStringLiteral(".lock");
    EXPECT_TRUE(QFileInfo::exists(lock));

    // A second copy with no display: it says so on standard error and ends,
    // never waiting on a window nobody sees.
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(exe, {});
    ASSERT_TRUE(second.waitForFinished(testsupport::kHangGuardMs));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(QString::fromLocal8Bit(second.readAllStandardError()).contains(kAlreadyRunning));

    ::kill(pid_t(norvex.processId()), SIGTERM);
    ASSERT_TRUE(norvex.waitForFinished(testsupport::kHangGuardMs));
    EXPECT_EQ(norvex.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(norvex.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(lock)); // removed as a normal close removes it
}

TEST_F(Startup, OneSigtermEndsTheProgramWhileAStartUpBoxWaits) {
    const QString exe = programDir() + QStringLiteral("Norvex");
    ASSERT_TRUE(QFile::copy(QStringLiteral(NORVEX_EXE), exe));
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
    writeTemplate(sqliteTemplate(squatter.serverPort()));
    QProcess norvex;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    norvex.setProcessEnvironment(env);
    norvex.start(exe, {});
    ASSERT_TRUE(norvex.waitForStarted(testsupport::kHangGuardMs));
    // The refusal is logged as its box comes up; nobody answers the box.
    ASSERT_TRUE(testsupport::waitFor([&] { return dayLog().contains(QStringLiteral("Could not bind socket")); }))
        << dayLog().toStdString();
    ::kill(pid_t(norvex.processId()), SIGTERM);
    ASSERT_TRUE(norvex.waitForFinished(testsupport::kHangGuardMs)) << "one SIGTERM did not end the program";
    EXPECT_EQ(norvex.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(norvex.exitCode(), 0);
}

TEST_F(Startup, SecondCopyNoticeTakesTheKeyboardSoReturnClosesIt) {
    ASSERT_TRUE(testsupport::missingDisplayTools().isEmpty())
        << qPrintable(testsupport::missingDisplayTools().join(u' ')) << ": run scripts/install-deps.sh";
    const QString exe = programDir() + QStringLiteral("Norvex");
    ASSERT_TRUE(QFile::copy(QStringLiteral(NORVEX_EXE), exe));
    writeTemplate(sqliteTemplate(testsupport::freePort()));
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // The hardest case: the notice is up before any window manager, and the one
    // that comes up after it takes the keyboard for itself as it starts.
    const testsupport::ScriptRun run =
        testsupport::runUnderVirtualDisplay(QStringLiteral(R"sh(
shown() { xdotool search --onlyvisible --pid "$1"; }
has_keyboard() { [ "$(xdotool getwindowfocus getwindowpid 2>/dev/null)" = "$second" ]; }
gone() { ! kill -0 "$second" 2>/dev/null; }
"$0" >/dev/null 2>&1 & first=$!
await shown $first || exit 2
"$0" >/dev/null 2>&1 & second=$!
await shown $second || exit 3
openbox --startup "touch $1" >/dev/null 2>&1 & wm=$!
await test -e "$1" || exit 4
rc=0
if ! await has_keyboard; then echo "the notice does not have the keyboard"; rc=5; fi
xdotool key Return
if ! await gone; then echo "Return did not close the notice"; rc=6; fi
kill $second $first $wm 2>/dev/null
exit $rc
)sh"),
                                            {exe, runtime.filePath(QStringLiteral("wm-started"))}, env);
    ASSERT_TRUE(run.finished) << qPrintable(run.output);
    EXPECT_EQ(run.exitCode, 0) << qPrintable(run.output);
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
        EXPECT_TRUE(readAll(os::autostartEntryPath(QStringLiteral("Norvex")))
                        .split(QLatin1Char('\n'))
                        .contains(QString::fromUtf8(line)))
            << path;
    }
    os::deleteAutostartEntry(QStringLiteral("Norvex"));
    os::deleteAutostartEntry(QStringLiteral("Norvex")); // a missing entry is no error
    EXPECT_FALSE(QFileInfo::exists(os::autostartEntryPath(QStringLiteral("Norvex"))));
}

TEST_F(Startup, DatabaseDialogKeepsWhatItCannotStoreAndIgnoresEsc) {
    auto program = startOnFreePort([&](int port) {
        writeTemplate(
            sqliteTemplate(port).replace(QStringLiteral("PROVIDER=SQLite"), QStringLiteral("PROVIDER=sqlite")));
    });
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

TEST_F(Startup, SiteCodePageIsUsedAndHandedOutWithTheDefinition) {
    struct Guard {
        ~Guard() { text::setAnsiCodeset(QString()); }
    } guard;
    const struct {
        const char *setting;
        const char *codePage; // null: refused, the endpoint stays off
    } cases[] = {
        {"", "UTF-8"},
        {"gbk", "GBK"},
        {"ISO-8859-1", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        QDir(home_.dataDir()).removeRecursively();
        QStringList seen;
        auto program = startOnFreePort(
            [&](int port) {
                writeTemplate(sqliteTemplate(port, 0).replace(
                    QStringLiteral("[SYSTEM]\n"),
                    QStringLiteral("[SYSTEM]\nCodePage=%1\n").arg(QString::fromLatin1(c.setting))));
            },
            &seen);
        const int port = port_;
        ASSERT_NE(program, nullptr);
        if (!c.codePage) {
            EXPECT_EQ(seen, QStringList{QStringLiteral("代码页“ISO-8859-1”不能保存中文，请使用 UTF-8 或 GBK")});
            EXPECT_TRUE(dayLog().contains(QStringLiteral("cannot hold Chinese text"))) << dayLog().toStdString();
            EXPECT_FALSE(program->mainForm->ROServer.Active());
            continue;
        }
        EXPECT_TRUE(seen.isEmpty()) << seen.join(QStringLiteral(" | ")).toStdString();
        EXPECT_STREQ(text::ansiCodeset(), c.codePage);
        bool ok = false;
        const QByteArray definition = testsupport::httpGet(port, QStringLiteral("/Bin"), &ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(definition.contains(QByteArray("<AnsiCodePage Value=\"") + c.codePage + "\" />"));
    }
}
